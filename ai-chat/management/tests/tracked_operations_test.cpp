// Installations and calibrations started through the scripted server: the
// entry written before the request, the admission outcomes, the limits, and
// following, cancelling, forgetting and resuming entries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ai-chat/management/tests/management_fixture.hpp"
#include "ai-chat/management/tracked_operations.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::chat::testing {
namespace {

using test_support::answer;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;
using namespace std::chrono_literals;

// A UUID in lower case with dashes, as the scripted server hands out on admission.
const std::string admitted_id = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";

// Tests script the peer's replies, start operations through manage(), and then compare three
// things: the answer, the journal stored in the backend, and the requests the peer received. Some
// write journal entries straight into the store to reach states that would take many starts.
class TrackedOperationTest : public ManagementTest {
 protected:
  // Every install gets the same id unless another is given, so several entries may carry one
  // operation id; the journal tells them apart by reference.
  void admit_installs(const std::string& id = admitted_id) {
    peer_->on("/api/v1/installations", answer(202, R"({"id":")" + id + "\"}"));
  }
  // The plan token is fixed, since the scripted server does not check it; only the offer sets one
  // start apart from another.
  ChatResult<json::Value> install(const std::string& offer, json::Object extra = {}) {
    return manage("install", json::Object{{"offer", offer}, {"plan_token", "plan-1"}}, std::move(extra));
  }
  void list_operations(const std::string& body) { peer_->on("/api/v1/operations", answer(200, body)); }
  json::Array journal() { return manage("journal").value().as_array(); }
};

TEST_F(TrackedOperationTest, TheEntryIsStoredBeforeTheRequestLeavesAndTrackedWhenAdmitted) {
  // Filled by the handler below, which captures it by reference, so it shows the journal as it
  // stood while the request was being answered.
  std::string journal_at_post;
  peer_->on("/api/v1/installations", [&](const ScriptedRequest&, ScriptedReply& reply) {
    // With nothing stored this gives an empty text, which then fails to parse below and so fails
    // the test.
    journal_at_post = get_meta(*backend_->store, operations_meta_key).value().value_or("");
    const std::string body = R"({"id":")" + admitted_id + "\"}";
    reply.head(202, {}, body.size());
    reply.send(body);
  });
  // The args given in extra take the place of those install() builds, which is how the engine gets
  // into the request.
  auto started = install("offer-a", {{"use_admin", true}, {"args", json::Object{{"offer", "offer-a"},
                                                                               {"plan_token", "plan-1"},
                                                                               {"engine", "eng-1"}}}});
  ASSERT_TRUE(started) << started.error().code;
  const auto& entry = started->as_object();
  EXPECT_EQ(entry.at("status"), "tracking");
  EXPECT_EQ(entry.at("operation_id"), json::Value(admitted_id));
  EXPECT_EQ(entry.at("kind"), "install");
  EXPECT_EQ(entry.at("target"), "offer-a");
  EXPECT_EQ(entry.at("origin"), json::Value(peer_->url()));
  EXPECT_EQ(entry.at("connection_id"), json::Value(connection_id()));
  EXPECT_TRUE(validate_local_id(entry.at("reference").as_string()));
  EXPECT_TRUE(entry.at("error").is_null());
  EXPECT_EQ(entry.at("parameters"), (json::Value(json::Object{{"engine", "eng-1"}})));
  // Collected in iteration order, so the check covers the order of the members as well as their
  // names.
  std::vector<std::string> members;
  for (const auto& member : entry) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"reference", "connection_id", "origin", "kind", "target", "operation_id",
                                               "status", "created_at", "error", "parameters"}));

  auto at_post = json::parse_value(journal_at_post);
  ASSERT_TRUE(at_post) << journal_at_post;
  ASSERT_EQ(at_post->as_array().size(), 1u);
  // Before the reply arrives the entry already says that the admission is uncertain and has no
  // server id. A program that stopped at this moment would still find a record of a start that may
  // have happened.
  EXPECT_EQ(at_post->as_array()[0].at("status"), "admission_unknown");
  EXPECT_TRUE(at_post->as_array()[0].at("operation_id").is_null());
  // The same reference before and after shows that the entry was updated in place, not replaced by
  // a second one.
  EXPECT_EQ(at_post->as_array()[0].at("reference"), entry.at("reference"));
  EXPECT_EQ(journal(), (json::Array{*started}));

  const auto post = peer_->requests_for("/api/v1/installations").at(0);
  // Compared as text: only the three arguments go to the server, and local members such as
  // connection_id or use_admin stay out.
  EXPECT_EQ(post.body, R"({"offer":"offer-a","plan_token":"plan-1","engine":"eng-1"})");
  EXPECT_FALSE(post.header("Authorization")) << "administrator mode";
  // Without an engine the parameters hold null.
  admit_installs();
  auto plain = install("offer-b");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("parameters"), (json::Value(json::Object{{"engine", nullptr}})));
  // Without use_admin the inference key is sent, unlike in the first request.
  EXPECT_EQ(peer_->requests_for("/api/v1/installations").at(1).header("Authorization"), "Bearer " + key_);
}

