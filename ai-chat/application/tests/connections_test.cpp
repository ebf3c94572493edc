/*
 * Runs the chat backend's JSON operations for connections against a scripted server and checks the
 * answers, the stored state and a fake vault. A connection is made in two steps: test_connection
 * returns a ticket with what it discovered, and save_connection takes that ticket and makes the
 * connection current. Both fixtures script the server and open the backend before the test body
 * runs. Cases about what outlives a restart close the backend and open it again over the same data
 * directory and vault. Cases about overlapping work start operations as futures and wait until the
 * server has seen their requests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ai-chat/application/tests/backend_harness.hpp"

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;

class ConnectionsTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
  }
  // The extra text is pasted as raw JSON between the address and the closing brace, so it must be
  // empty or begin with a comma, as in ,"key":"k-two". The result is returned unopened, so a
  // caller can check the error as well as the value.
  chat::ChatResult<json::Value> test(const std::string& extra = "") {
    return op(R"({"op":"test_connection","url":")" + peer_->url() + "/\"" + extra + "}");
  }
  // Takes the value of a successful test, since the ticket is read from it without a check. The
  // result is returned unopened because several cases expect the save to be refused.
  chat::ChatResult<json::Value> save(const json::Value& tested, bool remember) {
    return op(R"({"op":"save_connection","ticket":")" + std::string(tested.at("ticket").as_string()) +
              R"(","remember":)" + (remember ? "true" : "false") + "}");
  }
  // Whether any file under the data directory holds these bytes.
  bool data_holds(const std::string& bytes) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      // Each file is read whole and as binary, so a key is found in a database file too and cannot
      // be missed by lying across two blocks.
      const std::string content{std::istreambuf_iterator<char>(file), {}};
      if (content.find(bytes) != std::string::npos) return true;
    }
    return false;
  }
};

// Three openings over one data directory: the key is saved, then read back from the vault, then
// missing because its item was deleted.
TEST_F(ConnectionsTest, RemembersTheKeyInTheVaultOnlyAndReadsItBackAtTheNextStart) {
  const std::string key = "tvk_remembered_0123456789abcdef";
  json::Value snapshot = connect(key, true);
  EXPECT_EQ(snapshot.at("secret_status"), "vault");
  EXPECT_EQ(snapshot.at("connection").at("remembered"), true);
  EXPECT_EQ(snapshot.at("discovery").at("connection_id"), snapshot.at("connection").at("id"));
  const std::string id(snapshot.at("connection").at("id").as_string());
  // The item is filed under the connection's id, which is what lets a later start find the key for
  // the stored connection.
  EXPECT_EQ(vault_->items.at(id), key);

  const std::string chat = new_chat();
  // A real turn shows that the saved key is the one requests carry, not just one the snapshot
  // reports.
  ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat + R"(","text":"Hi"})"));
  wait_for_terminal(chat);
  EXPECT_EQ(peer_->requests_for("/v1/responses").back().header("authorization"), "Bearer " + key);

  // The files are searched after the backend has closed, so anything it writes while closing is
  // searched as well.
  close_backend();
  EXPECT_FALSE(data_holds(key));
  open_backend();
  snapshot = chat::snapshot_state(*backend_).value();
  EXPECT_EQ(snapshot.at("secret_status"), "vault");
  // Only the connection and its key come back after a restart. The discovered document does not,
  // and is null until something discovers again.
  EXPECT_TRUE(snapshot.at("discovery").is_null());
  EXPECT_EQ(backend_->current_client()->key, key);

  // The item deleted outside the program: the key is needed again.
  vault_->items.clear();
  close_backend();
  open_backend();
  snapshot = chat::snapshot_state(*backend_).value();
  EXPECT_EQ(snapshot.at("secret_status"), "required");
  EXPECT_EQ(snapshot.at("connection").at("remembered"), false);
  // The stored connection still records that it was saved with a key. That is why the status is
  // "required" here and not "none", which stands for a connection that has no key.
  EXPECT_EQ(snapshot.at("connection").at("has_key"), true);
  // Its empty key in memory cannot be carried into a test.
  EXPECT_EQ(test(R"(,"keep_key":true)").error().code, "CONNECTION_KEY_NOT_REUSABLE");
}

// A remembered key the vault does not give at start is named by the vault's fault, and "read_key"
// asks the vault again: while it still refuses the fault is its new one; once it gives the key, the
// connection has it, is remembered again, and its requests carry it.
TEST_F(ConnectionsTest, ARememberedKeyTheVaultDidNotGiveIsNamedByItsFaultAndAskedForAgain) {
  using Fault = platform::VaultFault;
  const std::string key = "tvk_read_again_42";
  // Each row gives the fault at start, a different fault for the later read, and their names.
  // Because the two differ, as in locked and then unavailable, a backend that merely repeated the
  // first fault would fail the second check.
  for (const auto& [at_start, then, name, then_name] : {std::tuple{Fault::locked, Fault::unavailable, "locked", "unavailable"},
                                                        std::tuple{Fault::unavailable, Fault::locked, "unavailable", "locked"},
                                                        std::tuple{Fault::missing, Fault::locked, "missing", "locked"}}) {
    SCOPED_TRACE(name);
    // The rows share one fixture, so each round empties the vault and saves the key afresh before
    // it scripts its own refusal.
    close_backend();
    vault_->read_refusal.reset();
    vault_->items.clear();
    open_backend();
    const std::string id(connect(key, true).at("connection").at("id").as_string());
    close_backend();
    // Set while the backend is closed, so that the next opening meets it. The item itself stays in
    // the vault, even in the "missing" row, and can be read once the refusal is lifted.
    vault_->read_refusal = at_start;
    open_backend();
    auto snapshot = chat::snapshot_state(*backend_).value();
    EXPECT_EQ(snapshot.at("secret_status"), "required");
    EXPECT_EQ(snapshot.at("vault_fault"), json::Value(name));

    vault_->read_refusal = then;
    snapshot = op(R"({"op":"read_key"})").value();
    EXPECT_EQ(snapshot.at("secret_status"), "required");
    EXPECT_EQ(snapshot.at("vault_fault"), json::Value(then_name));

    vault_->read_refusal.reset();
    snapshot = op(R"({"op":"read_key"})").value();
    EXPECT_EQ(snapshot.at("secret_status"), "vault");
    EXPECT_TRUE(snapshot.at("vault_fault").is_null());
    EXPECT_EQ(snapshot.at("connection").at("id"), json::Value(id));
    EXPECT_EQ(snapshot.at("connection").at("remembered"), true);
    // The snapshot alone would not prove that the client was given the key again, so a request is
    // made and its header checked.
    ASSERT_TRUE(op(R"({"op":"discover"})"));
    EXPECT_EQ(peer_->requests_for("/api/v1/capabilities").back().header("authorization"), "Bearer " + key);
  }
  // With the key in hand, or with no key to read, the vault is not asked.
  int reads = vault_->reads;
  EXPECT_EQ(op(R"({"op":"read_key"})").value().at("secret_status"), "vault");
  EXPECT_EQ(vault_->reads, reads);
  connect("", false);
  // Counted again after connecting, so that any read made by the connect itself is not charged to
  // the read_key below.
  reads = vault_->reads;
  EXPECT_EQ(op(R"({"op":"read_key"})").value().at("secret_status"), "none");
  EXPECT_EQ(vault_->reads, reads);
}

// The vault refuses the first save, and the same ticket is then saved for the session only.
TEST_F(ConnectionsTest, AVaultThatRefusesChangesNothingAndASessionKeyStaysInMemory) {
  const std::string key = "tvk_session_only_abcdef";
  vault_->unavailable = true;
  auto tested = test(R"(,"key":")" + key + "\"").value();
  EXPECT_EQ(save(tested, true).error().code, "VAULT_UNAVAILABLE");
  // The refused save must leave no half-made connection behind: the snapshot is still that of a
  // backend without one.
  auto unchanged = chat::snapshot_state(*backend_).value();
  EXPECT_TRUE(unchanged.at("connection").is_null());
  EXPECT_EQ(unchanged.at("secret_status"), "none");
  // The refusal did not use up the ticket, so the user can go on without the vault and need not
  // test again.
  auto saved = save(tested, false).value();
  EXPECT_EQ(saved.at("secret_status"), "session");
  EXPECT_EQ(saved.at("connection").at("remembered"), false);
  // A successful save does use up the ticket, so a second save with it is refused as expired.
  EXPECT_EQ(save(tested, false).error().code, "CONNECTION_TEST_EXPIRED");
  close_backend();
  EXPECT_FALSE(data_holds(key));
  open_backend();
  // The connection outlived the restart and its session key did not, so the key has to be entered
  // again.
  EXPECT_EQ(chat::snapshot_state(*backend_).value().at("secret_status"), "required");
}

TEST_F(ConnectionsTest, KeepsTheIdentityForTheSameAddressEvenWithANewKeyAndMakesANewOneForAnotherAddress) {
  json::Value first = connect("k-one", true);
  const std::string first_id(first.at("connection").at("id").as_string());
  const std::string chat = new_chat();

  // No key is typed here: keep_key makes the test use the key of the saved connection, which is
  // allowed because the address is the same.
  auto kept = test(R"(,"keep_key":true)").value();
  EXPECT_EQ(kept.at("connection").at("id"), json::Value(first_id));
  EXPECT_EQ(kept.at("connection").at("has_key"), true);
  // Not remembered this time: the vault item goes, the key stays for the session.
  auto resaved = save(kept, false).value();
  EXPECT_EQ(resaved.at("secret_status"), "session");
  EXPECT_FALSE(vault_->items.contains(first_id));
  // The chat was made before the connection was saved again. It can still send because a chat is
  // tied to the connection's id, and that has not changed.
  EXPECT_TRUE(op(R"({"op":"send","chat_id":")" + chat + R"(","text":"x"})"));
  wait_for_terminal(chat);

  // The key typed again for the same address: the same server, its chats go on.
  auto renewed = test(R"(,"key":"k-two")").value();
  EXPECT_EQ(renewed.at("connection").at("id"), json::Value(first_id));
  auto rekeyed = save(renewed, true).value();
  EXPECT_EQ(rekeyed.at("secret_status"), "vault");
  // The whole map is compared, so this also shows that the new key took the place of any earlier
  // one and left no second item.
  EXPECT_EQ(vault_->items, (std::map<std::string, std::string>{{first_id, "k-two"}}));
  EXPECT_TRUE(op(R"({"op":"send","chat_id":")" + chat + R"(","text":"y"})"));
  wait_for_terminal(chat);

  // Another address of the same server is another connection: the chat is copied to go on there.
  std::string other_url = peer_->url();
  other_url.replace(other_url.find("127.0.0.1"), 9, "localhost");
  auto other = op(R"({"op":"test_connection","url":")" + other_url + R"(","key":"k-three"})").value();
  EXPECT_NE(other.at("connection").at("id"), json::Value(first_id));
  auto switched = save(other, true).value();
  // Saving the new connection removed the old one's item. One item is left and it is not under the
  // first id.
  EXPECT_EQ(vault_->items.size(), 1u);
  EXPECT_FALSE(vault_->items.contains(first_id));
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + chat + R"(","text":"x"})").error().code, "CHAT_CONNECTION_CHANGED");
  // A refused chat is not lost: its copy belongs to the connection that is current now.
  auto copy = op(R"({"op":"clone_chat","chat_id":")" + chat + "\"}").value();
  EXPECT_EQ(copy.at("connection_id"), switched.at("connection").at("id"));
  const std::string other_id(switched.at("connection").at("id").as_string());
  connect("k-one", false);  // back at the first address for the rest
  EXPECT_FALSE(vault_->items.contains(other_id));

  // Another address cannot take this key; a dropped base ticket is none.
  EXPECT_EQ(op(R"({"op":"test_connection","url":"http://127.0.0.2:1","keep_key":true})").error().code,
            "CONNECTION_KEY_NOT_REUSABLE");
  auto base = test().value();
  ASSERT_TRUE(op(R"({"op":"drop_test","ticket":")" + std::string(base.at("ticket").as_string()) + "\"}"));
  // The saved connection has this same address and holds a key, yet the request does not fall back
  // to it once it names a base ticket that is gone.
  EXPECT_EQ(test(R"(,"keep_key":true,"base_ticket":")" + std::string(base.at("ticket").as_string()) + "\"").error().code,
            "CONNECTION_KEY_NOT_REUSABLE");
  // Dropping an unknown ticket succeeds with null, so a caller may drop one without knowing
  // whether it still exists.
  EXPECT_TRUE(op(R"({"op":"drop_test","ticket":"unknown"})").value().is_null());
}

TEST_F(ConnectionsTest, HoldsAtMostFourTicketsAndRefusesBadAddressesAndKeys) {
  // These tests are neither saved nor dropped, so their four tickets stay held and the fifth test
  // finds no room.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(test());
  EXPECT_EQ(test().error().code, "CONNECTION_TEST_LIMIT");
  // The limit is still reached here, yet each bad request gets its own error. The input is
  // therefore checked before the tickets are counted.
  EXPECT_EQ(op(R"({"op":"test_connection","url":"http://example.com/path"})").error().code, "INVALID_SERVER_URL");
  // In the raw string this is a JSON escape, so the parsed key holds a real line break, which
  // cannot go into a header.
  EXPECT_EQ(op(R"({"op":"test_connection","url":"http://127.0.0.1:1","key":"a\nb"})").error().code,
            "INVALID_CLIENT_KEY");
  EXPECT_EQ(op(R"({"op":"test_connection"})").error().code, "INVALID_ACTION");
  EXPECT_EQ(backend_->tests_running.load(), 0u);
}

TEST_F(ConnectionsTest, TimesADiscoveryOutAndKeepsTheEarlierDocument) {
  connect();
  const json::Value before = chat::snapshot_state(*backend_).value().at("discovery");
  // Replaced only after connect(), which needs a quick answer to store the earlier document. The
  // pause of 5 seconds is 25 times the limit of 200 ms set below.
  peer_->on("/api/v1/capabilities", [](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.pause(std::chrono::seconds(5));
  });
  backend_->options.limits.discovery_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(op(R"({"op":"discover"})").error().code, "SERVER_TIMEOUT");
  EXPECT_EQ(op(R"({"op":"test_connection","url":")" + peer_->url() + "\"}").error().code, "SERVER_TIMEOUT");
  // Neither timeout may clear or replace the document that the connection already had.
  EXPECT_EQ(chat::snapshot_state(*backend_).value().at("discovery"), before);
}

TEST_F(ConnectionsTest, AnswersTheOperationTableAndRefusesWhatItDoesNotKnow) {
  // No connection exists yet, but these answer INVALID_ACTION and not CONNECTION_REQUIRED, so the
  // shape of a request is checked first. For example, "management" without an action fails here,
  // while with the action "status" it gets as far as the missing connection below.
  for (const char* request : {R"({})", R"({"op":7})", R"({"op":"Send"})", R"({"op":"send","chat_id":"x"})",
                              R"({"op":"nope"})", R"([])", R"({"op":"management"})",
                              R"({"op":"edit_chat","chat_id":"x","action":"pin"})"})
    EXPECT_EQ(op(request).error(), chat::new_chat_error("INVALID_ACTION")) << request;
  EXPECT_EQ(op(R"({"op":"new_chat"})").error().code, "CONNECTION_REQUIRED");
  EXPECT_EQ(op(R"({"op":"discover"})").error().code, "CONNECTION_REQUIRED");
  EXPECT_EQ(op(R"({"op":"management","action":"status"})").error().code, "CONNECTION_REQUIRED");
  auto snapshot = chat::snapshot_state(*backend_).value();
  EXPECT_EQ(json::write_compact(snapshot.at("preferences")),
            R"({"locale":"auto","theme":"system","output_budget":1024,"preferred_model":""})");
  EXPECT_TRUE(snapshot.at("connection").is_null());
  EXPECT_EQ(snapshot.at("secret_status"), "none");
  EXPECT_EQ(snapshot.at("version"), "1.0.4");

  connect();
  const std::string chat = new_chat();
  ASSERT_TRUE(op(R"({"op":"select_chat","chat_id":")" + chat + "\"}"));
  // The request leaves out preferred_model, and the answer still carries it as an empty string.
  EXPECT_EQ(op(R"({"op":"preferences","preferences":{"locale":"de","theme":"dark","output_budget":2048}})")
                .value()
                .at("preferences"),
            json::parse_value(R"({"locale":"de","theme":"dark","output_budget":2048,"preferred_model":""})").value());
  // Two kinds of refusal follow. Values of the right type that are not acceptable give
  // INVALID_PREFERENCES, while a negative budget or a missing preferences object already fails as
  // data.
  EXPECT_EQ(op(R"({"op":"save_settings","preferences":{"locale":"EN","theme":"dark","output_budget":1}})").error().code,
            "INVALID_PREFERENCES");
  EXPECT_EQ(op(R"({"op":"save_settings","preferences":{"locale":"en","theme":"dark","output_budget":-1}})").error().code,
            "INVALID_DATA");
  EXPECT_EQ(op(R"({"op":"save_settings"})").error().code, "INVALID_DATA");
  ASSERT_TRUE(op(R"({"op":"delete_chat","chat_id":")" + chat + "\"}"));
  EXPECT_EQ(op(R"({"op":"clear_history"})").value(), json::Value(json::Array()));
  // The snapshot goes on naming the deleted chat, so a reader of selected_chat must allow for an
  // id that select_chat no longer finds.
  EXPECT_EQ(chat::snapshot_state(*backend_).value().at("selected_chat"), json::Value(chat));
  EXPECT_EQ(op(R"({"op":"select_chat","chat_id":")" + chat + "\"}").error().code, "CHAT_NOT_FOUND");
  // Stopping a chat that has no turn is a success with null, so a stop that arrives after the turn
  // has ended does no harm.
  EXPECT_TRUE(op(R"({"op":"stop","chat_id":"nothing-runs"})").value().is_null());
}

}  // namespace

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;

class ConnectionLimitsTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
  }
};

// None of the four tests has a ticket yet, so this shows that running tests count towards the
// limit as well as held tickets.
TEST_F(ConnectionLimitsTest, AFifthTestWhileFourRunIsRefusedAtOnce) {
  // The pause keeps all four tests in flight while the fifth is tried. The 404 that follows does
  // not fail them, as the last loop checks.
  peer_->on("/api/v1/capabilities", [](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.pause(std::chrono::milliseconds(1500));
    reply.head(404, {}, 2);
    reply.send("{}");
  });
  const std::string request = R"({"op":"test_connection","url":")" + peer_->url() + "\"}";
  std::vector<std::future<chat::ChatResult<json::Value>>> running;
  // Spawned as futures because op() would wait for each answer in turn. This thread then sleeps
  // and blocks, so io_ has to be run by another one.
  for (int i = 0; i < 4; ++i)
    running.push_back(boost::asio::co_spawn(io_, chat::run_application_op(backend_, json::parse_value(request).value()),
                                            boost::asio::use_future));
  // Waits up to 500 times 10 ms, or 5 seconds, until the peer has all four requests. Without this
  // the fifth test could start before the others count.
  for (int i = 0; i < 500 && peer_->requests_for("/api/v1/capabilities").size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(peer_->requests_for("/api/v1/capabilities").size(), 4u);
  EXPECT_EQ(op(request).error().code, "CONNECTION_TEST_LIMIT");
  // The count has not moved, so the fifth test was refused without asking the server anything.
  EXPECT_EQ(peer_->requests_for("/api/v1/capabilities").size(), 4u);
  for (auto& test : running) EXPECT_TRUE(test.get());
  EXPECT_EQ(backend_->tests_running.load(), 0u);
}

TEST_F(ConnectionLimitsTest, ADiscoveryThatEndsAfterTheConnectionChangedIsAnsweredButNotKept) {
  connect();
  test_support::ScriptedPeer other;
  other.on("/v1/models", test_support::answer(200, R"({"data":[{"id":"elsewhere"}]})"));
  // Scripted after connect(), so only the discovery below is slow. The pause must outlast the test
  // and the save made against the other peer.
  peer_->on("/api/v1/capabilities", [](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.pause(std::chrono::milliseconds(2000));
    reply.head(404, {}, 2);
    reply.send("{}");
  });
  // Connecting has already asked for this path, so the wait below looks for a rise above this
  // count and not for a first request.
  const auto asked = peer_->requests_for("/api/v1/capabilities").size();
  auto discovering = boost::asio::co_spawn(
      io_, chat::run_application_op(backend_, json::parse_value(R"({"op":"discover"})").value()), boost::asio::use_future);
  // The discovery must have reached the first peer before the connection changes, or it could run
  // against the new one.
  for (int i = 0; i < 500 && peer_->requests_for("/api/v1/capabilities").size() == asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto tested = op(R"({"op":"test_connection","url":")" + other.url() + "\"}").value();
  auto switched = op(R"({"op":"save_connection","ticket":")" + std::string(tested.at("ticket").as_string()) + "\"}").value();
  const auto discovered = discovering.get();
  ASSERT_TRUE(discovered) << discovered.error().code;
  // The caller still gets its answer, marked with the id of the connection it was asked for.
  EXPECT_NE(discovered->at("connection_id"), switched.at("connection").at("id"));
  const json::Value kept = chat::snapshot_state(*backend_).value().at("discovery");
  EXPECT_EQ(kept.at("connection_id"), switched.at("connection").at("id"));
  EXPECT_EQ(kept.at("models").at(0).at("id"), "elsewhere");
}

TEST_F(ConnectionLimitsTest, RememberingAConnectionWithoutAKeyWritesNoCredential) {
  const json::Value snapshot = connect("", true);
  EXPECT_EQ(snapshot.at("secret_status"), "none");
  EXPECT_EQ(snapshot.at("connection").at("has_key"), false);
  // Remembering was asked for, but with no key there is nothing to put into the vault, so the
  // connection is not marked as remembered.
  EXPECT_EQ(snapshot.at("connection").at("remembered"), false);
  EXPECT_TRUE(vault_->items.empty());
}

TEST_F(ConnectionLimitsTest, CancellingAllReachesProbesAndTurnsAndLeavesTheTablesToTheirOwners) {
  chat::cancel_all_turns(*backend_);  // nothing runs: nothing happens
  EXPECT_TRUE(chat::no_probes_running(*backend_));
  // Bare tokens stand in for running work. The test keeps its own pointers so it can look at them
  // after the call.
  auto probe = std::make_shared<chat::CancelToken>();
  auto turn = std::make_shared<chat::CancelToken>();
  {
    // Each table has its own mutex, held only in this block so that it is free again before the
    // calls below.
    std::lock_guard lock(backend_->probes_mutex);
    backend_->probes.emplace("probe-1", probe);
  }
  {
    std::lock_guard lock(backend_->turns_mutex);
    backend_->turns.emplace("chat-1", turn);
  }
  EXPECT_FALSE(chat::no_probes_running(*backend_));
  chat::cancel_all_turns(*backend_);
  EXPECT_TRUE(probe->cancelled());
  EXPECT_TRUE(turn->cancelled());
  // Cancelling only sets the tokens. The entry stays until its owner takes it out, so a probe
  // counts as running until then.
  EXPECT_FALSE(chat::no_probes_running(*backend_));
  {
    // The test put the entries in, so it acts as their owner and removes them.
    std::lock_guard lock(backend_->probes_mutex);
    backend_->probes.clear();
  }
  {
    std::lock_guard lock(backend_->turns_mutex);
    backend_->turns.clear();
  }
  EXPECT_TRUE(chat::no_probes_running(*backend_));
}

}  // namespace
