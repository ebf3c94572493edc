// The storage routes through the built server, and the storage tasks as the
// change and the recovery routes start them.
#include "ai-server/component_storage/component_storage_api.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/component_storage/storage_tasks.hpp"
#include "ai-server/component_storage/tests/storage_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::CurlResult;
using tavrin::testing::free_port;
using tavrin::testing::read_file;
using tavrin::testing::run_curl;
using tavrin::testing::run_server_command;
using tavrin::testing::ServerProcess;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// A body that is not a JSON object, or has no error member, gives an empty string, so a test that
// expects a code fails on a plain mismatch. An error member itself must be an object with a string
// code; that much is not checked here.
std::string error_code_of(const CurlResult& result) {
  auto parsed = json::parse_value(result.body);
  if (!parsed || !parsed->is_object() || !parsed->as_object().contains("error")) return "";
  return std::string(parsed->as_object().at("error").as_object().at("code").as_string());
}

// Starting the server is left to each test, so that components, layouts or journals can be put
// into the data folder first. The data folder lies one level below base, which leaves base free
// for sibling folders that serve as new storage roots. data is built from base and must stay
// declared after it.
class StorageRoutes : public ::testing::Test {
 protected:
  // Waiting for the ready line keeps the first request from racing the server's start. The
  // assertion inside returns from this helper only, so a test goes on after a failed start. On a
  // second call the new process is built before the old one is dropped, so a test that restarts
  // has to see the old process end first.
  void start(const tavrin::testing::ServerLaunch& launch = {}) {
    port = free_port();
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--data-dir", data.string(), "--port", std::to_string(port)}, launch);
    auto ready = server->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(ready && ready->starts_with("SERVER_READY")) << server->stderr_text();
  }

  CurlResult get() { return run_curl({url("/api/v1/component-storage")}); }
  // The body goes out byte for byte, without the newline stripping of curl's plain data option.
  // curl reads a body that begins with an at sign as a file name; the JSON bodies sent here begin
  // with a brace.
  CurlResult send(const std::string& method, const std::string& path, const std::string& body) {
    return run_curl({"-X", method, "-H", "content-type: application/json", "--data-binary", body, url(path)});
  }
  // The JSON writer escapes the path, so a root with a tab in it still makes a valid body.
  CurlResult preview(const std::string& root) {
    json::Object body;
    body["root"] = root;
    return send("POST", "/api/v1/component-storage/preview", json::write_compact(body));
  }
  // move is raw JSON text, and null leaves the member out, which is a different request from
  // sending false. With "false", a body ending in "plan_token":"t"} loses its last brace and then
  // ends in "plan_token":"t","move_existing":false}.
  CurlResult change(const std::string& root, std::uint64_t revision, const std::string& token, const char* move) {
    std::string body = json::write_compact(json::Object{{"root", root}, {"revision", revision}, {"plan_token", token}});
    if (move != nullptr) body = body.substr(0, body.size() - 1) + ",\"move_existing\":" + move + "}";
    return send("PUT", "/api/v1/component-storage", body);
  }
  // The state once no change runs any more.
  json::Object settled_state() {
    // 600 rounds with a pause of 50 ms give a change about 30 seconds, plus the time of the
    // requests. Polling works during a change because reads are still served then. A body that
    // does not parse only costs one more round.
    for (int i = 0; i < 600; ++i) {
      auto state = json::parse_value(get().body);
      if (state && !state->as_object().at("migrating").as_bool()) return state->as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the change never ended";
    return {};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  fs::path base = temp_folder("storage-routes");
  fs::path data = base / "data";
  unsigned short port = 0;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(StorageRoutes, AFreshDataFolderAnswersTheDefaultLayoutAndWritesNothing) {
  start();
  auto answer = get();
  EXPECT_EQ(answer.status, 200u);
  // The server answers with canonical paths, so the expected text needs one too in case the
  // temporary folder is reached through a link.
  const std::string root = fs::canonical(data).string();
  // Comparing the whole body also pins the order of the members and the compact form, so a new
  // member in the answer has to be added here.
  EXPECT_EQ(answer.body, R"({"revision":1,"root":")" + root + R"(","default_root":")" + root + R"(","data_root":")" +
                             root + R"(","locations":[],"migrating":false,"recovery_pending":false})");
  // Revision 1 is what an absent layout file stands for; reading the state must not store it.
  EXPECT_FALSE(fs::exists(data / layout_file_name));
}

TEST_F(StorageRoutes, PreviewRefusalsAndAPreviewThatLeavesTheFolderAsItWas) {
  const Offer model = make_offer("m1", "model", model_files);
  // Installed before the start, so that the later plan has exactly one component to count and to
  // move.
  install_component(data, model, model_files);
  start();
  const fs::path canonical_data = fs::canonical(data);
  struct Case {
    std::string body;
    unsigned status;
    // When empty, only the status is compared.
    std::string code;
  };
  // The first root is a slash and 4096 letters, 4097 bytes in all. The \n inside the raw string is
  // a JSON escape, so the server receives a real line break. An unknown member is refused with
  // 422, apart from the 400 for a bad location. The last three roots lie within the data folder:
  // the models folder's name in another case, the tls folder, and a folder inside an installed
  // component.
  const std::vector<Case> cases{
      {json::write_compact(json::Object{{"root", "/" + std::string(4096, 'a')}}), 400, "INVALID_COMPONENT_LOCATION"},
      {R"({"root":""})", 400, "INVALID_COMPONENT_LOCATION"},
      {R"({"root":"\n"})", 400, "INVALID_COMPONENT_LOCATION"},
      {R"({"root":"relative"})", 400, "INVALID_COMPONENT_LOCATION"},
      {R"({"root":"/x","other":1})", 422, ""},
      {json::write_compact(json::Object{{"root", (canonical_data / "MODELS").string()}}), 400,
       "INVALID_COMPONENT_LOCATION"},
      {json::write_compact(json::Object{{"root", (canonical_data / "tls").string()}}), 400, "INVALID_COMPONENT_LOCATION"},
      {json::write_compact(json::Object{{"root", (canonical_data / "models/m1/inner").string()}}), 400,
       "INVALID_COMPONENT_LOCATION"},
  };
  for (const auto& c : cases) {
    auto answer = send("POST", "/api/v1/component-storage/preview", c.body);
    // The first body is over 4000 bytes long, so failure messages show only its first 80.
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 80);
    if (!c.code.empty()) {
      EXPECT_EQ(error_code_of(answer), c.code) << c.body.substr(0, 80);
    }
  }