TEST_F(TrackedOperationTest, AdmissionOutcomesSetStatusAndError) {
  // One scripted reply and the entry expected from it. error and operation_id are JSON values
  // because null is an expected outcome for both.
  struct Case {
    std::string why;
    test_support::Script reply;
    std::string status;
    json::Value error;
    json::Value operation_id;
  };
  // A 4xx reply means the server refused, so the entry is rejected even when the body is not JSON.
  // After a 503, a redirect, a cut reply or a 202 without a usable id the operation may be
  // running, so the entry stays admission_unknown. Thirty-two hex digits without dashes do count
  // as an id and are kept as they came.
  const std::vector<Case> cases{
      {"conflict", answer(409, R"({"error":{"code":"INSTALLATION_PLAN_CHANGED"}})"), "rejected",
       "INSTALLATION_PLAN_CHANGED", nullptr},
      {"refusal without JSON", answer(400, "no"), "rejected", "INVALID_SERVER_RESPONSE", nullptr},
      {"unavailable", answer(503, R"({"error":{"code":"SERVER_UPDATING"}})"), "admission_unknown", "SERVER_UPDATING",
       nullptr},
      {"redirect", answer(307, "{}", {{"Location", "/x"}}), "admission_unknown", "SERVER_REQUEST_FAILED", nullptr},
      {"no id", answer(202, R"({"accepted":true})"), "admission_unknown", "INVALID_SERVER_RESPONSE", nullptr},
      {"id not a UUID", answer(202, R"({"id":"op-1"})"), "admission_unknown", "INVALID_SERVER_RESPONSE", nullptr},
      {"id a number", answer(202, R"({"id":7})"), "admission_unknown", "INVALID_SERVER_RESPONSE", nullptr},
      {"upper-case id", answer(202, R"({"id":"6F1C2D3E4B5A4C6D8E7F0123456789AB"})"), "tracking", nullptr,
       "6F1C2D3E4B5A4C6D8E7F0123456789AB"},
      {"cut connection",
       [](const ScriptedRequest&, ScriptedReply& reply) {
         // Announces 100 bytes and sends five, so the reply breaks off inside its body.
         reply.head(202, {}, 100);
         reply.send("{\"id\"");
       },
       "admission_unknown", "CONNECTION_INTERRUPTED", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new offer for each case: an uncertain start blocks the same offer on the same origin, so
    // reusing one would stop the cases after the first uncertain one.
    const std::string offer = "offer-" + std::to_string(n++);
    peer_->on("/api/v1/installations", c.reply);
    auto started = install(offer);
    ASSERT_TRUE(started) << c.why << ": " << started.error().code;
    EXPECT_EQ(started->at("status"), json::Value(c.status)) << c.why;
    if (c.why != "redirect") {
      EXPECT_EQ(started->at("error"), c.error) << c.why;
    }
    EXPECT_EQ(started->at("operation_id"), c.operation_id) << c.why;
    // The answer to the caller and the last stored entry must be the same.
    EXPECT_EQ(journal().back(), *started) << c.why;
  }
}

TEST_F(TrackedOperationTest, ATimedOutStartStaysUncertainAndBlocksTheSameStartOnly) {
  // The backend is closed and opened again around the change, so that it starts with the shorter
  // limit.
  close_backend();
  transport_.short_limit = 500ms;
  open_backend();
  // The pause of ten seconds is far above the limit of 500 ms, so the client gives up first.
  peer_->on("/api/v1/installations", [](const ScriptedRequest&, ScriptedReply& reply) { reply.pause(10s); });
  auto started = install("offer-a");
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(started->at("status"), "admission_unknown");
  EXPECT_EQ(started->at("error"), "SERVER_TIMEOUT");
  // Taken as a baseline, to show that the blocked start below sends nothing.
  const std::size_t sent = requests_to("/api/v1/installations");

  EXPECT_EQ(code_of(install("offer-a")), "OPERATION_ADMISSION_UNKNOWN");
  EXPECT_EQ(requests_to("/api/v1/installations"), sent);
  // Replaces the pausing handler, so the starts from here on are admitted at once.
  admit_installs();
  EXPECT_EQ(install("offer-b")->at("status"), "tracking");
  // The same target as a calibration, and the same install on another origin.
  peer_->on("/api/v1/models/offer-a/calibration", answer(202, R"({"id":")" + admitted_id + "\"}"));
  auto calibration = manage("calibrate", json::Object{{"model", "offer-a"},
                                                      {"backend", "cuda"},
                                                      {"profile", json::Object{{"engine", "e"}, {"context", 4096}, {"revision", 2}}}});
  ASSERT_TRUE(calibration) << calibration.error().code;
  EXPECT_EQ(calibration->at("status"), "tracking");
  // This ticket leads to the same scripted server under the name localhost. Origins are told apart
  // by their text, so it counts as another one and the uncertain start does not block it.
  const std::string ticket = test_other_origin();
  auto elsewhere = install("offer-a", {{"ticket", ticket}});
  ASSERT_TRUE(elsewhere) << elsewhere.error().code;
  EXPECT_EQ(elsewhere->at("status"), "tracking");
  EXPECT_EQ(elsewhere->at("origin"), json::Value("http://localhost:" + std::to_string(peer_->port())));
  // Once forgotten, the uncertain start may go again.
  ASSERT_TRUE(manage("forget_operation", nullptr, {{"reference", started->at("reference")}}));
  EXPECT_EQ(install("offer-a")->at("status"), "tracking");
}

