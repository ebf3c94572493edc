// scripts/real-engine.sh against a stand-in of llama.cpp's source host: a git
// repository served over loopback HTTP by `git http-backend`, whose tag
// b4747 builds a llama-server that says how it was built and started. The
// script fetches the release by its name, refuses a commit other than the
// pinned one, builds it once into the cache and keeps it; a folder the
// machine names is taken instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai-platform/process_launcher.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::platform::testing::TempDir;
using tavrin::platform::testing::write_file;
using tavrin::test_support::FakeHttpsService;
using tavrin::test_support::LoggedRequest;
using tavrin::test_support::Resource;

struct Outcome {
  int status;  // -1: it did not end
  std::string output;  // standard output, then standard error
};

// Runs command.front() with the rest of the vector as its arguments, so the command must not be
// empty. The working directory is passed on only when the caller names one.
Outcome run_to_end(const std::vector<std::string>& command, const std::vector<std::string>& environment,
        const std::optional<fs::path>& folder = std::nullopt) {
  auto ran = tavrin::platform::run_captured({.program = command.front(),
                                             .arguments = {command.begin() + 1, command.end()},
                                             .working_directory = folder,
                                             .environment = environment,
                                             .capture_stdout = true,
                                             .capture_stderr = true},
                                            std::chrono::minutes(2), 1 << 20);
  // A run that gives no result still yields an Outcome, with the error's text as its output, so a
  // failing check can print the reason just as it prints a program's own words.
  if (!ran) return {-1, ran.error().message()};
  // A program ended by a signal also counts as -1. A test that expects status 1 therefore passes
  // only on a real exit with code 1, not on a crash.
  return {ran->status && ran->status->signal == 0 ? ran->status->code : -1, ran->output};
}

// A CGI run of `git http-backend` for one request of a git client.
Resource git_http_backend(const fs::path& repositories, const fs::path& scratch, const LoggedRequest& request) {
  const std::string& target = request.target;
  // For "/llama.cpp.git/info/refs?service=git-upload-pack" the part before the question mark
  // becomes PATH_INFO and the part after it QUERY_STRING. Without a question mark, query is npos,
  // substr(0, npos) keeps the whole target and the query string is empty.
  const auto query = target.find('?');
  // run_to_end takes no standard input, so the body goes through a file that the shell redirects
  // below. The requests of a test share this one file, so they have to be answered one after
  // another.
  write_file(scratch / "request-body", request.body);
  // git http-backend joins GIT_PROJECT_ROOT and PATH_INFO to find the repository.
  // GIT_HTTP_EXPORT_ALL lets it serve one that holds no git-daemon-export-ok file, which a plain
  // bare clone does not. HOME and GIT_CONFIG_NOSYSTEM keep the machine's git settings out of the
  // answer.
  std::vector<std::string> environment{"PATH=/usr/bin:/bin",
                                       "GIT_PROJECT_ROOT=" + repositories.string(),
                                       "GIT_HTTP_EXPORT_ALL=1",
                                       "GIT_CONFIG_NOSYSTEM=1",
                                       "HOME=" + scratch.string(),
                                       "REMOTE_ADDR=127.0.0.1",
                                       "REQUEST_METHOD=" + request.method,
                                       "PATH_INFO=" + target.substr(0, query),
                                       "QUERY_STRING=" + (query == std::string::npos ? "" : target.substr(query + 1)),
                                       "CONTENT_LENGTH=" + std::to_string(request.body.size())};
  // These variables are set only when the client sent the header. The encoding matters because a
  // git client may gzip a larger request body, which the backend inflates only when told so.
  for (const auto& [name, cgi] : {std::pair{"content-type", "CONTENT_TYPE"}, {"content-encoding", "HTTP_CONTENT_ENCODING"},
                                  {"git-protocol", "HTTP_GIT_PROTOCOL"}})
    if (const auto value = request.header(name)) environment.push_back(std::string(cgi) + "=" + *value);
  // The path travels as $1, with "sh" filling $0, so it needs no quoting inside the script text.
  // With exec, git takes the shell's place and the status is git's own.
  const Outcome ran = run_to_end({"/bin/sh", "-c", "exec git http-backend <\"$1\"", "sh", (scratch / "request-body").string()},
                      environment);
  // The answer in case the backend fails or writes no complete header block: a 500 whose body
  // shows what the backend said.
  Resource answer{.status = 500, .body = ran.output};
  const auto end = ran.output.find("\r\n\r\n");
  if (ran.status != 0 || end == std::string::npos) return answer;
  // A CGI program that sends no Status header means 200; the loop below overwrites this when there
  // is one.
  answer.status = 200;
  answer.body = ran.output.substr(end + 4);
  std::size_t at = 0;
  // Each round takes one header line. The last line's CRLF is the first half of the blank line
  // found at end, so at then becomes end + 2 and the loop stops before the body.
  while (at < end) {
    const auto line_end = ran.output.find("\r\n", at);
    const std::string line = ran.output.substr(at, line_end - at);
    at = line_end + 2;
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    // Status is meant for the web server and is not passed on as a header. From "404 Not Found"
    // stoul reads 404 and stops at the space.
    if (name == "Status")
      answer.status = static_cast<unsigned>(std::stoul(value));
    else
      answer.headers.emplace_back(name, value);
  }
  return answer;
}

