/*
 * Connects a backend to the scripted server and turns an action's name and arguments into one JSON
 * request sent through `op()`. The requests take their connection id from the current client, so
 * `SetUp` must have connected first. The journal helpers go straight to the store, past the
 * backend's checks, which lets tests plant broken text.
 */
#include "ai-chat/management/tests/management_fixture.hpp"

#include "ai-chat/store/stored_settings.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::chat::testing {

void ManagementTest::SetUp() {
  BackendHarness::SetUp();
  script_default_server();
  open_backend();
  connect(key_);
}

std::string ManagementTest::connection_id() const { return backend_->current_client()->connection.id; }

// Null `args` leaves the member out. `extra` is applied last, so it can replace the connection id;
// a null there is sent as null.
ChatResult<json::Value> ManagementTest::manage(const std::string& action, json::Value args, json::Object extra) {
  json::Object request{{"op", "management"}, {"action", action}, {"connection_id", connection_id()}};
  if (!args.is_null()) request["args"] = std::move(args);
  for (auto& member : extra) request[member.key()] = member.value();
  return op(json::write_compact(json::Value(std::move(request))));
}

std::string ManagementTest::test_other_origin() {
  const std::string url = "http://localhost:" + std::to_string(peer_->port());
  auto tested = op(json::write_compact(json::Value(json::Object{{"op", "test_connection"}, {"url", url}})));
  EXPECT_TRUE(tested) << tested.error().code;
  return tested ? std::string(tested->at("ticket").as_string()) : std::string();
}

// A failed read fails the test; a value that was never stored just gives empty text.
std::string ManagementTest::stored_journal_text() {
  auto stored = get_meta(*backend_->store, operations_meta_key);
  EXPECT_TRUE(stored);
  return stored && *stored ? **stored : std::string();
}

void ManagementTest::store_journal_text(const std::string& text) {
  ASSERT_TRUE(set_meta(*backend_->store, operations_meta_key, text));
}

std::size_t ManagementTest::requests_to(const std::string& path) const { return peer_->requests_for(path).size(); }

// Member order matters, since tests compare the stored text. Each call makes new ids.
json::Object journal_entry(const std::string& status, const std::string& origin, const std::string& target,
                           const std::string& kind) {
  return json::Object{{"reference", new_uuid_v4()},
                      {"connection_id", new_uuid_v4()},
                      {"origin", origin},
                      {"kind", kind},
                      {"target", target},
                      {"operation_id", status == "admission_unknown" ? json::Value(nullptr) : json::Value(new_uuid_v4())},
                      {"status", status},
                      {"created_at", 1},
                      {"error", nullptr},
                      {"parameters", json::Object{{"engine", nullptr}}}};
}

}  // namespace tavrin::chat::testing
