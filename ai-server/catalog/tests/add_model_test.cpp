// scripts/add-model.sh as the README has a user run it: the built server, the
// stand-in engine as the llama-server build and a small file with GGUF's
// header as the model. What it lays out is served after a restart; what it
// refuses it says in a sentence and leaves the data directory as it was; a
// replace is served whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai-core/catalog/gguf_metadata.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tests/small_disk.hpp"
#include "test-support/gguf_fixture.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// The magic and the version, then no valid header.
const std::string gguf_magic_only("GGUF\x03\x00\x00\x00\x00\x00\x00\x00", 12);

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
    write_file(model, gguf::model_header(4096) + "tiny stand-in weights");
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

  // The chat answer of a model on the server at `port`.
  static CurlResult chat(unsigned short port, const std::string& model) {
    return run_curl({"http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", "-H",
                     "Content-Type: application/json", "-d",
                     R"({"model":")" + model + R"(","messages":[{"role":"user","content":"Hello"}]})"});
  }
  // Another llama-server build: the same program with other bytes, so another digest.
  fs::path second_engine() const {
    const fs::path second = user / "llama-server-b2";
    write_file(second, read_file(engine) + "another build");
    fs::permissions(second, fs::perms::owner_all);
    return second;
  }
  std::string installed_engine(const std::string& id) const {
    const auto offer = json::parse_value(read_file(data / "models" / id / "offer.json"));
    if (!offer) return "";
    return std::string(offer->as_object().at("compatible_engines").as_array().at(0).as_string());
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
  // The context the header names, and what its chat template shows (it has none: text).
  EXPECT_NE(added.out.find("It runs with a context of 4096 tokens and offers text, read from its chat template "
                           "(--capabilities sets them)."),
            std::string::npos)
      << added.out;
  const auto record = json::parse_value(read_file(data / "models" / "tiny" / "offer.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(json::non_negative_integer(record->as_object().at("context")), 4096u);
  EXPECT_EQ(json::write_compact(record->as_object().at("capabilities")), R"(["text"])");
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
  const char* needs_root = nullptr;  // why the case needs root, where it does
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
  if (GetParam().needs_root != nullptr && ::geteuid() != 0) GTEST_SKIP() << GetParam().needs_root << " (needs root)";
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
        Refusal{"HeaderWithoutContext",
                [](const AddModel& f) {
                  write_file(f.model, gguf_magic_only + "tiny stand-in weights");
                  return Case{f.data, arguments(f)};
                },
                "cannot be read for the context it was trained with: give the context with --context."},
        Refusal{"ContextBelowTheLeast",
                [](const AddModel& f) {
                  write_file(f.model, gguf::model_header(256) + "tiny stand-in weights");
                  return Case{f.data, arguments(f)};
                },
                "names a context below 512 tokens, the least the server runs a model with."},
        Refusal{"HeaderLongerThanTheServerReads",
                [](const AddModel& f) {
                  write_file(f.model, gguf::many_pairs(gguf_max_pairs + 1));
                  return Case{f.data, arguments(f)};
                },
                "holds more than the server reads of a header: give the context with --context."},
        Refusal{"UnknownCapability",
                [](const AddModel& f) { return Case{f.data, arguments(f, {"--capabilities", "text,audio"})}; },
                "The capabilities must be a comma-separated list of text, tools, json_schema and vision, not "
                "\"text,audio\"."},
        Refusal{"VisionWithoutProjector",
                [](const AddModel& f) { return Case{f.data, arguments(f, {"--capabilities", "text,vision"})}; },
                "A model with vision needs its projector file: give it with --projector FILE.gguf."},
        Refusal{"ProjectorNotGguf",
                [](const AddModel& f) {
                  return Case{f.data, arguments(f, {"--capabilities", "text,vision", "--projector", f.text.string()})};
                },
                "notes.txt is not a GGUF file: it does not begin with the bytes GGUF."},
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
                "belongs to another account: run this as that account", "a folder given to another account"}),
    [](const auto& info) { return info.param.name; });