TEST_F(TrackedOperationTest, SixteenOpenEntriesRefuseAStart) {
  admit_installs();
  std::vector<json::Object> entries;
  // Fifteen entries that count as open. "Completed" with a capital is not the known status
  // "completed", so it is treated as open too.
  for (int i = 0; i < 15; ++i) entries.push_back(journal_entry(i % 2 ? "tracking" : "Completed", "http://a", "t" + std::to_string(i)));
  entries.push_back(journal_entry("completed", "http://a"));
  store_journal_text(journal_of(entries));
  // The sixteenth open entry is still allowed. With the closed one the journal then holds 17,
  // which shows that the limit counts open entries and not all of them.
  ASSERT_EQ(install("offer-a")->at("status"), "tracking");
  EXPECT_EQ(journal().size(), 17u);
  const std::string before = stored_journal_text();
  // Refused before anything is sent or stored: the peer has seen only the first install and the
  // journal text is the same to the byte.
  EXPECT_EQ(code_of(install("offer-b")), "OPERATION_LIMIT");
  EXPECT_EQ(requests_to("/api/v1/installations"), 1u);
  EXPECT_EQ(stored_journal_text(), before);
}

TEST_F(TrackedOperationTest, AFullJournalDropsItsOldestClosedEntry) {
  admit_installs();
  // 128 entries: 0 to 8 are open, and from 9 on they alternate between failed and cancelled. Entry
  // 9 is therefore the oldest closed one, though not the oldest of all.
  std::vector<json::Object> entries;
  for (int i = 0; i < 128; ++i)
    entries.push_back(journal_entry(i < 9 ? "tracking" : (i % 2 ? "failed" : "cancelled"), "http://a", "t" + std::to_string(i)));
  const std::string dropped(entries[9].at("reference").as_string());
  // Clients are kept for the entry to be dropped and for the one after it, to show that dropping
  // an entry releases its own client and no other.
  backend_->operation_clients.emplace(dropped, backend_->current_client());
  backend_->operation_clients.emplace(std::string(entries[10].at("reference").as_string()), backend_->current_client());
  store_journal_text(journal_of(entries));
  auto started = install("offer-a");
  ASSERT_TRUE(started) << started.error().code;
  const auto after = journal();
  ASSERT_EQ(after.size(), 128u);
  // The open entries keep their places and the rest move up by one: after[9] is entries[10],
  // after[126] is entries[127], and the new entry is last.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(after[i], json::Value(entries[i]));
  for (std::size_t i = 9; i < 127; ++i) EXPECT_EQ(after[i], json::Value(entries[i + 1]));
  EXPECT_EQ(after.back(), *started);
  EXPECT_FALSE(backend_->operation_clients.contains(dropped));
  EXPECT_EQ(backend_->operation_clients.size(), 2u) << "the next one and the new one";
}

