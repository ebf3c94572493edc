/*
 * Builds the two kinds of firewall journal text and reads single facts back from an earlier
 * journal. Both writers start from `entry_head` and add the members of their phase, so the shared
 * part cannot differ between them. The readers take any JSON value and answer with an empty result
 * or false when a member is missing or has the wrong type.
 */
#include "ai-core/network/firewall_journal.hpp"

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"

namespace tavrin {

namespace {

using json::member;

json::Object entry_head(std::string_view phase, const JournalEntry& entry) {
  json::Object text;
  // Nine is the size of a completed entry, four members here and five added later; an applying
  // entry has seven.
  text.reserve(9);
  text.emplace("phase", phase);
  text.emplace("target", json::to_value(entry.target));
  text.emplace("profiles", json::to_value(entry.profiles));
  text.emplace("program", entry.program);
  return text;
}

}  // namespace

std::string applying_journal_text(const JournalEntry& entry, const std::optional<std::string>& previous_program) {
  json::Object text = entry_head("applying", entry);
  // Written as null when there is none, so the member is present in each applying entry.
  text.emplace("previous_program", json::text_or_null(previous_program));
  text.emplace("at", entry.at);
  text.emplace("authorized", entry.authorized);
  return json::write_compact(json::Value(std::move(text)));
}

std::string completed_journal_text(const JournalEntry& entry, const json::Value& result,
                                   const json::Value& observed_profiles, std::uint64_t pending_until) {
  json::Object text = entry_head("completed", entry);
  text.emplace("result", result);
  text.emplace("at", entry.at);
  text.emplace("authorized", entry.authorized);
  text.emplace("observed_profiles", observed_profiles);
  text.emplace("pending_until", pending_until);
  return json::write_compact(json::Value(std::move(text)));
}

std::optional<std::vector<std::string>> journal_profiles(const json::Value& journal) {
  const json::Value* profiles = member(journal, "profiles");
  if (profiles == nullptr || !profiles->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json::Value& element : profiles->get_array()) {
    // Elements that are not text are dropped before the check: ["Private",5] gives one name, while
    // [5] leaves an empty list, which is refused.
    if (element.is_string()) names.emplace_back(element.get_string());
  }
  if (!firewall_profiles_valid(names)) return std::nullopt;
  return names;
}

std::optional<std::string> journal_previous_program(const json::Value& journal) {
  const json::Value* phase = member(journal, "phase");
  const bool completed = phase != nullptr && phase->is_string() && phase->get_string() == "completed";
  // A journal without a readable phase is treated like an unfinished one. A null
  // `previous_program` then yields no program.
  const json::Value* program = member(journal, completed ? "program" : "previous_program");
  if (program == nullptr || !program->is_string()) return std::nullopt;
  return std::string(program->get_string());
}

bool journal_authorized(const json::Value& journal) {
  const json::Value* authorized = member(journal, "authorized");
  return authorized != nullptr && authorized->is_bool() && authorized->get_bool();
}

}  // namespace tavrin