// What the stand-in's build makes: a llama-server that says the build's
// options and its own command line.
constexpr const char* stand_in_build = R"(cmake_minimum_required(VERSION 3.19)
project(llama-server-stand-in NONE)
configure_file(llama-server.in bin/llama-server @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
add_custom_target(llama-server)
)";
// configure_file replaces the names between @ signs with the values given when the build was
// configured, and @ONLY leaves the shell's own $* alone. Running the result thus shows which
// options the build received.
constexpr const char* stand_in_server = R"(#!/bin/sh
echo "built type=@CMAKE_BUILD_TYPE@ native=@GGML_NATIVE@ shared=@BUILD_SHARED_LIBS@ curl=@LLAMA_CURL@"
echo "started with: $*"
)";

// Each test gets its own source repository, a bare copy of it that the host serves, and an empty
// cache. Changing what the host offers takes a commit in source_, a moved tag and a push to the
// bare copy.
class RealEngineFetch : public ::testing::Test {
 protected:
  // The order matters: the tag needs a commit to point at, and the bare clone copies the tag only
  // if it is already there.
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(scratch_);
    write_file(source_ / "CMakeLists.txt", stand_in_build);
    write_file(source_ / "llama-server.in", stand_in_server);
    write_file(source_ / "LICENSE", "MIT\n");
    ASSERT_EQ(git({"init", "-q"}), 0);
    commit_ = commit("the release");
    ASSERT_EQ(git({"tag", "b4747"}), 0);
    ASSERT_EQ(git({"clone", "-q", "--bare", source_.string(), (repositories_ / "llama.cpp.git").string()}), 0);
    // The backend reads the bare repository anew on each request, so a tag pushed in the middle of
    // a test is served without setting the host up again.
    host_.respond_with([this](const LoggedRequest& request) {
      return std::optional(git_http_backend(repositories_, scratch_, request));
    });
  }

  std::vector<std::string> base_environment() const {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_.string(), "XDG_CACHE_HOME=" + cache_.string(),
            "GIT_CONFIG_NOSYSTEM=1"};
  }
  // The script's environment: the stand-in as the source, this commit pinned.
  std::vector<std::string> environment(const std::string& pinned, std::string source = {}) const {
    // An empty source stands for the test's own host, whose port is asked for here, at the time of
    // the call.
    if (source.empty()) source = "http://127.0.0.1:" + std::to_string(host_.port()) + "/llama.cpp.git";
    std::vector<std::string> environment = base_environment();
    environment.push_back("TAVRIN_LLAMA_CPP_SOURCE=" + source);
    environment.push_back("TAVRIN_LLAMA_CPP_COMMIT=" + pinned);
    return environment;
  }
  Outcome real_engine(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> command{"/bin/bash", (tavrin::test_paths::source_root() / "scripts" / "real-engine.sh").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_to_end(command, environment);
  }

  int git(std::vector<std::string> arguments, const fs::path& where = {}) {
    // The identity is given on the command line because home_ holds no git configuration, and git
    // commit needs a name and an address.
    arguments.insert(arguments.begin(), {"/usr/bin/git", "-c", "user.name=Test", "-c", "user.email=test@example.org"});
    return run_to_end(arguments, base_environment(), where.empty() ? source_ : where).status;
  }
  // Returns the full hash of the new commit. The tree must differ from the last commit, since git
  // refuses an empty one.
  std::string commit(const std::string& message) {
    EXPECT_EQ(git({"add", "-A"}), 0);
    EXPECT_EQ(git({"commit", "-q", "-m", message}), 0);
    return first_line(run_to_end({"/usr/bin/git", "rev-parse", "HEAD"}, base_environment(), source_).output);
  }
  // Text without a newline comes back whole, because find then gives npos.
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  // What the cache holds besides its lock.
  std::vector<std::string> cached() const {
    std::vector<std::string> names;
    // With an error code the iterator does not throw when the folder is missing but equals the
    // end, so a cache that was never written reads as empty.
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(cache_ / "tavrin-real-engine", missing))
      if (entry.path().filename() != ".lock") names.push_back(entry.path().filename().string());
    return names;
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and it is destroyed last, after the host that serves files from it.
  TempDir folder_;
  fs::path home_ = folder_.path() / "home";
  fs::path cache_ = folder_.path() / "cache";
  fs::path source_ = folder_.path() / "source";
  fs::path repositories_ = folder_.path() / "host";
  fs::path scratch_ = folder_.path() / "scratch";
  FakeHttpsService host_;
  std::string commit_;
};

