/*
 * Reads and writes the journal record through the shared record rules and decides from its phase
 * text whether an update is over and whether another may start.
 */
#include "ai-updater/contract/transaction.hpp"

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

std::expected<Transaction, json::DecodeFault> parse_transaction_json(std::string_view bytes) {
  return decode_record<Transaction>(bytes);
}

std::optional<std::string> serialize_transaction(const Transaction& transaction) {
  return serialize_record(transaction);
}

bool is_terminal_phase(const Transaction& transaction) {
  const std::string_view phase = transaction.phase;
  return phase == "failed" || phase == "completed" || phase == "cancelled" || phase == "recovered" ||
         phase == "reboot_required" || phase == "recovery_required";
}

bool blocks_new_transaction(const std::optional<Transaction>& journal) {
  if (!journal) return false;
  // An unknown phase is not terminal and so blocks too; without this line only the two phases
  // below would block.
  if (!is_terminal_phase(*journal)) return true;
  return journal->phase == "reboot_required" || journal->phase == "recovery_required";
}

}  // namespace tavrin::updater