TEST_F(TrackedOperationTest, AJournalThatWouldOutgrowItsLimitIsNeverSaved) {
  admit_installs();
  // A full journal: one short closed entry, then long ones up to 100 bytes
  // below the limit. Dropping the short one makes room for the new entry as
  // first saved, not for the server id and error it may take later.
  std::vector<json::Object> entries{journal_entry("completed", peer_->url(), "first")};
  // Long origins and engine names bring the journal near its size limit while it still has exactly
  // 128 entries.
  const std::string origin = "http://" + std::string(2000, 'h') + ".example";
  for (int i = 1; i < 128; ++i) {
    json::Object entry = journal_entry("completed", origin, "t" + std::to_string(i));
    entry["parameters"] = json::Object{{"engine", std::string(1800, 'e')}};
    entries.push_back(std::move(entry));
  }
  const std::size_t size = journal_of(entries).size();
  // Guards the padding below: the subtraction is unsigned and would wrap if the journal were
  // already larger than that.
  ASSERT_LT(size, max_journal_bytes - 100);
  // Each added letter is one byte of the stored text, so lengthening the last engine name by the
  // difference brings the journal to exactly 100 bytes below the limit.
  entries.back()["parameters"] = json::Object{{"engine", std::string(1800 + max_journal_bytes - 100 - size, 'e')}};
  store_journal_text(journal_of(entries));
  const std::string text = stored_journal_text();
  ASSERT_EQ(text.size(), max_journal_bytes - 100);
  const std::string first(entries[0].at("reference").as_string());
  backend_->operation_clients.emplace(first, backend_->current_client());

  // The start is refused before any request goes out, since the entry could not be updated later
  // with the server's answer. The dropping of the first entry is undone with it: the text and the
  // kept client are as before.
  EXPECT_EQ(code_of(install("offer-a")), "OPERATION_LIMIT");
  EXPECT_EQ(stored_journal_text(), text);
  EXPECT_EQ(requests_to("/api/v1/installations"), 0u);
  EXPECT_TRUE(backend_->operation_clients.contains(first)) << "its entry is still stored";
  // A journal this close to the limit can still be read.
  EXPECT_EQ(code_of(manage("journal")), "OK");
}