TEST_F(RealEngineFetch, FetchesTheReleaseByItsNameChecksItsCommitBuildsItOnceAndKeepsIt) {
  const Outcome fetched = real_engine(environment(commit_));
  ASSERT_EQ(fetched.status, 0) << fetched.output;
  const fs::path folder = first_line(fetched.output);
  EXPECT_EQ(folder, cache_ / "tavrin-real-engine" / ("llama.cpp-b4747-" + commit_));
  EXPECT_EQ(cached(), std::vector<std::string>{folder.filename().string()}) << "no build folder is left";
  EXPECT_EQ(tavrin::platform::testing::read_file(folder / "LICENSE-llama.cpp"), "MIT\n");

  // The engine its script writes: built for the CPU alone, in Release, and
  // started without `--log-colors off`, which this release refuses.
  const fs::path engine = folder_.path() / "engine";
  ASSERT_EQ(run_to_end({"/bin/sh", (folder / "make-engine.sh").string(), engine.string()}, base_environment()).status, 0);
  const Outcome started = run_to_end({(engine / "llama-server").string(), "--jinja", "--log-colors", "off", "--port", "9"},
                          base_environment());
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.output,
            "built type=Release native=OFF shared=OFF curl=OFF\nstarted with: --jinja --port 9\n");

  // Kept: asked again, or only where it is, the cache answers and the host is not asked.
  const std::size_t asked = host_.requests().size();
  // Guards the comparison at the end of the test: were requests not recorded at all, equal counts
  // would prove nothing.
  EXPECT_GT(asked, 0u);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--where"}}) {
    const Outcome again = real_engine(environment(commit_), arguments);
    EXPECT_EQ(again.status, 0) << again.output;
    // The whole output is compared, so an answer from the cache may print nothing besides the
    // path, not even on standard error.
    EXPECT_EQ(again.output, folder.string() + "\n");
  }
  EXPECT_EQ(host_.requests().size(), asked);
}