  // Both levels are missing, so the preview has to cope with a root whose parent does not exist
  // either.
  const fs::path wanted = base / "new/a";
  auto plan = preview(wanted.string());
  ASSERT_EQ(plan.status, 200u) << plan.body;
  auto parsed = json::parse_value(plan.body)->as_object();
  EXPECT_EQ(parsed.at("root").as_string(), (fs::canonical(base) / "new/a").string());
  EXPECT_EQ(parsed.at("components").as_uint64(), 1u);
  // The component lies under the data folder and not under the wanted root, so it counts as one
  // that would move.
  EXPECT_EQ(parsed.at("moving_components").as_uint64(), 1u);
  const std::string token(parsed.at("plan_token").as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A trailing slash is normalized away before the token is made, and the same plan gives the same
  // token again. A change relies on this, since it must bring back the token of an unchanged plan.
  auto again = json::parse_value(preview(wanted.string() + "/").body)->as_object();
  EXPECT_EQ(again.at("plan_token").as_string(), token);
  EXPECT_FALSE(fs::exists(base / "new")) << "what the preview made to prove the root went again";
  // A folder that was there stays as it was, empty.
  fs::create_directories(wanted);
  EXPECT_EQ(preview(wanted.string()).status, 200u);
  EXPECT_TRUE(fs::is_empty(wanted));
  // A tab is the control character that a root may hold, in contrast to the line break refused
  // above.
  const fs::path tabbed = base / "with\ttab";
  EXPECT_EQ(preview(tabbed.string()).status, 200u);
}

// A refusal about an entry names it and the folder it lies in: a stray file
// in an installed component's folder is not the chosen folder's fault, and
// a stray entry of the chosen folder is. Neither preview changes the chosen
// folder.
TEST_F(StorageRoutes, ARefusalNamesTheStrayEntryAndTheFolderItLiesIn) {
  const Offer model = make_offer("m1", "model", model_files);
  install_component(data, model, model_files);
  start();
  // The entry is compared as compact text, so an extra member or another order of path and folder
  // fails as well.
  const auto entry_of = [](const CurlResult& answer) {
    return json::write_compact(json::parse_value(answer.body)->at("error").at("entry"));
  };
  const fs::path component = fs::canonical(data / "models/m1");
  // The stray file lies one level down, yet the folder in the answer has to be the component's own
  // and not sub.
  write_file(component / "sub/run.log", "x");
  const fs::path chosen = base / "chosen";
  fs::create_directories(chosen);
  auto unmanaged = preview(chosen.string());
  EXPECT_EQ(unmanaged.status, 409u);
  EXPECT_EQ(error_code_of(unmanaged), "COMPONENT_UNMANAGED_FILES");
  EXPECT_EQ(entry_of(unmanaged), json::write_compact(json::Object{{"path", (component / "sub/run.log").string()},
                                                                    {"folder", component.string()}}));
  EXPECT_TRUE(fs::is_empty(chosen));

  // Without this the chosen folder's conflict could not be told from the component's stray file,
  // as both would be present.
  fs::remove(component / "sub/run.log");
  write_file(chosen / "models/readme", "");
  auto conflict = preview(chosen.string());
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(error_code_of(conflict), "COMPONENT_STORAGE_CONFLICT");
  // The stray entry lies in the models folder, so that is the folder to be named, not the chosen
  // root above it.
  const fs::path models = fs::canonical(chosen / "models");
  EXPECT_EQ(entry_of(conflict),
            json::write_compact(json::Object{{"path", (models / "readme").string()}, {"folder", models.string()}}));
  // A usable root gets models, engines and downloads; a count of one shows that the refused
  // preview left none of its own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()), 1) << "only the models folder";

  // A file given as the folder, or in the way of one, is named as such, not as a bad location.
  write_file(base / "notes.txt", "x");
  const fs::path folder = fs::canonical(base);
  // The second path runs through the file. Both must name notes.txt, the entry that is in the way,
  // and the folder that holds it.
  for (const fs::path& given : {base / "notes.txt", base / "notes.txt/models"}) {
    auto file = preview(given.string());
    EXPECT_EQ(file.status, 400u) << given;
    EXPECT_EQ(error_code_of(file), "COMPONENT_STORAGE_NOT_FOLDER") << given;
    EXPECT_EQ(entry_of(file), json::write_compact(json::Object{{"path", (folder / "notes.txt").string()}, {"folder", folder.string()}}));
  }

  // Other refusals name no entry.
  EXPECT_FALSE(json::parse_value(preview("relative").body)->at("error").as_object().contains("entry"));
}

TEST_F(StorageRoutes, ChangesCheckTheTokenThenTheChoiceThenPinOrMove) {
  const Offer model = make_offer("m1", "model", model_files);
  install_component(data, model, model_files);
  start();
  const fs::path first = base / "first";
  auto plan = json::parse_value(preview(first.string()).body)->as_object();
  const std::string token(plan.at("plan_token").as_string());

  // This request has two faults, a token that fits no plan and no choice about moving. The code in
  // the answer therefore tells which check runs first.
  auto stale = change(first.string(), 1, std::string(64, '0'), nullptr);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(error_code_of(stale), "COMPONENT_STORAGE_CHANGED") << "the plan is checked before the choice";
  // The token is right but revision 5 is not the current one, which is 1; that too reads as a
  // changed storage.
  auto other_revision = change(first.string(), 5, token, "false");
  EXPECT_EQ(error_code_of(other_revision), "COMPONENT_STORAGE_CHANGED");
  // With token and revision right, the missing choice is the one fault left.
  auto no_choice = change(first.string(), 1, token, nullptr);
  EXPECT_EQ(no_choice.status, 400u);
  EXPECT_EQ(error_code_of(no_choice), "COMPONENT_STORAGE_CHOICE_REQUIRED");

  // The refusals above used nothing up: the same token and revision are still accepted. With false
  // the component stays where it is, and the new layout records its old folder as a location.
  auto pinned = change(first.string(), 1, token, "false");
  ASSERT_EQ(pinned.status, 202u) << pinned.body;
  auto state = settled_state();
  // The change makes the new root and its folders, for the service alone.
  for (const fs::path& folder : {first, first / "models", first / "engines", first / "downloads"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    // The mask drops the file type bits and leaves the permissions, here full access for the owner
    // and none for others.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  for (const auto& entry : fs::directory_iterator(first))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin-write-"));
  EXPECT_EQ(state.at("revision").as_uint64(), 2u);
  EXPECT_EQ(state.at("root").as_string(), fs::canonical(first).string());
  // The new root would otherwise be taken as the component's place, so the layout needs this entry
  // to keep finding it in the data folder.
  EXPECT_EQ(state.at("locations").as_array().at(0).as_object().at("directory").as_string(),
            (fs::canonical(data) / "models/m1").string());
  EXPECT_TRUE(fs::exists(data / "models/m1/weights.gguf")) << "nothing moved";

  // Now move it, to another file system when there is one.
  fs::path second = base / "second";
  // A rename cannot cross file systems, so a target there makes the move copy the files. The
  // random part of the name keeps parallel runs from sharing a folder.
  if (::access("/dev/shm", W_OK) == 0) second = fs::path("/dev/shm") / ("tavrin-routes-" + random_token().substr(0, 8));
  auto move_plan = json::parse_value(preview(second.string()).body)->as_object();
  // The first change raised the revision from 1 to 2, so this one must name 2.
  auto moved = change(second.string(), 2, std::string(move_plan.at("plan_token").as_string()), "true");
  ASSERT_EQ(moved.status, 202u) << moved.body;
  state = settled_state();
  EXPECT_EQ(state.at("revision").as_uint64(), 3u);
  EXPECT_EQ(state.at("recovery_pending").as_bool(), false);
  EXPECT_EQ(read_file(second / "models/m1/weights.gguf"), model_files.at("weights.gguf"));
  // The marker may be there while a move is under way but must not stay in the published
  // component.
  EXPECT_FALSE(fs::exists(second / "models/m1" / owner_marker_name));
  // The source is the data folder and not first, because the earlier change only pinned the
  // component there.
  EXPECT_FALSE(fs::exists(data / "models/m1"));
  // This folder can lie outside base, so the test removes it itself.
  fs::remove_all(second);
}

// A move of a large file lasts long enough to be seen: while it runs, a
// mutating management call is refused before its handler, a read is served.
TEST_F(StorageRoutes, MutatingCallsAreRefusedWhileAMoveRuns) {
  // 256u << 20 is 268435456 bytes, enough for two requests to fall within the move.
  const FileSet large{{"weights.gguf", std::string(256u << 20, 'w')}};
  install_component(data, make_offer("m1", "model", large), large);
  start();
  const fs::path next = base / "next";
  auto plan = json::parse_value(preview(next.string()).body)->as_object();
  auto moving = change(next.string(), 1, std::string(plan.at("plan_token").as_string()), "true");
  ASSERT_EQ(moving.status, 202u) << moving.body;

  // The order matters. The preview is sent before the state is read, so if the state still says
  // migrating, the move was also running when the preview was refused.
  auto refused = preview((base / "other").string());
  auto during = json::parse_value(get().body);
  ASSERT_TRUE(during);
  // Asserted before the status, so that a move that was too quick is reported as that and not as a
  // missing refusal.
  ASSERT_TRUE(during->as_object().at("migrating").as_bool()) << "the move ended before it could be observed";
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(error_code_of(refused), "COMPONENT_STORAGE_BUSY");

  auto state = settled_state();
  EXPECT_EQ(state.at("revision").as_uint64(), 2u);
  EXPECT_EQ(fs::file_size(next / "models/m1/weights.gguf"), large.at("weights.gguf").size());
}

TEST_F(StorageRoutes, AJournalThatIsNotJsonIsReportedAndKept) {
  // The server has not run yet, so the folder it would make has to be there for the journal.
  fs::create_directories(data);
  write_file(data / journal_file_name, "not json");
  start();
  auto state = json::parse_value(get().body)->as_object();
  EXPECT_TRUE(state.at("recovery_pending").as_bool());
  // The process must have ended before its error output is searched; until then the text may be
  // incomplete.
  server->signal(SIGTERM);
  server->wait();
  EXPECT_NE(server->stderr_text().find("COMPONENT_MIGRATION_RECOVERY_REQUIRED"), std::string::npos);
  // The bytes are unchanged, so nothing that could help a repair by hand is lost.
  EXPECT_EQ(read_file(data / journal_file_name), "not json");
}

// A move that a crash cut after its commit is finished by the next start,
// and its operation reads so; one cut before the commit is undone and reads
// failed, not done.
TEST_F(StorageRoutes, AMoveCutByACrashReadsWhatTheStartsRecoveryDid) {
  // cut_after names the step after which the server kills itself, and switched tells whether the
  // new layout was already saved by then. That save decides the direction of the recovery: forward
  // after layout-saved, back after published.
  struct Case {
    const char* cut_after;
    bool switched;
  };
  for (const Case& c : {Case{"layout-saved", true}, Case{"published", false}}) {
    SCOPED_TRACE(c.cut_after);
    // start() reads the member, so assigning it gives each round a data folder of its own.
    data = base / c.cut_after / "data";
    const fs::path next = base / c.cut_after / "next";
    install_component(data, make_offer("m1", "model", model_files), model_files);
    start(tavrin::testing::test_server_launch({std::string("TAVRIN_TEST_KILL_AFTER_STEP=") + c.cut_after}));
    auto plan = json::parse_value(preview(next.string()).body)->as_object();
    auto accepted = change(next.string(), 1, std::string(plan.at("plan_token").as_string()), "true");
    ASSERT_EQ(accepted.status, 202u) << accepted.body;
    // The id is kept from the first process to find the same operation in the list of the second
    // one.
    const std::string id(json::parse_value(accepted.body)->as_object().at("id").as_string());
    // 128 + SIGKILL is 137. An orderly exit would give another number, so this proves that the cut
    // took place.
    EXPECT_EQ(server->wait(std::chrono::seconds(60)), 128 + SIGKILL);

    // This start has no kill step set, so the recovery can run to its end.
    start();
    const auto listed = json::parse_value(run_curl({url("/api/v1/operations")}).body);
    ASSERT_TRUE(listed && listed->is_object());
    json::Object operation;
    // The list may hold other operations, so the one of this move is picked by its id.
    for (const auto& entry : listed->at("data").as_array())
      if (entry.at("id").as_string() == id) operation = entry.as_object();
    ASSERT_FALSE(operation.empty()) << json::write_compact(*listed);
    auto storage = settled_state();
    EXPECT_EQ(storage.at("recovery_pending").as_bool(), false);
    if (c.switched) {
      EXPECT_EQ(storage.at("root").as_string(), fs::canonical(next).string());
      EXPECT_EQ(operation.at("status"), "completed");
      EXPECT_EQ(operation.at("phase"), "completed");
      EXPECT_TRUE(operation.at("error").is_null());
      // A finished move has to read as fully counted, even though the process that did the
      // counting was killed.
      EXPECT_EQ(operation.at("bytes"), operation.at("total"));
      // The recovered member marks a result that was written by the start's recovery and not by
      // the change itself.
      EXPECT_EQ(json::write_compact(operation.at("result")),
                R"({"changed":true,"moved":true,"cleanup_pending":false,"recovered":true})");
      EXPECT_EQ(read_file(next / "models/m1/weights.gguf"), model_files.at("weights.gguf"));
      EXPECT_FALSE(fs::exists(data / "models/m1"));
    } else {
      EXPECT_EQ(storage.at("root").as_string(), fs::canonical(data).string());
      EXPECT_EQ(operation.at("status"), "failed");
      EXPECT_EQ(operation.at("error"), "SERVER_RESTARTED");
      // Undoing must leave the source complete, since the layout still points to it.
      EXPECT_EQ(read_file(data / "models/m1/weights.gguf"), model_files.at("weights.gguf"));
    }
    // Ended here, so that no server is running when the next round starts its own.
    server->signal(SIGTERM);
    server->wait();
  }
}

// Each layout is written before the server runs for the first time. The process has to end by
// itself with status 1 and name the code in its error output, instead of falling back to a default
// layout.
TEST(StorageStartUp, ABadLayoutEndsTheStartUp) {
  struct Case {
    std::string name;
    std::function<std::string(const fs::path&)> layout;
    std::string code;
  };
  const std::vector<Case> cases{
      {"revision 0", [](const fs::path& d) { return R"({"revision":0,"root":")" + d.string() + R"(","locations":{}})"; },
       "COMPONENT_STORAGE_CORRUPT"},
      {"trailing text",
       [](const fs::path& d) { return R"({"revision":1,"root":")" + d.string() + R"(","locations":{}} x)"; },
       "COMPONENT_STORAGE_CORRUPT"},
      {"key in another case",
       [](const fs::path& d) {
         // The closing text ends the path's quote, the locations object and the whole layout, in
         // that order.
         return R"({"revision":1,"root":")" + d.string() + R"(","locations":{"Models/x":")" + d.string() + "\"}}";
       },
       "INVALID_COMPONENT_LOCATION"},
      {"missing location folder",
       [](const fs::path& d) {
         return R"({"revision":1,"root":")" + d.string() + R"(","locations":{"models/x":")" + d.string() + "/gone\"}}";
       },
       "STORAGE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    const fs::path data = temp_folder("storage-startup");
    write_file(data / layout_file_name, c.layout(fs::canonical(data)));
    auto run = run_server_command({"--data-dir", data.string(), "--port", std::to_string(free_port())});
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_NE(run.err.find(c.code), std::string::npos) << c.name << ": " << run.err;
  }
}

// ------------------------------------------------------------ the tasks

class StorageTasks : public ::testing::Test {
 protected:
  // The tasks run inside the test process, without a server. The data directory has to be prepared
  // first, because loading the state takes the paths that this yields. The state is optional as it
  // exists only once loading has worked.
  void SetUp() override {
    auto paths = prepare_data_directory(data);
    ASSERT_TRUE(paths) << paths.error().code;
    auto loaded = load_app_state(*paths);
    ASSERT_TRUE(loaded) << loaded.error().code;
    state.emplace(std::move(*loaded));
  }

  // Runs one task to its end, as the handler leaves it: migrating set.
  Operation run(std::function<boost::asio::awaitable<void>(std::string)> task, std::string_view target) {
    {
      // Stands in for the handler, which sets the flag before it starts the task; the task itself
      // has to clear it.
      std::lock_guard lock(state->shared->mutex);
      state->shared->value.storage_busy = true;
    }
    auto id = start_operation(*state, "storage", target, 0);
    EXPECT_TRUE(id);
    boost::asio::io_context context;
    // A detached coroutine's exception goes nowhere, so the outcome is read from the operation's
    // record and not from the task.
    boost::asio::co_spawn(context, task(*id), boost::asio::detached);
    // Returns when the coroutine has no work left, so the checks below need neither polling nor a
    // timeout.
    context.run();
    EXPECT_TRUE(job_worker_woken()) << "jobs held back by the change may start";
    std::lock_guard lock(state->shared->mutex);
    EXPECT_FALSE(state->shared->value.storage_busy) << "cleared before the outcome is recorded";
    // The record is copied out while the lock is still held.
    return state->shared->value.operations.at(*id);
  }

  // A wait of zero seconds does not wait for a future wake-up; it only tells whether one was
  // already given. The context has run to its end before get(), so that call cannot block.
  bool job_worker_woken() {
    boost::asio::io_context context;
    auto woken = boost::asio::co_spawn(context, state->job_wake->wait_for(std::chrono::seconds(0)),
                                       boost::asio::use_future);
    context.run();
    return woken.get();
  }

  fs::path data = temp_folder("storage-tasks") / "data";
  std::optional<AppState> state;
};

TEST_F(StorageTasks, AChangeWithNothingInstalledSwitchesTheLayout) {
  const fs::path root = data.parent_path() / "next";
  auto resolved = resolve_storage_root(*state->paths, root.string());
  ASSERT_TRUE(resolved);
  // No components are passed, so the plan covers the switch of the root alone.
  auto plan = plan_storage_change(*state->paths, *resolved, {});
  ASSERT_TRUE(plan);
  const std::string token(plan->at("plan_token").as_string());
  auto operation = run(
      [&](std::string id) {
        // The values after the token are the expected revision, the choice not to move, and the
        // operation that receives the outcome.
        return storage_task(StorageChange{root.string(), token, 1, false, id}, *state);
      },
      "components");
  EXPECT_EQ(operation.status, "completed") << operation.error.value_or("");
  EXPECT_EQ(json::write_compact(operation.result), R"({"changed":true,"moved":false})");
  EXPECT_EQ(state->paths->storage_copy().revision, 2u);
}

TEST_F(StorageTasks, AStaleTokenFailsTheChange) {
  auto operation = run(
      [&](std::string id) {
        // 64 letters f have the form of a token but belong to no plan here, so it is the
        // comparison that fails and not a check of the form.
        return storage_task(StorageChange{(data.parent_path() / "x").string(), std::string(64, 'f'), 1, true, id},
                            *state);
      },
      "components");
  EXPECT_EQ(operation.status, "failed");
  EXPECT_EQ(operation.error, "COMPONENT_STORAGE_CHANGED");
}

// A tmpfs far smaller than the component: the move is refused before its
// journal is written, and nothing moves.
TEST(StorageSpace, AMoveThatCannotFitWritesNoJournal) {
  const fs::path base = temp_folder("storage-space");
  const fs::path small = base / "small";
  // The mount needs an existing folder, and it usually needs root rights; without them the test is
  // skipped.
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // Unmounts on each way out, also when an assertion returns early. The lazy unmount works even if
  // something still has the file system open.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  const fs::path data = base / "data";
  // 1 << 20 is 1048576 bytes, sixteen times the 64k of the tmpfs.
  const FileSet big{{"weights.gguf", std::string(1 << 20, 'w')}};
  const Offer model = make_offer("m1", "model", big);
  install_component(data, model, big);
  auto paths = prepare_data_directory(data);
  ASSERT_TRUE(paths) << paths.error().code;
  auto loaded = load_app_state(*paths);
  ASSERT_TRUE(loaded) << loaded.error().code;
  AppState state = std::move(*loaded);

  const fs::path root = small / "components";
  auto resolved = resolve_storage_root(*state.paths, root.string());
  ASSERT_TRUE(resolved) << resolved.error().code;
  // The plan is granted although the component cannot fit; the refusal for lack of space comes
  // from the task.
  auto plan = plan_storage_change(*state.paths, *resolved, {model});
  ASSERT_TRUE(plan) << plan.error().code;
  const std::string token(plan->at("plan_token").as_string());
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.storage_busy = true;
  }
  auto id = start_operation(state, "storage", "components", 0);
  ASSERT_TRUE(id);
  boost::asio::io_context context;
  boost::asio::co_spawn(context, storage_task(StorageChange{root.string(), token, 1, true, *id}, state),
                        boost::asio::detached);
  context.run();

  std::lock_guard lock(state.shared->mutex);
  const Operation& operation = state.shared->value.operations.at(*id);
  EXPECT_EQ(operation.status, "failed");
  EXPECT_EQ(operation.error, "COMPONENT_STORAGE_SPACE_REQUIRED");
  // A journal left behind would make the next start look for a move to recover, although none had
  // begun.
  EXPECT_FALSE(fs::exists(data / journal_file_name));
  EXPECT_EQ(state.paths->storage_copy().revision, 1u);
  EXPECT_EQ(read_file(data / "models/m1/weights.gguf"), big.at("weights.gguf"));
  EXPECT_FALSE(fs::exists(root / "models/m1"));
}

// With no journal there is nothing to finish or undo, and that counts as success: the operation
// completes and still reads recovered.
TEST_F(StorageTasks, ARecoveryWithoutAJournalRecoversNothing) {
  auto operation = run([&](std::string id) { return storage_recovery_task(id, *state); }, "recovery");
  EXPECT_EQ(operation.status, "completed");
  EXPECT_EQ(json::write_compact(operation.result), R"({"recovered":true})");
}

}  // namespace
}  // namespace tavrin::server
