#pragma once
// The update transaction: the one journal record of the update under way or
// the one that ended last, as the updater keeps it and hands it to the server.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin::updater {

struct Transaction {
  std::string id;
  std::string previous_version;
  std::string version;
  std::string channel;
  std::string phase;
  std::optional<std::string> error;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t health_timeout_seconds = 0;
  bool install_started = false;
  bool rollback_attempted = false;
  bool rollback_installed = false;
  bool rollback_restored = false;
  std::optional<std::uint32_t> worker_pid;
  // Set while the transaction is "ready" and its worker holds the chat
  // coordination: the server begins its maintenance only then. Written only
  // when set, so that a reader of the release before never meets it.
  std::optional<bool> chat_held;

  static constexpr std::array<std::string_view, 3> defaulted_members{"rollback_installed", "rollback_restored",
                                                                     "chat_held"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"chat_held"};
  static constexpr std::string_view record_name = "Transaction";
  bool operator==(const Transaction&) const = default;
};
BOOST_DESCRIBE_STRUCT(Transaction, (),
                      (id, previous_version, version, channel, phase, error, bytes, total, created_at, updated_at,
                       health_timeout_seconds, install_started, rollback_attempted, rollback_installed,
                       rollback_restored, worker_pid, chat_held))

std::expected<Transaction, json::DecodeFault> parse_transaction_json(std::string_view bytes);
// Compact, the keys in order (`chat_held` only when set); none when a text is not UTF-8.
std::optional<std::string> serialize_transaction(const Transaction& transaction);

// "failed", "completed", "cancelled", "recovered", "reboot_required" or
// "recovery_required", exactly.
bool is_terminal_phase(const Transaction& transaction);
// Whether the journal's transaction keeps a new one from being staged: every
// phase that is not terminal, and the two that await manual recovery.
bool blocks_new_transaction(const std::optional<Transaction>& journal);

}  // namespace tavrin::updater