// --help, alone or among others, explains every option of its usage line, on a line of its own,
// and ends well; an unknown option is still refused with the usage line.
TEST_F(AddModel, HelpExplainsEveryOptionOfItsUsage) {
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--data-dir", data.string(), "-h"}}) {
    const RunResult run = add(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string usage = run.out.substr(0, run.out.find('\n'));
    ASSERT_TRUE(usage.starts_with("Usage: ")) << run.out;
    std::set<std::string> options;
    for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2))
      options.insert(usage.substr(at, usage.find_first_of(" ]", at) - at));
    EXPECT_GE(options.size(), 9u) << usage;
    for (const auto& option : options)
      EXPECT_NE(run.out.find("\n  " + option + " "), std::string::npos) << option << " is not explained:\n" << run.out;
    EXPECT_TRUE(fs::is_empty(data / "models") || !fs::exists(data / "models")) << "help changed the data directory";
  }
  const RunResult unknown = add({"--colour", "red"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_TRUE(unknown.err.starts_with("Usage: ")) << unknown.err;
}

// Told what it can do, with its projector, the model's record says so; a
// context given overrides the header's.
TEST_F(AddModel, CapabilitiesAndProjectorAreRecorded) {
  const fs::path projector = user / "mmproj-tiny.gguf";
  write_file(projector, gguf::model_header(512));
  const RunResult added = add_tiny(data, {"--capabilities", "vision,tools,text,json_schema", "--projector",
                                          projector.string(), "--context", "2048"});
  ASSERT_EQ(added.exit_status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("It runs with a context of 2048 tokens and offers text, tools, json_schema, vision."),
            std::string::npos)
      << added.out;
  const std::string record = read_file(data / "models" / "tiny" / "offer.json");
  EXPECT_NE(record.find(R"("projector": "mmproj.gguf")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("capabilities": [
    "text",
    "tools",
    "json_schema",
    "vision"
  ],
  "context": 2048)"),
            std::string::npos)
      << record;
  EXPECT_EQ(read_file(data / "models" / "tiny" / "mmproj.gguf"), read_file(projector));
}

