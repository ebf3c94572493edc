// scripts/add-model.sh as the README has a user run it: the built server, the
// stand-in engine as the llama-server build and a small file with GGUF's
// header as the model. What it lays out is served after a restart; what it
// refuses it says in a sentence and leaves the data directory as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/tokens.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tests/small_disk.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

const std::string gguf_header("GGUF\x03\x00\x00\x00\x00\x00\x00\x00", 12);

// Every entry of the folder and below it, with its type, mode, owner, size
// and digest: what a refusal must leave as it found it.
std::string listing(const fs::path& folder) {
  std::vector<std::string> lines;
  auto describe = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    std::string line = fs::relative(path, folder).string() + " " + std::to_string(info.st_mode) + " " +
                       std::to_string(info.st_uid) + " " + std::to_string(info.st_size);
    if (S_ISREG(info.st_mode)) line += " " + sha256_hex(read_file(path));
    lines.push_back(std::move(line));
  };
  describe(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) describe(entry.path());
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Waits for the readiness line of a server started on the data directory.
void expect_ready(ServerProcess& server) {
  const auto ready = server.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(ready && ready->starts_with("SERVER_READY")) << server.stderr_text();
}

class AddModel : public ::testing::Test {
 public:
  // A data directory as the first start of the server leaves it, and the
  // user's files: a llama-server build, a GGUF file and a text file.
  static void SetUpTestSuite() {
    prepared = new fs::path(temp_folder("add-model-prepared"));
    ServerProcess server({"--data-dir", prepared->string(), "--port", std::to_string(free_port())});
    expect_ready(server);
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(), 0) << server.stderr_text();
  }
  static void TearDownTestSuite() {
    delete prepared;
    prepared = nullptr;
  }

  void SetUp() override {
    fs::copy(*prepared, data, fs::copy_options::recursive);
    fs::copy_file(TAVRIN_STANDIN_ENGINE, engine);
    fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    write_file(model, gguf_header + "tiny stand-in weights");
    write_file(text, "notes, not weights\n");
  }

  // The script with the built server, as a user runs it from the checkout.
  RunResult add(std::vector<std::string> args, ServerLaunch launch = {}) const {
    args.insert(args.begin(), (test_paths::source_root() / "scripts" / "add-model.sh").string());
    launch.binary = "/bin/bash";
    launch.environment.push_back(std::string("TAVRIN_AI_SERVER=") + TAVRIN_SERVER_BINARY);
    return run_server_command(args, std::chrono::seconds(120), launch);
  }
  RunResult add_tiny(const fs::path& into, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"--data-dir", into.string(), "--engine", engine.string(), "--model", model.string()};
    args.insert(args.end(), more.begin(), more.end());
    return add(args);
  }

  static fs::path* prepared;
  const fs::path user = temp_folder("add-model-user");
  const fs::path data = user / "data";
  const fs::path engine = user / "llama-server";
  const fs::path model = user / "tiny.gguf";
  const fs::path text = user / "notes.txt";
};

fs::path* AddModel::prepared = nullptr;

TEST_F(AddModel, TheReadmeStepsServeTheModel) {
  const unsigned short port = free_port();
  const std::vector<std::string> serve{"--data-dir", data.string(), "--port", std::to_string(port)};
  std::optional<ServerProcess> server(std::in_place, serve);
  expect_ready(*server);

  // Laid out beside the running server, which reads its models when it starts.
  const RunResult added = add_tiny(data);
  ASSERT_EQ(added.exit_status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("The model \"tiny\" is laid out in " + data.string() + ", on the new engine llama-server-"),
            std::string::npos)
      << added.out;
  EXPECT_NE(added.out.find("A server runs on this data directory and reads its models when it starts: stop it"),
            std::string::npos)
      << added.out;
  EXPECT_EQ(run_curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/models"}).body.find("\"tiny\""), std::string::npos);

  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->stderr_text();
  server.emplace(serve);
  expect_ready(*server);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const CurlResult models = run_curl({base + "/v1/models"});
  EXPECT_EQ(models.status, 200u);
  EXPECT_NE(models.body.find(R"({"id":"tiny","object":"model")"), std::string::npos) << models.body;
  const CurlResult chat = run_curl({base + "/v1/chat/completions", "-H", "Content-Type: application/json", "-d",
                                    R"({"model":"tiny","messages":[{"role":"user","content":"Hello"}]})"});
  EXPECT_EQ(chat.status, 200u) << chat.body;
  EXPECT_NE(chat.body.find("Hello from the stand-in engine."), std::string::npos) << chat.body;

  // A second model from the same executable runs on the engine already there.
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->stderr_text();
  const RunResult second = add_tiny(data, {"--id", "tiny-again", "--name", "Tiny again", "--context", "4096"});
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("already installed from the same executable"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("The server serves it from its next start."), std::string::npos) << second.out;
  std::vector<std::string> engines;
  for (const auto& entry : fs::directory_iterator(data / "engines")) engines.push_back(entry.path().filename());
  EXPECT_EQ(engines.size(), 1u);
  server.emplace(serve);
  expect_ready(*server);
  const CurlResult again = run_curl({base + "/v1/chat/completions", "-H", "Content-Type: application/json", "-d",
                                     R"({"model":"tiny-again","messages":[{"role":"user","content":"Hello"}]})"});
  EXPECT_EQ(again.status, 200u) << again.body;
}