TEST_F(TrackedOperationTest, ArgumentsAreCheckedBeforeTheJournal) {
  // With an unreadable journal stored, an action that read it before checking its arguments would
  // answer with the journal's error. The last case has valid arguments and does get that far, to
  // INVALID_DATA.
  store_journal_text("not json");
  const json::Object profile{{"engine", "e"}, {"context", 4096}, {"revision", 2}};
  struct Case {
    std::string action;
    json::Object args;
    std::string code;
  };
  // An argument that is missing altogether gives INVALID_ACTION, while one that is present but
  // unusable gives a code of its own. Members missing inside the profile belong to the second
  // kind, so they give INVALID_CALIBRATION.
  const std::vector<Case> cases{
      {"install", {{"plan_token", "p"}}, "INVALID_ACTION"},
      {"install", {{"offer", ".."}, {"plan_token", "p"}}, "INVALID_COMPONENT_ID"},
      {"install", {{"offer", "o"}}, "INVALID_ACTION"},
      {"install", {{"offer", "o"}, {"plan_token", ""}}, "INVALID_INSTALLATION_PLAN"},
      {"install", {{"offer", "o"}, {"plan_token", std::string(8193, 'p')}}, "INVALID_INSTALLATION_PLAN"},
      {"install", {{"offer", "o"}, {"plan_token", "p"}, {"engine", "a b"}}, "INVALID_COMPONENT_ID"},
      {"calibrate", {{"model", "m"}, {"backend", "cpu"}, {"profile", profile}}, "INVALID_CALIBRATION"},
      {"calibrate", {{"model", "m"}, {"profile", profile}}, "INVALID_ACTION"},
      {"calibrate", {{"model", "m"}, {"backend", "cuda"}, {"profile", "{}"}}, "INVALID_CALIBRATION"},
      {"calibrate",
       {{"model", "m"}, {"backend", "cuda"}, {"profile", json::Object{{"engine", std::string(65'536, 'e')}, {"context", 1}, {"revision", 1}}}},
       "INVALID_CALIBRATION"},
      {"calibrate",
       {{"model", "m"}, {"backend", "cuda"}, {"profile", json::Object{{"engine", std::string(161, 'e')}, {"context", 1}, {"revision", 1}}}},
       "INVALID_CALIBRATION"},
      {"calibrate", {{"model", "m"}, {"backend", "cuda"}, {"profile", json::Object{{"context", 1}, {"revision", 1}}}},
       "INVALID_CALIBRATION"},
      {"calibrate",
       {{"model", "m"}, {"backend", "cuda"}, {"profile", json::Object{{"engine", "e"}, {"context", "4096"}, {"revision", 1}}}},
       "INVALID_CALIBRATION"},
      {"calibrate",
       {{"model", "m"}, {"backend", "vulkan"}, {"profile", json::Object{{"engine", "e"}, {"context", 1}, {"revision", -1}}}},
       "INVALID_CALIBRATION"},
      {"calibrate", {{"model", "m"}, {"backend", "vulkan"}, {"profile", profile}}, "INVALID_DATA"},
  };
  // The message is cut to 120 characters, because one case carries an engine name of 65,536.
  for (const auto& c : cases)
    EXPECT_EQ(code_of(manage(c.action, c.args)), c.code) << json::write_compact(json::Value(c.args)).substr(0, 120);
  // The unreadable text is left as it was, not replaced with an empty journal.
  EXPECT_EQ(stored_journal_text(), "not json");
}

TEST_F(TrackedOperationTest, ACalibrationKeepsWhatItAskedFor) {
  peer_->on("/api/v1/models/m1/calibration", answer(202, R"({"id":")" + admitted_id + "\"}"));
  // The profile's own backend is "auto" and differs from the requested one, which shows that the
  // entry records the request's. gpu_layers is there to be left out of the entry.
  const json::Object profile{{"revision", 3}, {"engine", "eng"}, {"backend", "auto"}, {"context", 8192}, {"gpu_layers", 999}};
  auto started = manage("calibrate", json::Object{{"model", "m1"}, {"backend", "vulkan"}, {"profile", profile}},
                        {{"use_admin", true}});
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(started->at("kind"), "calibration");
  EXPECT_EQ(started->at("target"), "m1");
  EXPECT_EQ(started->at("parameters"),
            (json::Value(json::Object{{"backend", "vulkan"}, {"engine", "eng"}, {"context", 8192}, {"revision", 3}})));
  // The server gets the whole profile, including the members the entry does not keep, in the order
  // they were given.
  EXPECT_EQ(peer_->requests_for("/api/v1/models/m1/calibration").at(0).body,
            json::write_compact(json::Value(json::Object{{"backend", "vulkan"}, {"profile", profile}})));
}

TEST_F(TrackedOperationTest, TrackTakesTheServersStatusAndAnswersItsOperation) {
  admit_installs();
  const std::string reference(install("offer-a")->at("reference").as_string());
  // listed is the text of the members that follow the id in the server's list; stored is the
  // status the journal should hold afterwards.
  struct Case {
    std::string listed;
    std::string stored;
  };
  // A status that is absent, null, differently spelled or not known is stored as "unknown", and
  // the entry can still be tracked. The last case goes from completed back to running: the entry
  // follows what the server says now. It also leaves "running" for the check after the failed
  // request.
  for (const auto& c : std::vector<Case>{{R"("status":"running")", "running"},
                                         {R"("status":"paused")", "unknown"},
                                         {R"("status":"Completed")", "unknown"},
                                         {R"("status":null)", "unknown"},
                                         {R"("kind":"install")", "unknown"},
                                         {R"("status":"completed","result":{"x":[1]})", "completed"},
                                         {R"("status":"running")", "running"}}) {
    const std::string operation = R"({"id":")" + admitted_id + "\"," + c.listed + "}";
    // Another operation with a different status stands first, so the entry must be found by its id
    // and not by its place.
    list_operations(R"({"data":[{"id":"other","status":"failed"},)" + operation + "]}");
    auto tracked = manage("track", nullptr, {{"reference", reference}});
    ASSERT_TRUE(tracked) << tracked.error().code;
    EXPECT_EQ(tracked->at("record").at("status"), json::Value(c.stored)) << c.listed;
    // The operation is passed on as the server sent it, even when its status was stored as
    // "unknown".
    EXPECT_EQ(tracked->at("operation"), json::parse_value(operation).value());
    EXPECT_EQ(journal().at(0).at("status"), json::Value(c.stored));
  }
  list_operations(R"({"data":[{"id":"other"}]})");
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", reference}})), "UNKNOWN_OPERATION");
  // Here data is an object and not a list; the id inside it does not count as a match.
  list_operations(R"({"data":{"id":")" + admitted_id + "\"}}");
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", reference}})), "UNKNOWN_OPERATION");
  peer_->on("/api/v1/operations", answer(500, R"({"error":{"code":"BROKEN"}})"));
  // The server's own code and HTTP status reach the caller, and the entry keeps the last status it
  // had.
  EXPECT_EQ(manage("track", nullptr, {{"reference", reference}}).error(), (ChatError{"BROKEN", 500}));
  EXPECT_EQ(journal().at(0).at("status"), "running");
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", "nope"}})), "UNKNOWN_OPERATION_REFERENCE");
  EXPECT_EQ(code_of(manage("track")), "INVALID_ACTION");
}

TEST_F(TrackedOperationTest, CancelSendsTheServerIdAndAnswersTheReplyAsItCame) {
  admit_installs();
  const std::string reference(install("offer-a")->at("reference").as_string());
  peer_->on("/api/v1/operations/" + admitted_id, answer(200, R"({"accepted":false,"why":1})"));
  auto cancelled = manage("cancel_operation", nullptr, {{"reference", reference}, {"use_admin", true}});
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  // The server declined the cancellation, yet the action succeeds and its reply is passed on
  // unread.
  EXPECT_EQ(*cancelled, json::parse_value(R"({"accepted":false,"why":1})").value());
  const auto sent = peer_->requests_for("/api/v1/operations/" + admitted_id).at(0);
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.body, "{}");
  // Cancelling does not touch the entry; its status changes when it is next tracked.
  EXPECT_EQ(journal().at(0).at("status"), "tracking");

  // Both entries carry the current connection's id, so the connection is found and the refusal is
  // about the operation id. The first has an uncertain admission, the second an id that is no
  // UUID, which means the journal itself is wrong.
  json::Object uncertain = journal_entry("admission_unknown", peer_->url());
  uncertain["connection_id"] = connection_id();
  json::Object broken = journal_entry("tracking", peer_->url());
  broken["connection_id"] = connection_id();
  broken["operation_id"] = "not-a-uuid";
  // Replaces the whole journal, so the entry installed above is gone from here on.
  store_journal_text(journal_of({uncertain, broken}));
  for (const std::string action : {"cancel_operation", "track"}) {
    EXPECT_EQ(code_of(manage(action, nullptr, {{"reference", uncertain.at("reference")}})), "OPERATION_ADMISSION_UNKNOWN");
    EXPECT_EQ(code_of(manage(action, nullptr, {{"reference", broken.at("reference")}})), "INVALID_OPERATION_JOURNAL");
  }
}

TEST_F(TrackedOperationTest, OnlyEndedOrUncertainEntriesMayBeForgotten) {
  struct Case {
    std::string status;
    std::string code;
  };
  // "unknown" and the misspelled "Completed" count as active, since the operation may still be
  // running. An uncertain admission may be forgotten, as nothing can track it without a server id.
  const std::vector<Case> cases{{"tracking", "OPERATION_STILL_ACTIVE"}, {"running", "OPERATION_STILL_ACTIVE"},
                                {"unknown", "OPERATION_STILL_ACTIVE"},  {"Completed", "OPERATION_STILL_ACTIVE"},
                                {"admission_unknown", "OK"},             {"rejected", "OK"},
                                {"completed", "OK"},                     {"failed", "OK"},
                                {"cancelled", "OK"}};
  std::vector<json::Object> entries;
  // The status doubles as the target, which keeps the entries distinct.
  for (const auto& c : cases) entries.push_back(journal_entry(c.status, "http://a", c.status));
  store_journal_text(journal_of(entries));
  std::vector<json::Object> kept;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string reference(entries[i].at("reference").as_string());
    // Every entry gets a client, so that each successful forget can be seen to release it.
    backend_->operation_clients.emplace(reference, backend_->current_client());
    auto forgotten = manage("forget_operation", nullptr, {{"reference", reference}});
    EXPECT_EQ(code_of(forgotten), cases[i].code) << cases[i].status;
    if (forgotten) {
      EXPECT_TRUE(forgotten->is_null());
      EXPECT_FALSE(backend_->operation_clients.contains(reference));
    } else {
      kept.push_back(entries[i]);
    }
  }
  // The four active entries are still there, in their order and with the same text.
  EXPECT_EQ(stored_journal_text(), journal_of(kept));
}

