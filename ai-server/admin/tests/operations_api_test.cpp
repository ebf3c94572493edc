/*
 * Checks how operations are listed and cancelled over HTTP, and who may cancel which kind. Tests
 * put records straight into the shared registry under its mutex, send requests through the
 * fixture's routes, then compare the answer with the record in memory and, in one test, with the
 * saved operations.json. Tests of refusals set a password first, because the expected 401 and 403
 * answers are those given under one. An update is the exception among the kinds: its cancel is
 * answered by the updater's state and not by the record.
 */
#include "ai-server/admin/operations_api.hpp"

#include <gtest/gtest.h>

#include "ai-core/json/record.hpp"
#include "ai-server/admin/tests/admin_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
namespace fs = std::filesystem;

class OperationsApi : public AdminRoutes {
 protected:
  // One operation of every kind; ids out of creation order.
  void register_every_kind() {
    std::lock_guard lock(state.shared->mutex);
    auto& registry = state.shared->value.operations;
    const std::pair<const char*, const char*> kinds[] = {
        {"e0000000-0000-4000-8000-000000000000", "install"},  {"a0000000-0000-4000-8000-000000000000", "storage"},
        {"c0000000-0000-4000-8000-000000000000", "calibration"}, {"b0000000-0000-4000-8000-000000000000", "update"},
        {"d0000000-0000-4000-8000-000000000000", "tls"},       {"f0000000-0000-4000-8000-000000000000", "firewall"},
    };
    // Counts down while the ids jump about: e gets 100, a 99, c 98, b 97, d 96 and f 95. Neither
    // oldest first nor newest first matches the order by id, so a list sorted by time would fail
    // the listing test.
    std::uint64_t created = 100;
    for (const auto& [id, kind] : kinds) {
      Operation operation;
      operation.id = id;
      operation.kind = kind;
      operation.target = "t";
      // Only the install has ended; the other five are still running, and the phase below agrees
      // with the status.
      operation.status = std::string(kind) == "install" ? "completed" : "running";
      operation.phase = operation.status == "completed" ? "completed" : "preparing";
      operation.created_at = created--;
      registry.emplace(id, std::move(operation));
    }
  }
  HttpResponse cancel(const std::string& id, Auth auth = administrator()) {
    return send("DELETE", "/api/v1/operations/" + id, "", std::move(auth));
  }
  // Refers to the live record, so it shows what a request has just changed; at() throws for an id
  // that was not registered.
  const Operation& registered(const std::string& id) { return state.shared->value.operations.at(id); }

  static constexpr const char* install_id = "e0000000-0000-4000-8000-000000000000";
  static constexpr const char* update_id = "b0000000-0000-4000-8000-000000000000";
};

TEST_F(OperationsApi, ListsEveryOperationById) {
  // An empty registry gives an empty array, not null or an error.
  EXPECT_EQ(send("GET", "/api/v1/operations", "", anonymous()).body, R"({"data":[]})");
  register_every_kind();
  const json::Value listed = body_of(send("GET", "/api/v1/operations", "", anonymous()));
  std::vector<std::string> ids;
  for (const auto& entry : listed.at("data").as_array()) ids.emplace_back(entry.at("id").as_string());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted also accepts an empty or shortened list, so the count is needed beside it.
  EXPECT_EQ(ids.size(), 6u);
  // Sorted, the ids run a, b, c, d, e, f, so index 4 is the install, created at 100. The whole
  // text is compared: unset members must appear as null, and in this order.
  EXPECT_EQ(json::write_compact(listed.at("data").as_array().at(4)),
            R"({"id":"e0000000-0000-4000-8000-000000000000","kind":"install","target":"t","status":"completed",)"
            R"("phase":"completed","bytes":0,"total":0,"error":null,"created_at":100,"cancelled":false,"result":null,)"
            R"("retry":null,"resumed_at":null})");
}

// A download tried again says so; the plan an installation keeps for the next start is not shown.
TEST_F(OperationsApi, ARetriedInstallationShowsItsAttemptAndNotItsPlan) {
  {
    // The inner block releases the mutex before the request below is sent.
    std::lock_guard lock(state.shared->mutex);
    Operation operation;
    operation.id = install_id;
    operation.kind = "install";
    operation.status = "running";
    operation.phase = "downloading";
    // Each value differs from the others, so two members swapped in the JSON would show.
    operation.retry = OperationRetry{3, 5, "DOWNLOAD_FAILED", 503, 1'700'000'040};
    operation.resumed_at = 1'700'000'000;
    // The plan is filled in, so its absence from the answer means that it was left out, not that
    // there was none.
    operation.plan = KeptInstallationPlan{json::Value(json::Array{json::Value("offer")}), 1, 20};
    state.shared->value.operations.emplace(install_id, std::move(operation));
  }
  const json::Value listed = body_of(send("GET", "/api/v1/operations", "", anonymous()));
  const json::Value& shown = listed.at("data").as_array().at(0);
  EXPECT_EQ(json::write_compact(shown.at("retry")),
            R"({"attempt":3,"attempts":5,"reason":"DOWNLOAD_FAILED","http_status":503,"next_attempt_at":1700000040})");
  EXPECT_EQ(shown.at("resumed_at"), 1'700'000'000);
  // A null pointer means no such member; a plan written as JSON null would fail here.
  EXPECT_EQ(shown.as_object().if_contains("plan"), nullptr);
}

TEST_F(OperationsApi, CancellingSetsTheFlagAndKeepsTheStatus) {
  register_every_kind();
  // The second round finds the flag already set and must get the same answer: cancelling twice is
  // no error, nor is cancelling an operation that has completed.
  for (int round = 0; round < 2; ++round) {
    const HttpResponse answer = cancel(install_id);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"accepted":true})");
  }
  EXPECT_TRUE(registered(install_id).cancelled);
  EXPECT_EQ(registered(install_id).status, "completed");
  // Read back from disk, since the flag in memory alone would not prove that the cancel was saved.
  const auto saved = json::read_json<OperationRegistry>(read_file(dir / "operations.json")).value();
  EXPECT_TRUE(saved.at(install_id).cancelled);
  EXPECT_EQ(saved.at(install_id).status, "completed");
}

