#pragma once
// The firewall journal (`firewall/state.json` in the updater's storage): what
// an administrator last authorised, written compactly before and after every
// change of the managed rules. The updater's reconciliation reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"

namespace tavrin {

struct JournalEntry {
  FirewallTarget target;
  std::vector<std::string> profiles;
  std::string program;
  std::uint64_t at = 0;
  bool authorized = false;
};

// phase "applying", target, profiles, program, previous_program, at,
// authorized. `authorized` is carried here too, so that a run that fails
// after this entry does not cost the authorisation the next sync reads.
std::string applying_journal_text(const JournalEntry& entry, const std::optional<std::string>& previous_program);

// phase "completed", target, profiles, program, result, at, authorized,
// observed_profiles, pending_until.
std::string completed_journal_text(const JournalEntry& entry, const json::Value& result,
                                   const json::Value& observed_profiles, std::uint64_t pending_until);

// The previous journal's valid profile list: its text elements, when one to
// three and each a profile name.
std::optional<std::vector<std::string>> journal_profiles(const json::Value& journal);
// The program the existing rules may still name: a completed entry's
// `program`, else its `previous_program`; only a text.
std::optional<std::string> journal_previous_program(const json::Value& journal);
// The previous journal's `authorized` when it is a boolean, else false.
bool journal_authorized(const json::Value& journal);

}  // namespace tavrin