TEST_F(TrackedOperationTest, AfterARestartAnEntryOfAnUnsavedConnectionNeedsResuming) {
  admit_installs();
  const std::string ticket = test_other_origin();
  // Started through a tested connection that is never saved, so after a restart the settings hold
  // nothing that leads back to it.
  auto started = install("offer-a", {{"ticket", ticket}});
  ASSERT_TRUE(started) << started.error().code;
  const std::string reference(started->at("reference").as_string());
  list_operations(R"({"data":[{"id":")" + admitted_id + R"(","status":"running"}]})");
  // While the program runs, the client that started it follows it.
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", reference}})), "OK");

  // Reopening the backend stands for a restart: the journal is read back from the store, while the
  // clients and tickets held in memory are gone.
  close_backend();
  open_backend();
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", reference}})), "OPERATION_CONNECTION_REQUIRED");
  EXPECT_EQ(code_of(manage("cancel_operation", nullptr, {{"reference", reference}})), "OPERATION_CONNECTION_REQUIRED");
  // The current connection is another server: refused, nothing changes.
  const std::string before = stored_journal_text();
  EXPECT_EQ(code_of(manage("resume_operation", nullptr, {{"reference", reference}})), "OPERATION_CONNECTION_REQUIRED");
  EXPECT_EQ(stored_journal_text(), before);
  // A ticket that is not known is reported as an expired connection test, before the entry is
  // touched.
  EXPECT_EQ(code_of(manage("resume_operation", nullptr, {{"reference", reference}, {"ticket", "gone"}})),
            "CONNECTION_TEST_EXPIRED");

  // A second test of the same origin gives a new ticket and a connection with another id. The
  // origin matches the entry's, so resuming ties the entry to that connection and leaves its
  // status alone.
  const std::string again = test_other_origin();
  auto resumed = manage("resume_operation", nullptr, {{"reference", reference}, {"ticket", again}});
  ASSERT_TRUE(resumed) << resumed.error().code;
  EXPECT_EQ(resumed->at("status"), "running");
  EXPECT_NE(resumed->at("connection_id"), started->at("connection_id"));
  EXPECT_EQ(resumed->at("connection_id"), json::Value(backend_->tickets.at(again).client->connection.id));
  EXPECT_EQ(journal().at(0), *resumed);
  // Tracking works again without a ticket, through the connection the entry was tied to.
  auto tracked = manage("track", nullptr, {{"reference", reference}});
  ASSERT_TRUE(tracked) << tracked.error().code;
  EXPECT_EQ(tracked->at("record").at("status"), "running");
}