// Nothing is kept from a source that is not the release, does not answer or
// does not build; each says why in one sentence and how to provide an engine.
TEST_F(RealEngineFetch, RefusesWhatIsNotTheReleaseAndKeepsNothing) {
  // The pin stays on the first commit while the tag moves to the next one, which is how the host
  // comes to offer a different tree under the same name.
  const std::string pinned = commit_;
  write_file(source_ / "llama-server.in", std::string(stand_in_server) + "echo changed\n");
  const std::string other = commit("another tree under the release's name");
  ASSERT_EQ(git({"tag", "-f", "b4747"}), 0);
  // The bare copy already has this tag, and git moves an existing tag on a remote only when
  // forced.
  ASSERT_EQ(git({"push", "-q", "-f", (repositories_ / "llama.cpp.git").string(), "b4747"}), 0);
  const struct {
    std::string name;
    std::vector<std::string> environment;
    std::string said;
  } cases[] = {
      {"another commit", environment(pinned), "gives b4747 as commit " + other + ", not " + pinned},
      {"no answer", environment(pinned, "http://127.0.0.1:9/llama.cpp.git"), "b4747 could not be fetched from http://127.0.0.1:9/llama.cpp.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome refused = real_engine(c.environment);
    EXPECT_EQ(refused.status, 1) << refused.output;
    // The leading newline asks that the sentence starts a line of its own, after other output.
    EXPECT_NE(refused.output.find("\nNo real engine: "), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find(c.said + "; run scripts/real-engine.sh where "), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("or set TAVRIN_REAL_ENGINE_DIR to a folder whose make-engine.sh writes one."),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(cached(), std::vector<std::string>{});
    // Asking only for the place fails as well, as the refused run left nothing in the cache.
    EXPECT_EQ(real_engine(c.environment, {"--where"}).status, 1);
  }

  // The release's commit, whose build fails.
  write_file(source_ / "CMakeLists.txt", std::string(stand_in_build) + "message(FATAL_ERROR \"no compiler\")\n");
  const std::string broken = commit("a release that does not build");
  ASSERT_EQ(git({"tag", "-f", "b4747"}), 0);
  ASSERT_EQ(git({"push", "-q", "-f", (repositories_ / "llama.cpp.git").string(), "b4747"}), 0);
  // Pinned to the broken commit itself, so the check of the commit passes and the failure comes
  // from the configure step, where FATAL_ERROR stops CMake.
  const Outcome failed = real_engine(environment(broken));
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.output.find("No real engine: llama.cpp b4747 did not configure; "), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("no compiler"), std::string::npos) << "the build's last lines: " << failed.output;
  EXPECT_EQ(cached(), std::vector<std::string>{});
}

// A folder the machine names is the engine, as it is: nothing is fetched.
TEST_F(RealEngineFetch, AFolderTheMachineNamesIsTakenInstead) {
  const fs::path named = folder_.path() / "named";
  fs::create_directories(named);
  // The source and the pinned commit stay set, so a fetch would be possible; the count of zero
  // requests at the end shows that the named folder takes precedence.
  std::vector<std::string> with_folder = environment(commit_);
  with_folder.push_back("TAVRIN_REAL_ENGINE_DIR=" + named.string());
  // A named folder without make-engine.sh is an error; the script does not fall back to fetching
  // the release.
  const Outcome empty = real_engine(with_folder);
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.output.find("No real engine: TAVRIN_REAL_ENGINE_DIR names " + named.string() +
                              ", which holds no make-engine.sh; "),
            std::string::npos)
      << empty.output;
  write_file(named / "make-engine.sh", "#!/bin/sh\n");
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--where"}}) {
    const Outcome taken = real_engine(with_folder, arguments);
    EXPECT_EQ(taken.status, 0) << taken.output;
    EXPECT_EQ(taken.output, named.string() + "\n");
  }
  // Covers all three runs above, the refused one included.
  EXPECT_EQ(host_.requests().size(), 0u);
  EXPECT_EQ(cached(), std::vector<std::string>{});
}

}  // namespace