// A case of refusal: the data directory to name and the arguments after it.
struct Case {
  fs::path data_dir;
  std::vector<std::string> args;
};

struct Refusal {
  std::string name;
  std::function<Case(const AddModel&)> make;  // may prepare what the case needs
  std::string sentence;
};

// The user's files as the arguments name them, with some replaced or added.
std::vector<std::string> arguments(const AddModel& f, const std::vector<std::string>& changes = {}) {
  std::vector<std::string> args{"--engine", f.engine.string(), "--model", f.model.string()};
  for (std::size_t i = 0; i + 1 < changes.size(); i += 2) {
    const auto at = std::find(args.begin(), args.end(), changes[i]);
    if (at != args.end()) {
      *(at + 1) = changes[i + 1];
    } else {
      args.insert(args.end(), {changes[i], changes[i + 1]});
    }
  }
  return args;
}

class AddModelRefusals : public AddModel, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AddModelRefusals, SayOneSentenceAndLeaveTheDataDirectoryAsItWas) {
  const Case refused = GetParam().make(*this);
  const fs::path watched = fs::exists(refused.data_dir) ? refused.data_dir : refused.data_dir.parent_path();
  const std::string before = listing(watched);
  std::vector<std::string> args{"--data-dir", refused.data_dir.string()};
  args.insert(args.end(), refused.args.begin(), refused.args.end());
  const RunResult run = add(args);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(GetParam().sentence), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(listing(watched), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddModelRefusals,
    ::testing::Values(
        Refusal{"TextFileAsModel", [](const AddModel& f) { return Case{f.data, arguments(f, {"--model", f.text.string()})}; },
                "notes.txt is not a GGUF file: it does not begin with the bytes GGUF."},
        Refusal{"EngineWithoutExecuteBits",
                [](const AddModel& f) {
                  fs::permissions(f.engine, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
                  return Case{f.data, arguments(f)};
                },
                "llama-server is not an executable file that this account can run."},
        Refusal{"InvalidId", [](const AddModel& f) { return Case{f.data, arguments(f, {"--id", "my model"})}; },
                "\"my model\" is not a valid model id"},
        Refusal{"IdAlreadyInstalled",
                [](const AddModel& f) {
                  const RunResult first = f.add_tiny(f.data);
                  EXPECT_EQ(first.exit_status, 0) << first.out << first.err;
                  return Case{f.data, arguments(f, {"--name", "Another tiny"})};
                },
                "A model with the id \"tiny\" is already installed in "},
        Refusal{"ContextOutOfRange", [](const AddModel& f) { return Case{f.data, arguments(f, {"--context", "100"})}; },
                "The context must be a whole number of tokens from 512 to 262144, not \"100\"."},
        Refusal{"MissingDataDirectory", [](const AddModel& f) { return Case{f.user / "absent", arguments(f)}; },
                "There is no server data directory at "},
        Refusal{"FolderNoServerStartedOn",
                [](const AddModel& f) {
                  fs::create_directory(f.user / "empty");
                  return Case{f.user / "empty", arguments(f)};
                },
                "There is no server data directory at "},
        Refusal{"DataDirectoryOfAnotherAccount",
                [](const AddModel& f) {
                  constexpr uid_t nobody = 65534;
                  EXPECT_EQ(::lchown(f.data.c_str(), nobody, nobody), 0);
                  for (const auto& entry : fs::recursive_directory_iterator(f.data))
                    EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
                  return Case{f.data, arguments(f)};
                },
                "belongs to another account: run this as that account"}),
    [](const auto& info) { return info.param.name; });

// A file system with less room than the copies need: refused before a byte is copied.
TEST_F(AddModel, NoRoomIsRefusedBeforeAnythingIsCopied) {
  const SmallDisk disk(data, 64 << 10);
  ASSERT_TRUE(disk.ready());
  const std::string before = listing(disk.data());
  std::vector<std::string> args{"--data-dir", data.string()};
  const std::vector<std::string> files = arguments(*this);
  args.insert(args.end(), files.begin(), files.end());
  const RunResult run = add(args, disk.launch());
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "There is not enough free space beside " + data.string() +
                         " for a copy of the engine and the model.\n");
  EXPECT_EQ(listing(disk.data()), before);
}

}  // namespace
}  // namespace tavrin::testing
