#pragma once
// A backend connected to the scripted server, with one call per
// administration action.
#include <string>
#include <vector>

#include "ai-chat/application/tests/backend_harness.hpp"
#include "ai-chat/management/operation_journal.hpp"

namespace tavrin::chat::testing {

class ManagementTest : public BackendHarness {
 protected:
  void SetUp() override;

  // The action on the current connection; `extra` adds or replaces members.
  ChatResult<json::Value> manage(const std::string& action, json::Value args = nullptr, json::Object extra = {});
  // A test of the scripted server under another origin ("localhost"): its ticket.
  std::string test_other_origin();

  std::string connection_id() const;
  std::string stored_journal_text();
  void store_journal_text(const std::string& text);
  // Requests the scripted server read for this path, as many as arrived.
  std::size_t requests_to(const std::string& path) const;

  std::string key_ = "client-key-1";
};

// "OK", or the code of the action's refusal.
inline std::string code_of(const ChatResult<json::Value>& result) { return result ? "OK" : result.error().code; }

// Journal entries as the compact JSON array they are stored as.
inline std::string journal_of(const std::vector<json::Object>& entries) {
  json::Array array;
  for (const auto& entry : entries) array.emplace_back(entry);
  return json::write_compact(json::Value(std::move(array)));
}

// One journal entry as stored, with the given status and fields.
json::Object journal_entry(const std::string& status, const std::string& origin, const std::string& target = "offer-a",
                           const std::string& kind = "install");

}  // namespace tavrin::chat::testing
