/*
 * Drives the server program from outside, as a shell or systemd would, and judges it by its exit
 * status, its output, the files it leaves and the answers on its port. Commands that end by
 * themselves go through run_server_command, which yields the status and both outputs. A server
 * that stays up is a ServerProcess: its readiness is awaited before files or the port are looked
 * at, then it is signalled and waited for. The ServerStart fixture supplies the data folder and
 * port, and tests that start the program twice reuse that folder, so what the first start wrote is
 * the input of the second.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "ai-core/json/json.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/tests/server_process.hpp"

using namespace tavrin::testing;
namespace fs = std::filesystem;

namespace {

TEST(CommandLine, VersionAndHelp) {
  auto version = run_server_command({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "1.0.4\n");
  auto help = run_server_command({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // The length pins the help text itself: comparing with help_text alone would let both sides
  // change together. A new wording has to change this number here and in the last check of this
  // test.
  EXPECT_EQ(help.out.size(), 523u);
  EXPECT_EQ(help.out, tavrin::server::help_text);
  // --version wins over --help even when it comes second, and --help is honoured after other
  // options, before any server starts on port 80.
  EXPECT_EQ(run_server_command({"--help", "--version"}).out, "1.0.4\n");
  EXPECT_EQ(run_server_command({"--port", "80", "--help"}).out.size(), 523u);
}

// One refused command line. The code is the whole of standard error without its line feed, so it
// includes the offending word where the program prints one.
struct OptionError {
  std::vector<std::string> args;
  std::string code;
};

class CommandLineErrors : public ::testing::TestWithParam<OptionError> {};

TEST_P(CommandLineErrors, PrintTheCodeAndExitOne) {
  auto result = run_server_command(GetParam().args);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().code + "\n");
  EXPECT_EQ(result.out, "");
}

// The cases name no usable data directory, so a new case must also fail before one is opened, or
// it would run against the default. 65536 is one more than a 16-bit port can hold.
// --sync-network-firewall is an unknown argument after --port 80, but as the first word it is
// recognised and its extra argument is refused. Test names come from the position in this list, so
// inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineErrors,
    ::testing::Values(OptionError{{"--port"}, "MISSING_PORT"}, OptionError{{"--port", "65536"}, "INVALID_PORT"},
                      OptionError{{"--port", "-1"}, "INVALID_PORT"}, OptionError{{"--port", ""}, "INVALID_PORT"},
                      OptionError{{"--port", "+"}, "INVALID_PORT"}, OptionError{{"--data-dir"}, "MISSING_DATA_DIR"},
                      OptionError{{"--Port", "80"}, "UNKNOWN_ARGUMENT --Port"},
                      OptionError{{"--port=80"}, "UNKNOWN_ARGUMENT --port=80"},
                      OptionError{{"--verbose"}, "UNKNOWN_ARGUMENT --verbose"},
                      OptionError{{"--port", "80", "--sync-network-firewall"}, "UNKNOWN_ARGUMENT --sync-network-firewall"},
                      // A line feed in the word would make a second line of the journal.
                      OptionError{{"--local", "a\nb"}, "UNKNOWN_ARGUMENT a?b"},
                      OptionError{{"--sync-network-firewall", "x"}, "INVALID_FIREWALL_ARGUMENTS"},
                      OptionError{{"--apply-network-plan"}, "INVALID_FIREWALL_ARGUMENTS"},
                      OptionError{{"--install-service", "--bogus"}, "UNKNOWN_ARGUMENT --bogus"},
                      OptionError{{"--service"}, "SERVICE_DISPATCH_FAILED"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// Calls the parser directly, with /default as the fallback data directory. Results are
// dereferenced without a check, so only command lines that parse belong here; refused ones go in
// the table above.
TEST(CommandLine, PortParsing) {
  auto parse = [](std::vector<std::string> args) { return tavrin::server::parse_server_options(args, "/default"); };
  EXPECT_EQ(parse({"--port", "+8080"})->port, 8080);
  // Leading zeros do not make the number octal: 00080 is 80.
  EXPECT_EQ(parse({"--port", "00080"})->port, 80);
  // Zero passes the parser and is refused only later, as INVALID_SETTINGS, when the settings are
  // checked (see ConflictingAccessAndInvalidSettings).
  EXPECT_EQ(parse({"--port", "0"})->port, 0);
  // The word after --data-dir is taken as its value even when it looks like an option.
  EXPECT_EQ(parse({"--data-dir", "--local"})->data_directory, "--local");
  EXPECT_EQ(parse({})->data_directory, "/default");
  // A repeated option does not fail: the last one counts, and the same holds for two different
  // service commands.
  EXPECT_EQ(parse({"--port", "1", "--port", "2"})->port, 2);
  EXPECT_EQ(parse({"--stop-service", "--install-service"})->service_command,
            tavrin::server::ServiceCommand::install);
}

// GoogleTest builds a new fixture object for each test, so these initialisers run again every time
// and a test does not inherit the object of the one before it.
class ServerStart : public ::testing::Test {
 protected:
  fs::path data = temp_folder("start");
  unsigned short port = free_port();
  std::vector<std::string> args() const { return {"--data-dir", data.string(), "--port", std::to_string(port)}; }
};

TEST_F(ServerStart, FreshDataDirectoryServesAndStopsOnInterrupt) {
  ServerProcess server(args());
  // Waiting for this line orders the test: the folders, files and answers checked below must be in
  // place once it is printed.
  auto ready = server.read_line();
  ASSERT_TRUE(ready) << server.stderr_text();
  EXPECT_EQ(*ready, "SERVER_READY port=" + std::to_string(port) + " transport=http");
  for (auto folder : {"engines", "models", "downloads", "operations", "updates", "tls"})
    EXPECT_TRUE(fs::is_directory(data / folder)) << folder;
  const std::string settings = read_file(data / "settings.json");
  // The count covers the whole file, including the digits of the port given on the command line.
  // Adding a setting or changing a default's length changes it.
  EXPECT_EQ(settings.size(), 555u);
  EXPECT_EQ(settings.rfind("{\n  \"update_drain_timeout_seconds\": 900,", 0), 0u);
  // The file ends at the closing brace, with no line feed; the rewrite test further down compares
  // whole files and so depends on such details too.
  EXPECT_NE(settings.back(), '\n');
  const std::string security = read_file(data / "security.json");
  EXPECT_NE(security.find("\"revision\": 1"), std::string::npos);
  EXPECT_NE(security.find("\"clients\": {}"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((data / "security.json").c_str(), &info), 0);
  // Only the owner may read or write the security record; group and others get no bits at all.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A missing profiles.json is a normal state, and a start does not create one.
  EXPECT_FALSE(fs::exists(data / "profiles.json"));
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto answer = http_get(host, port, "/no/such");
    ASSERT_TRUE(answer) << host;
    EXPECT_EQ(answer->rfind("HTTP/1.1 404", 0), 0u) << *answer;
    EXPECT_NE(answer->find("application/json"), std::string::npos);
  }

  // The first server must still be running here. The second gets a port of its own, so that only
  // the shared data directory can be what stops it.
  auto second = run_server_command({"--data-dir", data.string(), "--port", std::to_string(free_port())});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE\n");

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(5)), 0) << server.stderr_text();
  EXPECT_FALSE(http_get("127.0.0.1", port, "/").has_value());
}

TEST_F(ServerStart, OverridesAreSavedAndSigtermStops) {
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port), "--network"});
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  const std::string settings = read_file(data / "settings.json");
  EXPECT_NE(settings.find("\"access\": \"network\""), std::string::npos);
  EXPECT_NE(settings.find("\"port\": " + std::to_string(port)), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(5)), 0);
}

// Started by systemd: READY=1 comes once the port takes connections, so
// that `systemctl start` returns when the server answers.
TEST_F(ServerStart, ReportsReadinessToSystemdOnceThePortAnswers) {
  // Declared before the socket, so the folder is destroyed after it: locals go in reverse order.
  tavrin::platform::testing::TempDir sockets;
  tavrin::platform::testing::NotifySocket notify(sockets.path() / "notify");
  ASSERT_TRUE(notify.bound());
  std::vector<std::string> service = args();
  service.insert(service.begin(), "--service");
  ServerLaunch launch;
  // systemd passes the address of its notification socket in this variable. The case table above
  // expects SERVICE_DISPATCH_FAILED from --service on its own.
  launch.environment = {"NOTIFY_SOCKET=" + (sockets.path() / "notify").string()};
  ServerProcess server(service, launch);
  ASSERT_EQ(notify.receive(), "READY=1") << server.stderr_text();
  // A single attempt without retries: trying again would hide a READY=1 sent before the port was
  // listening.
  const auto answer = http_get("127.0.0.1", port, "/health");
  ASSERT_TRUE(answer) << "READY=1 before the port answers";
  EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(20)), 0) << server.stderr_text();
  // Read after the process has ended: the message stays queued in the test's socket although its
  // sender is gone.
  EXPECT_EQ(notify.receive(), "STOPPING=1");
}

TEST_F(ServerStart, ConflictingAccessAndInvalidSettings) {
  auto conflicting = run_server_command({"--data-dir", data.string(), "--local", "--network"});
  EXPECT_EQ(conflicting.err, "CONFLICTING_ACCESS_OPTIONS\n");
  // The conflict is reported only after the first start has created its settings, so the next
  // command runs on an existing settings.json.
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  auto zero = run_server_command({"--data-dir", data.string(), "--port", "0"});
  EXPECT_EQ(zero.err, "INVALID_SETTINGS\n");
  EXPECT_EQ(zero.exit_status, 1);
}

TEST_F(ServerStart, DisableHttpsWritesTheDefaultState) {
  auto result = run_server_command({"--data-dir", data.string(), "--disable-https", "--port", "1"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "HTTPS_DISABLED_EXPLICITLY\n");
  const std::string state = read_file(data / "tls" / "state.json");
  EXPECT_EQ(state,
            "{\n"
            "  \"enabled\": false,\n"
            "  \"domain\": null,\n"
            "  \"expires_at\": null,\n"
            "  \"last_error\": null,\n"
            "  \"config\": null,\n"
            "  \"pending_config\": null,\n"
            "  \"material\": null,\n"
            "  \"renew_at\": null,\n"
            "  \"ari_check_at\": null,\n"
            "  \"retry_at\": null,\n"
            "  \"failures\": 0\n"
            "}");
  EXPECT_FALSE(fs::exists(data / "settings.json"));
  auto again = run_server_command({"--data-dir", data.string(), "--disable-https"});
  EXPECT_EQ(again.out, "HTTPS_DISABLED_EXPLICITLY\n");
  EXPECT_EQ(read_file(data / "tls" / "state.json"), state);
}

// Four members are reset: enabled becomes false, and last_error, config and pending_config become
// null. The rest is carried over as it was, so failures stays 3 and renew_at stays 6. The compact
// input comes back indented, which shows that the file was written anew.
TEST_F(ServerStart, DisableHttpsClearsTheConfigurationAndKeepsTheCertificate) {
  write_file(data / "tls" / "state.json",
             R"({"enabled":true,"domain":"ai.example","expires_at":5,"last_error":"ACME_FAILED",)"
             R"("config":{"mode":"external","domain":"ai.example"},"pending_config":{"mode":"letsencrypt",)"
             R"("domain":"ai.example"},"material":{"certificate":"c","key":"k"},"renew_at":6,"ari_check_at":7,)"
             R"("retry_at":8,"failures":3})");
  auto result = run_server_command({"--data-dir", data.string(), "--disable-https"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(data / "tls" / "state.json"),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"domain\": \"ai.example\",\n"
            "  \"expires_at\": 5,\n"
            "  \"last_error\": null,\n"
            "  \"config\": null,\n"
            "  \"pending_config\": null,\n"
            "  \"material\": {\n"
            "    \"certificate\": \"c\",\n"
            "    \"key\": \"k\"\n"
            "  },\n"
            "  \"renew_at\": 6,\n"
            "  \"ari_check_at\": 7,\n"
            "  \"retry_at\": 8,\n"
            "  \"failures\": 3\n"
            "}");
}

struct CorruptFile {
  std::string file;
  std::string bytes;
  std::string code;
};

// ServerStart is already a test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class CorruptState : public ServerStart, public ::testing::WithParamInterface<CorruptFile> {};

// The code, then the file it was found in.
TEST_P(CorruptState, StopsTheStartNamingTheFile) {
  write_file(data / GetParam().file, GetParam().bytes);
  // Kept for comparison after the failed start: a corrupt file must stay byte for byte, not be
  // replaced by defaults, so that its contents can still be recovered.
  const std::string before = read_file(data / GetParam().file);
  auto result = run_server_command(args());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, GetParam().code + " " + (data / GetParam().file).string() + "\n");
  EXPECT_EQ(read_file(data / GetParam().file), before);
}

// A file that exists but does not fit its record is corrupt, unlike a missing one. That covers
// text cut short, but also valid JSON of the wrong shape: null or an array where an object is due,
// or an operation with an id and nothing else.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptState,
    ::testing::Values(CorruptFile{"settings.json", "null", "STORAGE_CORRUPT"},
                      CorruptFile{"settings.json", "", "STORAGE_CORRUPT"},
                      CorruptFile{"settings.json", "{\"revision\":", "STORAGE_CORRUPT"},
                      CorruptFile{"security.json", "[1]", "STORAGE_CORRUPT"},
                      CorruptFile{"operations.json", "{\"x\":{\"id\":\"x\"}}", "STORAGE_CORRUPT"},
                      CorruptFile{"tls/state.json", "{", "STORAGE_CORRUPT"},
                      CorruptFile{"profiles.json", "[]", "STORAGE_CORRUPT"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

// What an interrupted write leaves holds a copy of a state file, secrets
// and all; a start removes it, and only it.
TEST_F(ServerStart, RemovesWhatInterruptedWritesLeft) {
  // The names removed are .tmp followed by exactly six letters or digits, in the data directory
  // itself and in folders below it, down to models/m.
  const std::vector<fs::path> leftovers{data / ".tmpA1b2C3", data / "tls" / ".tmpzzzzzz", data / "updates" / ".tmp000000",
                                        data / "engine" / ".tmpQwErTy", data / "models" / "m" / ".tmpAbCdEf"};
  // Each name misses the pattern by one thing: five characters, seven, something before the dot, a
  // hyphen, capital letters in the prefix, or .tmp as an ending.
  const std::vector<fs::path> kept{data / ".tmpA1b2C", data / ".tmpA1b2C3d", data / "x.tmpA1b2C3", data / ".tmpA1-2C3",
                                   data / ".TMPA1b2C3", data / "tls" / "state.json.tmp"};
  for (const auto& file : leftovers) write_file(file, R"({"secret":"s"})");
  for (const auto& file : kept) write_file(file, "kept");
  // "Folder" and "Linked" have six letters, so both names match the pattern. Only being a
  // directory or a symbolic link spares them.
  fs::create_directories(data / ".tmpFolder");
  fs::create_symlink(data / "kept-target", data / ".tmpLinked");
  write_file(data / "kept-target", "kept");

  ServerProcess server(args());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  // symlink_status does not follow links, so a dangling link left at this name would still count
  // as existing.
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
  for (const auto& file : kept) EXPECT_EQ(read_file(file), "kept") << file;
  EXPECT_TRUE(fs::is_directory(data / ".tmpFolder"));
  EXPECT_TRUE(fs::is_symlink(data / ".tmpLinked"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(ServerStart, HandWrittenSettingsAreRewrittenInDeclaredOrder) {
  ServerProcess first(args());
  ASSERT_TRUE(first.read_line());
  first.signal(SIGINT);
  // The first server must be gone before the second starts, because a running one keeps the data
  // directory locked.
  ASSERT_EQ(first.wait(), 0);
  const std::string canonical = read_file(data / "settings.json");
  // Same values, members in reverse order, other spacing.
  auto parsed = tavrin::json::parse_value(canonical);
  ASSERT_TRUE(parsed);
  const auto& members = parsed->as_object();
  std::string reversed = " {";
  // The iterator steps back before it is read, as end() refers to no member. After the step,
  // reaching begin() means the last member was just written, which selects the closing brace
  // instead of a comma.
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed += "\t\"" + std::string(it->key()) + "\" :  " + tavrin::json::write_compact(it->value());
    reversed += it == members.begin() ? "\r\n}\n" : " ,\n";
  }
  // Checks that the order really was reversed: a space, the brace and a tab take offsets 0 to 2,
  // so the quote of the member declared last stands at 3.
  ASSERT_EQ(reversed.find("\"allowed_hosts\""), 3u) << reversed;
  write_file(data / "settings.json", reversed);
  ServerProcess second(args());
  ASSERT_TRUE(second.read_line()) << second.stderr_text();
  // Both starts pass the same port, so the override changes no value and the bytes can be compared
  // whole.
  EXPECT_EQ(read_file(data / "settings.json"), canonical);
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(), 0);
}

}  // namespace

namespace {

TEST_F(ServerStart, OutboundClientAgainstTheServer) {
  ServerProcess server(args());
  ASSERT_TRUE(server.read_line());
  auto client = tavrin::platform::HttpClient::create();
  ASSERT_TRUE(client);
  tavrin::platform::HttpClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/no/such";
  auto reply = client->send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body.front(), '{');
  bool typed = false;
  // Header names are case-insensitive in HTTP, so either spelling is accepted.
  for (const auto& [name, value] : reply->headers) typed = typed || (name == "Content-Type" || name == "content-type");
  EXPECT_TRUE(typed);
  // The same reply as before, now longer than the limit: the client must report an error rather
  // than hand back a shortened body.
  request.max_body_bytes = 5;
  EXPECT_EQ(client->send(request).error(), tavrin::platform::HttpClientError::body_too_large);
  server.signal(SIGINT);
  ASSERT_EQ(server.wait(), 0);
  // The server has exited by now. With the limit raised again, the refused connection is the one
  // error left to report.
  request.max_body_bytes = 1024;
  EXPECT_EQ(client->send(request).error(), tavrin::platform::HttpClientError::connect_failed);
}

}  // namespace