// Holds the scripted server's answer until the test lets it go.
struct Gate {
  // Guards both flags below, which the handler and the test thread share.
  std::mutex mutex;
  // One condition serves both directions: the handler announces its arrival with it and the test
  // its release. Each side waits on its own flag, so a wakeup meant for the other does no harm.
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(TrackedOperationTest, ChangesWaitForAStartButReadsDoNot) {
  // Shared with the handler, which the peer may still hold or be running when the test body has
  // ended.
  auto gate = std::make_shared<Gate>();
  peer_->on("/api/v1/installations", [gate](const ScriptedRequest&, ScriptedReply& reply) {
    {
      // The inner block gives up the mutex before the reply is written.
      std::unique_lock lock(gate->mutex);
      gate->arrived = true;
      gate->changed.notify_all();
      // The wait has a limit, so a test that never releases the gate cannot hold the scripted
      // server for good.
      gate->changed.wait_for(lock, 30s, [&] { return gate->released; });
    }
    const std::string body = R"({"id":")" + admitted_id + "\"}";
    reply.head(202, {}, body.size());
    reply.send(body);
  });
  peer_->on("/api/v1/models/m/profile", answer(200, R"({"applies_to":"new_jobs"})"));
  peer_->on("/api/v1/status", answer(200, "{}"));
  // Starts an action and returns its future without waiting, unlike manage(), so that two actions
  // can be under way at once.
  const auto request = [&](const std::string& action, json::Object args) {
    json::Object body{{"op", "management"}, {"action", action}, {"connection_id", connection_id()}, {"args", args}};
    return boost::asio::co_spawn(io_, run_application_op(backend_, json::Value(std::move(body))),
                                 boost::asio::use_future);
  };
  auto starting = request("install", {{"offer", "o"}, {"plan_token", "p"}});
  bool arrived = false;
  {
    std::unique_lock lock(gate->mutex);
    // Only when the install has reached the server is it certain that the save below comes second.
    arrived = gate->changed.wait_for(lock, 30s, [&] { return gate->arrived; });
  }
  auto saving = request("save_profile", {{"model", "m"}, {"profile", json::Object{{"revision", 1}}}});
  // Checked without stopping the test, because the gate must still be released and both futures
  // collected.
  EXPECT_TRUE(arrived);
  EXPECT_EQ(code_of(manage("status")), "OK") << "a read does not wait";
  EXPECT_EQ(code_of(manage("journal")), "OK") << "nor does the journal";
  // Still unfinished after 300 ms, and no request for the profile has reached the server: the save
  // is waiting on this side, behind the install.
  EXPECT_EQ(saving.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(requests_to("/api/v1/models/m/profile"), 0u);
  // From here the install gets its answer, and the waiting save goes out exactly once.
  gate->release();
  EXPECT_EQ(starting.get().value().at("status"), "tracking");
  EXPECT_EQ(code_of(saving.get()), "OK");
  EXPECT_EQ(requests_to("/api/v1/models/m/profile"), 1u);
}

}  // namespace
}  // namespace tavrin::chat::testing