// The scope follows the kind, so an unknown id has none of its own: it is
// told only to a caller who may cancel some kind of operation.
TEST_F(OperationsApi, AnUnknownIdIsToldOnlyToACallerWhoMayCancel) {
  set_password();
  register_every_kind();
  struct Case {
    const char* who;
    Auth auth;
    int status;
    const char* code;
  } cases[] = {
      {"anonymous", anonymous(), 401, "ACCESS_DENIED"},
      {"read", key_with({"read"}), 403, "ACCESS_DENIED"},
      {"inference", key_with({"inference"}), 403, "ACCESS_DENIED"},
      {"download", key_with({"download"}), 400, "UNKNOWN_OPERATION"},
      {"configure", key_with({"configure"}), 400, "UNKNOWN_OPERATION"},
      {"administrator", administrator(), 400, "UNKNOWN_OPERATION"},
  };
  for (const auto& c : cases) {
    // The second id is the install's with a capital E: ids are matched by exact case, so it is as
    // unknown as the others.
    for (const std::string id : {"nope", "E0000000-0000-4000-8000-000000000000", "%20"}) {
      // The Auth is copied for each call, so one key serves all three ids.
      const HttpResponse answer = cancel(id, c.auth);
      EXPECT_EQ(answer.status, c.status) << c.who << " " << id;
      EXPECT_EQ(error_code(answer), c.code) << c.who << " " << id;
    }
  }
}

TEST_F(OperationsApi, TheKindChoosesTheScope) {
  set_password();
  register_every_kind();
  struct Case {
    const char* id;
    const char* scope;  // the one scope word besides admin that passes
  };
  const Case cases[] = {
      {"e0000000-0000-4000-8000-000000000000", "download"},   // install
      {"a0000000-0000-4000-8000-000000000000", "configure"},  // storage
      {"c0000000-0000-4000-8000-000000000000", "configure"},  // calibration
      {"d0000000-0000-4000-8000-000000000000", ""},           // tls
      {"f0000000-0000-4000-8000-000000000000", ""},           // firewall
      {"b0000000-0000-4000-8000-000000000000", ""},           // update
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cancel(c.id, anonymous()).status, 401) << c.id;
    for (const char* scope : {"inference", "read", "download", "configure"}) {
      const HttpResponse answer = cancel(c.id, key_with({scope}));
      // Compared as text, not as pointers. An empty scope equals none of the four words, so tls,
      // firewall and update expect 403 from each of them.
      if (std::string_view(scope) == c.scope) {
        EXPECT_EQ(answer.status, 200) << c.id << " " << scope;
      } else {
        EXPECT_EQ(answer.status, 403) << c.id << " " << scope;
        EXPECT_EQ(error_code(answer), "ACCESS_DENIED");
      }
    }
    // Only the refusal is ruled out, because an admitted caller need not get 200: the update
    // answers 503 here.
    EXPECT_NE(cancel(c.id, key_with({"admin"})).status, 403) << c.id;
  }
}

TEST_F(OperationsApi, AnUpdateGoesToTheUpdaterAndLeavesTheRecordAlone) {
  register_every_kind();
  const HttpResponse answer = cancel(update_id);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(error_code(answer), "UPDATER_NOT_INSTALLED");
  // Unlike the install's, an update's flag is not set when the request fails.
  EXPECT_FALSE(registered(update_id).cancelled);
}

TEST_F(OperationsApi, AFailedSaveIsAnsweredAndTheFlagStays) {
  register_every_kind();
  // A directory that is not empty stands where the file belongs, so it can be neither opened for
  // writing nor replaced by a file renamed over it.
  fs::create_directories(dir / "operations.json" / "blocker");
  const HttpResponse answer = cancel(install_id);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(error_code(answer), "STORAGE_UNAVAILABLE");
  // The flag is not taken back when the save fails: the caller sees 500, yet the operation in
  // memory stays cancelled.
  EXPECT_TRUE(registered(install_id).cancelled);
}

}  // namespace
}  // namespace tavrin::testing