// Not told, the capabilities are what the header's chat template shows, as
// the catalog reads a hub model's: tools when it takes them, vision with a
// projector; told, they are what it was told; a header it cannot read gives
// text, and says so.
TEST_F(AddModel, CapabilitiesFromTheChatTemplateUnlessGiven) {
  const std::string chatml =
      "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";
  const std::string with_tools =
      "{% if tools %}<tools>{{ tools | tojson }}</tools>{% endif %}" + chatml;
  const auto header = [](const std::string& chat_template) {
    return gguf::header({{"general.architecture", gguf::str("llama")},
                         {"llama.context_length", gguf::u32(2048)},
                         {"tokenizer.chat_template", gguf::str(chat_template)}});
  };
  const fs::path projector = user / "mmproj-tiny.gguf";
  write_file(projector, gguf::model_header(512));
  const struct {
    std::string name;
    std::string weights;
    std::vector<std::string> more;
    std::string offers;
    std::string record;
  } cases[] = {
      {"a template without tools", header(chatml), {}, "offers text, read from its chat template", R"(["text"])"},
      {"a template with tools", header(with_tools), {}, "offers text, tools, read from its chat template",
       R"(["text","tools"])"},
      {"and a projector", header(with_tools), {"--projector", projector.string()},
       "offers text, tools, vision, read from its chat template", R"(["text","tools","vision"])"},
      {"told", header(with_tools), {"--capabilities", "text"}, "offers text.", R"(["text"])"},
      {"a header that cannot be read", gguf_magic_only, {"--context", "2048"},
       "offers text: its chat template could not be read (--capabilities sets them).", R"(["text"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path into = user / ("data-" + std::to_string(&c - cases));
    fs::copy(*prepared, into, fs::copy_options::recursive);
    write_file(model, c.weights);
    const RunResult added = add_tiny(into, c.more);
    ASSERT_EQ(added.exit_status, 0) << added.out << added.err;
    EXPECT_NE(added.out.find("It runs with a context of 2048 tokens and " + c.offers), std::string::npos) << added.out;
    const auto record = json::parse_value(read_file(into / "models" / "tiny" / "offer.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(json::write_compact(record->as_object().at("capabilities")), c.record);
  }
}

// A new engine build for a model whose profile names the old one: after the
// restart the model answers from the new engine, and the old engine, which
// nothing else runs on, is gone. With a server running, a replace is refused.
TEST_F(AddModel, ReplaceServesTheNewEngineInPlaceOfTheRecordedOne) {
  ASSERT_EQ(add_tiny(data).exit_status, 0);
  const std::string old_engine = installed_engine("tiny");
  ASSERT_TRUE(platform::write_file_atomically(data / "profiles.json",
                                              json::to_pretty(Profiles{{"tiny", default_profile(old_engine, 4096)}}))
                  .has_value());

  const unsigned short port = free_port();
  const std::vector<std::string> serve{"--data-dir", data.string(), "--port", std::to_string(port)};
  std::optional<ServerProcess> server(std::in_place, serve);
  expect_ready(*server);
  const std::string before = listing(data / "models") + listing(data / "engines");
  const RunResult busy = add_tiny(data, {"--engine", second_engine().string(), "--replace"});
  EXPECT_EQ(busy.exit_status, 1) << busy.out << busy.err;
  EXPECT_EQ(busy.err, "A server runs on " + data.string() +
                          " and holds the model's files: stop it, run this again, then start it.\n");
  EXPECT_EQ(listing(data / "models") + listing(data / "engines"), before);
  server->signal(SIGINT);
  ASSERT_EQ(server->wait(), 0) << server->stderr_text();

  const RunResult without = add_tiny(data, {"--engine", second_engine().string()});
  EXPECT_NE(without.err.find("or give --replace to change it."), std::string::npos) << without.err;
  const RunResult replaced = add_tiny(data, {"--engine", second_engine().string(), "--replace"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.out << replaced.err;
  const std::string new_engine = installed_engine("tiny");
  EXPECT_NE(new_engine, old_engine);
  EXPECT_NE(replaced.out.find("in place of the one installed with that id, on the new engine " + new_engine + "."),
            std::string::npos)
      << replaced.out;
  EXPECT_FALSE(fs::exists(data / "engines" / old_engine));
  EXPECT_EQ(read_file(data / "profiles.json").find("\"tiny\""), std::string::npos);
  write_file(data / "engines" / new_engine / "runtime" / "standin-scenario.json",
             R"({"answer":"Hello from the new build."})");

  server.emplace(serve);
  expect_ready(*server);
  const CurlResult answer = chat(port, "tiny");
  EXPECT_EQ(answer.status, 200u) << answer.body << server->stderr_text();
  EXPECT_NE(answer.body.find("Hello from the new build."), std::string::npos) << answer.body;
}

// A replace that fails after the new engine and model were laid out (the saved
// profiles cannot be read) trades them back: the old model, on the old
// engine, is what the data directory holds and the server serves.
TEST_F(AddModel, ReplaceFailingMidwayLeavesTheOldModelServed) {
  ASSERT_EQ(add_tiny(data).exit_status, 0);
  const std::string old_engine = installed_engine("tiny");
  write_file(data / "profiles.json", "{\"tiny\":");
  const std::string before = listing(data);
  const RunResult failed = add_tiny(data, {"--engine", second_engine().string(), "--replace"});
  EXPECT_EQ(failed.exit_status, 1) << failed.out << failed.err;
  EXPECT_EQ(failed.err, "A state file in " + data.string() +
                            " cannot be read, and the model was left as it was: start the server on it to see which.\n");
  EXPECT_EQ(listing(data), before);

  fs::remove(data / "profiles.json");
  const unsigned short port = free_port();
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)});
  expect_ready(server);
  const CurlResult answer = chat(port, "tiny");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find("Hello from the stand-in engine."), std::string::npos) << answer.body;
  EXPECT_EQ(installed_engine("tiny"), old_engine);
}

// A file system with less room than the copies need: refused before a byte is copied.
TEST_F(AddModel, NoRoomIsRefusedBeforeAnythingIsCopied) {
  const SmallDisk disk(data, 64 << 10);
  if (!disk.ready()) GTEST_SKIP() << "a small disk of the test's own needs root";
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
