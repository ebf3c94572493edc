// The diagnostics and firewall plan routes over loopback HTTP, with a test
// clock and a firewall that reads an empty ruleset.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <fmt/format.h>

#include <fstream>

#include "ai-core/json/record.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::CurlResult;
using tavrin::testing::run_curl;

// Sends requests with curl to an in-process server built from a test state, and checks the status,
// error code and JSON of the answers and the plan files on disk. Tests move time through the
// shared value behind the state's clock, while a stub takes the place of nft. The usual path is
// diagnose(), whose configuration_id and checked_at plan() passes on to the firewall-plan route.
// The server reads the same state, so changes to its settings or security record are made under
// the state's mutex.
class NetworkRoutes : public ::testing::Test {
 protected:
  NetworkRoutes() {
    // The lambda holds its own copy of the shared pointer, so a test that writes *now moves the
    // time the routes see without touching the state.
    state.clock = [now = now] { return *now; };
    // Gives the same listing whatever the arguments: valid nft JSON with a metainfo entry and no
    // tables or rules. No nft program is run.
    state.nft = [](const std::vector<std::string>&, std::optional<std::string>) {
      return std::optional<std::string>(R"({"nftables":[{"metainfo":{"json_schema_version":1}}]})");
    };
    std::lock_guard lock(state.shared->mutex);
    Security security = *state.shared->value.security;
    // A fixed secret lets a test recompute the MAC of a stored plan.
    security.secret = "test-secret";
    state.shared->value.security.replace(security);
  }
  void SetUp() override {
    // The port is known only once the server listens, so it is written into the settings
    // afterwards. The listener check then probes the port this server really answers on.
    server = std::make_unique<tavrin::testing::LocalServer>(build_router(state));
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.port = server->port();
    state.shared->value.settings.replace(settings);
  }
  CurlResult post(const std::string& path, const std::string& body) {
    return run_curl({"-X", "POST", "-H", "content-type: application/json", "--data-binary", body, server->url(path)});
  }
  // An assertion that ends the function cannot be used where a value is returned, so a bad answer
  // is recorded as a failure and an empty object goes back to the caller.
  json::Object diagnose(const std::string& body = "{}") {
    const CurlResult answer = post("/api/v1/network/diagnostics", body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    auto parsed = json::parse_value(answer.body);
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
  }
  // The request must be the body the diagnosis was made with; both helpers default to "{}", the
  // saved configuration.
  CurlResult plan(const json::Object& diagnostic, const std::string& request = "{}", json::Array profiles = {"Public"}) {
    json::Object body;
    body["diagnostic"] = json::parse_value(request).value();
    body["configuration_id"] = diagnostic.at("configuration_id");
    body["checked_at"] = diagnostic.at("checked_at");
    body["profiles"] = std::move(profiles);
    return post("/api/v1/network/firewall-plan", json::write_compact(body));
  }
  // Returns an empty string for an answer without an error object, so a success shows up as a
  // mismatch of codes instead of an exception.
  static std::string code_of(const CurlResult& answer) {
    auto parsed = json::parse_value(answer.body);
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains("error")) return "";
    return std::string(parsed->as_object().at("error").as_object().at("code").as_string());
  }
  fs::path plans() const { return dir / "firewall-plans"; }
  // Sets just the id and the expiry and leaves the document unsigned, which is enough for tests
  // that count plans or expect expired ones to be cleared away.
  void write_plan_file(const std::string& id, std::uint64_t expires_at) {
    PlanDocument document;
    document.id = id;
    document.expires_at = expires_at;
    tavrin::testing::write_file(plans() / (id + ".json"), json::to_pretty(document));
  }

  fs::path dir = tavrin::testing::temp_folder("network-routes");
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'750'000'000);
  AppState state = tavrin::testing::make_test_state(dir);
  // Declared last and so destroyed first: the server is gone before the state and the clock it
  // uses.
  std::unique_ptr<tavrin::testing::LocalServer> server;
};

std::vector<std::string> check_codes(const json::Object& diagnostic) {
  std::vector<std::string> codes;
  for (const auto& check : diagnostic.at("checks").as_array()) codes.emplace_back(check.as_object().at("code").as_string());
  return codes;
}

// The reference points into the diagnostic passed in, so that object has to outlive it. A missing
// code is recorded as a failure and answered with a static empty object, which is still valid to
// refer to.
const json::Object& check(const json::Object& diagnostic, std::string_view code) {
  for (const auto& entry : diagnostic.at("checks").as_array())
    if (entry.as_object().at("code").as_string() == code) return entry.as_object();
  static const json::Object none;
  ADD_FAILURE() << "no check " << code;
  return none;
}

TEST_F(NetworkRoutes, DiagnosesTheCurrentConfiguration) {
  const json::Object answer = diagnose();
  // The order counts as well as the content. With TLS off there are no https_port or dns checks.
  EXPECT_EQ(check_codes(answer), (std::vector<std::string>{"configuration", "http_listener", "firewall", "internet"}));
  EXPECT_EQ(answer.at("checked_at").to_number<std::int64_t>(), 1'750'000'000);
  // A diagnosis is good for 30 s: 1'750'000'000 + 30.
  EXPECT_EQ(answer.at("expires_at").to_number<std::int64_t>(), 1'750'000'030);
  EXPECT_EQ(answer.at("platform").as_string(), "linux");
  EXPECT_EQ(answer.at("blocking").as_bool(), false);
  // The test server itself answers on the configured port, which is what makes the listener
  // verified.
  EXPECT_EQ(check(answer, "http_listener").at("state").as_string(), "verified_local") << json::write_compact(answer);
  EXPECT_EQ(check(answer, "firewall").at("details").as_object().at("manager").as_string(), "linux");
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(json::write_compact(answer.at("reconnect_urls")),
            R"([{"url":"http://127.0.0.1:)" + port + R"(/settings","scope":"server_loopback"}])");
  EXPECT_EQ(json::write_compact(answer.at("target")),
            R"({"http_port":)" + port + R"(,"http_required":true,"https_port":null,"network":false})");
}

TEST_F(NetworkRoutes, RefusedCombinationsAndTakenPortsAreBlockedChecks) {
  // Network access together with a reverse proxy is a combination the server refuses. The
  // diagnosis still answers 200, as diagnose() expects, and reports the refusal as a blocked
  // check.
  const json::Object proxy =
      diagnose(R"({"settings":{"revision":1,"name":"n","access":"network","port":32180,"result_retention_seconds":1800,)"
               R"("metadata_retention_seconds":86400,"max_queue":64,"max_per_client":16,"max_memory_bytes":134217728,)"
               R"("request_timeout_seconds":1200,"queue_timeout_seconds":1800,"idle_timeout_seconds":300,)"
               R"("require_client_keys":false,"allowed_hosts":[],"default_model":null},)"
               R"("tls":{"mode":"reverse_proxy","domain":"proxy.test"}})");
  EXPECT_EQ(check(proxy, "configuration").at("state").as_string(), "blocked");
  EXPECT_EQ(check(proxy, "configuration").at("details").as_object().at("reason").as_string(),
            "REVERSE_PROXY_REQUIRES_LOCAL");
  EXPECT_TRUE(proxy.at("blocking").as_bool());

  // The port in the address is left at 0, so the kernel picks a free one and getsockname reads it
  // back. The socket is bound without listening, which already keeps others from binding the port.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  // The proposed files are read before the checks: they must exist.
  std::string pattern = (fs::temp_directory_path() / "tavrin-tls-taken-XXXXXX").string();
  // mkdtemp replaces the X characters in the string itself, so the pattern holds the real folder
  // name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path files = pattern;
  for (const char* name : {"cert.pem", "key.pem"}) std::ofstream(files / name) << "PEM\n";
  const json::Object external =
      diagnose(R"({"tls":{"mode":"external","domain":"server.example.test","certificate_file":")" +
               (files / "cert.pem").string() + R"(","key_file":")" + (files / "key.pem").string() +
               R"(","https_port":)" + std::to_string(ntohs(address.sin_port)) + "}}");
  ::close(taken);
  fs::remove_all(files);
  // External TLS adds the https_port and dns checks. There is no tls_files check, because both
  // proposed files could be read.
  EXPECT_EQ(check_codes(external),
            (std::vector<std::string>{"configuration", "https_port", "dns", "http_listener", "firewall", "internet"}));
  EXPECT_EQ(check(external, "https_port").at("details").as_object().at("reason").as_string(), "HTTPS_PORT_UNAVAILABLE");
  EXPECT_EQ(check(external, "https_port").at("state").as_string(), "blocked");
  // The first address offered is the proposed HTTPS one, even though its port is blocked at the
  // moment.
  EXPECT_EQ(json::write_compact(external.at("reconnect_urls").as_array()[0].as_object().at("scope")),
            R"("configured_https")");
}

// Proposed certificate files are read before anything is acknowledged: the
// first one the server cannot read is named, with its path, in a blocking check.
TEST_F(NetworkRoutes, AnUnreadableProposedCertificateFileIsNamed) {
  std::string pattern = (fs::temp_directory_path() / "tavrin-tls-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  for (const char* name : {"cert.pem", "key.pem"}) {
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "PEM\n", 4), 4);
    ::close(fd);
  }
  // A folder can be opened for reading but yields no file content, so it stands for a path that
  // exists and is still unusable.
  fs::create_directory(folder / "folder.pem");
  {
    const int fd = ::open((folder / "large.pem").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Grows the file to 1,048,577 bytes, one more than 1 MiB, without writing any data.
    ASSERT_EQ(::ftruncate(fd, 1024 * 1024 + 1), 0);
    ::close(fd);
  }
  // The chain is left out of the request altogether when there is none, rather than sent as null.
  const auto request = [&](const fs::path& certificate, std::optional<fs::path> chain, const fs::path& key) {
    json::Object tls{{"mode", "external"}, {"domain", "server.example.test"}, {"https_port", 32181},
                     {"certificate_file", certificate.string()}, {"key_file", key.string()}};
    if (chain) tls["chain_file"] = chain->string();
    return json::write_compact(json::Value(json::Object{{"tls", std::move(tls)}}));
  };
  struct Case {
    const char* name;
    fs::path certificate;
    std::optional<fs::path> chain;
    fs::path key;
    const char* file;  // nullptr: every file reads
    const char* reason;
  };
  const fs::path cert = folder / "cert.pem";
  const fs::path key = folder / "key.pem";
  // Each failing row has one bad file and good ones beside it, so the name in the answer must be
  // that file's. The last row reuses the certificate as its chain, so three readable files give no
  // check at all.
  for (const Case& c : {Case{"no such certificate", folder / "missing.pem", std::nullopt, key, "certificate_file", "TLS_FILE_UNAVAILABLE"},
                        Case{"chain too large", cert, folder / "large.pem", key, "chain_file", "TLS_FILE_TOO_LARGE"},
                        Case{"key is a folder", cert, std::nullopt, folder / "folder.pem", "key_file", "TLS_FILE_UNAVAILABLE"},
                        Case{"all readable", cert, cert, key, nullptr, nullptr}}) {
    const CurlResult answer = post("/api/v1/network/diagnostics", request(c.certificate, c.chain, c.key));
    ASSERT_EQ(answer.status, 200u) << c.name << ": " << answer.body;
    const json::Object body = json::parse_value(answer.body).value().as_object();
    // Points into the body, which lives until the end of this round, and stays null when there is
    // no tls_files check.
    const json::Object* named = nullptr;
    for (const json::Value& check : body.at("checks").as_array())
      if (check.as_object().at("code").as_string() == "tls_files") named = &check.as_object();
    if (!c.file) {
      EXPECT_EQ(named, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(named, nullptr) << c.name << ": " << answer.body;
    EXPECT_EQ(named->at("state").as_string(), "blocked") << c.name;
    EXPECT_EQ(body.at("blocking").as_bool(), true) << c.name;
    const json::Object& details = named->at("details").as_object();
    EXPECT_EQ(details.at("file").as_string(), c.file) << c.name;
    EXPECT_EQ(details.at("reason").as_string(), c.reason) << c.name;
    // Picks the path that the expected name refers to. The chain is dereferenced only in the row
    // that names chain_file, and that row has one.
    const fs::path& path = std::string_view(c.file) == "certificate_file" ? c.certificate
                           : std::string_view(c.file) == "chain_file"     ? *c.chain
                                                                          : c.key;
    EXPECT_EQ(details.at("path").as_string(), path.string()) << c.name;
  }
  // Readable files that hold no certificate text are refused as before.
  {
    const int fd = ::open((folder / "binary.pem").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The bytes 0xff and 0xfe do not occur in UTF-8 text. The file reads without trouble, so the
    // refusal is an error answer about the content and not a blocked check.
    ASSERT_EQ(::write(fd, "\xff\xfe", 2), 2);
    ::close(fd);
  }
  EXPECT_EQ(code_of(post("/api/v1/network/diagnostics", request(folder / "binary.pem", std::nullopt, key))), "INVALID_CERTIFICATE");
  fs::remove_all(folder);
}

TEST_F(NetworkRoutes, AnInvalidProposedHttpsConfigurationFailsBeforeAnyCheck) {
  const std::string own_port = std::to_string(server->port());
  // These paths are not created by the test, yet the expected codes speak of the domain, the port
  // or the configuration: the form of the request is judged before the files are read.
  const std::string files = R"("certificate_file":"/tls/cert.pem","key_file":"/tls/key.pem")";
  const struct {
    std::string tls;
    const char* code;
  } cases[] = {
      {R"({"mode":"external","domain":"localhost","https_port":32181,)" + files + "}", "INVALID_DOMAIN"},
      {R"({"mode":"external","domain":"server.example.test","https_port":)" + own_port + "," + files + "}",
       "INVALID_HTTPS_PORT"},
      {R"({"mode":"external","domain":"server.example.test","https_port":32181})", "INVALID_TLS_CONFIGURATION"},
      {R"({"mode":"letsencrypt","domain":"server.example.test","https_port":32181,"terms_accepted":true,)"
       R"("email":"admin@example.test","challenge_method":"tls-alpn-01"})",
       "INVALID_ACME_CHALLENGE_METHOD"},
  };
  for (const auto& c : cases) {
    const CurlResult answer = post("/api/v1/network/diagnostics", R"({"tls":)" + c.tls + "}");
    // Unlike a blocked check inside a 200 answer, an invalid proposal fails the whole request with
    // 400.
    EXPECT_EQ(answer.status, 400u) << c.tls << " " << answer.body;
    EXPECT_EQ(code_of(answer), c.code) << c.tls;
  }
  // Each refusal gave its permit back.
  EXPECT_EQ(state.network_check_permits->load(), 2);
}

TEST_F(NetworkRoutes, BothPermitsHeldIsBusy) {
  // Zero is the state in which both permits are out, reached without two slow requests. The two
  // routes draw on the same counter.
  state.network_check_permits->store(0);
  EXPECT_EQ(code_of(post("/api/v1/network/diagnostics", "{}")), "NETWORK_CHECK_BUSY");
  // The made-up configuration_id and a checked_at of 0 would not pass as a fresh diagnosis. The
  // answer is still busy, so the permit is asked for first.
  const CurlResult answer = post("/api/v1/network/firewall-plan",
                                 R"({"diagnostic":{},"configuration_id":"x","checked_at":0,"profiles":["Public"]})");
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(code_of(answer), "NETWORK_CHECK_BUSY");
}

TEST_F(NetworkRoutes, APlanFromAFreshDiagnostic) {
  const json::Object diagnostic = diagnose();
  *now += 30;
  // The diagnosis is exactly 30 s old here, the last age accepted. A profile named twice is let
  // through and stays twice in the answer.
  const CurlResult answer = plan(diagnostic, "{}", json::Array{"Public", "Public"});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json::Object body = json::parse_value(answer.body).value().as_object();
  std::vector<std::string> keys;
  // Collects the names in the order they were sent, so the comparison fixes the order of the
  // members as well.
  for (const auto& member : body) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "expires_at", "target", "profiles", "scope", "program", "arguments",
                                            "requires_local_administrator", "execution"}));
  const std::string id(body.at("id").as_string());
  // The plan lives 300 s from its making, not from the diagnosis: 1'750'000'030 + 300.
  EXPECT_EQ(body.at("expires_at").to_number<std::int64_t>(), 1'750'000'330);
  EXPECT_EQ(json::write_compact(body.at("profiles")), R"(["Public","Public"])");
  EXPECT_EQ(json::write_compact(body.at("arguments")), R"(["--apply-network-plan",")" + id + R"("])");

  const std::string file = tavrin::testing::read_file(plans() / (id + ".json"));
  auto stored = json::read_json<PlanDocument>(file);
  ASSERT_TRUE(stored);
  // Parsing the file and writing it again gives the same bytes, so it holds nothing that
  // PlanDocument would lose and is in the pretty form.
  EXPECT_EQ(json::to_pretty(*stored), file);
  EXPECT_EQ(stored->id, id);
  // Recomputed over the stored document, which shows that what was signed is what was saved.
  EXPECT_EQ(stored->mac, keyed_hmac_hex("test-secret", firewall_plan_mac_text(*stored)));
  EXPECT_TRUE(fs::exists(plans() / "configuration.lock"));
}

TEST_F(NetworkRoutes, StaleOrChangedDiagnosticsAreRefused) {
  // With the diagnosis made at T, the clock goes to T + 31, which is too old, then to T - 1, where
  // the diagnosis lies in the future, and back to T. There its age is 0, so the last refusal can
  // come only from the changed settings.
  const json::Object diagnostic = diagnose();
  *now += 31;
  EXPECT_EQ(code_of(plan(diagnostic)), "NETWORK_DIAGNOSTIC_STALE") << "31 s old";
  *now -= 32;
  EXPECT_EQ(code_of(plan(diagnostic)), "NETWORK_DIAGNOSTIC_STALE") << "1 s ahead";
  *now += 1;
  {
    std::lock_guard lock(state.shared->mutex);
    // Works on a copy and swaps it in whole, under the lock that guards the state shared with the
    // server.
    Settings settings = *state.shared->value.settings;
    settings.port = static_cast<std::uint16_t>(settings.port + 1);
    settings.revision += 1;
    state.shared->value.settings.replace(settings);
  }
  const CurlResult changed = plan(diagnostic);
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(code_of(changed), "NETWORK_DIAGNOSTIC_STALE") << "port changed";
}

TEST_F(NetworkRoutes, ProfileListsOutsideTheRule) {
  const json::Object diagnostic = diagnose();
  // An empty list, four entries and a name in lower case. The second has three distinct names, so
  // the entries are counted before duplicates could be merged.
  for (const json::Array& profiles : {json::Array{}, json::Array{"Domain", "Private", "Public", "Public"},
                                      json::Array{"public"}}) {
    const CurlResult answer = plan(diagnostic, "{}", profiles);
    EXPECT_EQ(answer.status, 400u) << json::write_compact(profiles);
    EXPECT_EQ(code_of(answer), "INVALID_FIREWALL_PLAN");
  }
  // A refused request may leave the lock file in the folder but no plan: more than one entry would
  // mean that something else was written.
  EXPECT_FALSE(fs::exists(plans()) && std::distance(fs::directory_iterator(plans()), {}) > 1);
}

TEST_F(NetworkRoutes, TenLivePlansAreTheLimitAndExpiredOnesGo) {
  fs::create_directories(plans());
  // The format pads to 32 hexadecimal digits, so 9 becomes 31 zeros and a 9, which has the form of
  // a plan id. The ten files are still good for 100 s.
  for (int i = 0; i < 10; ++i) write_plan_file(fmt::format("{:032x}", i), *now + 100);
  write_plan_file("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", *now - 1);  // not a plan id: neither counted nor deleted
  const json::Object diagnostic = diagnose();
  const CurlResult refused = plan(diagnostic);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(code_of(refused), "FIREWALL_PLAN_LIMIT");

  // Writes the same ten files again with an expiry one second in the past. The clock has not
  // moved, so the diagnosis is still fresh and the next plan meets no limit.
  for (int i = 0; i < 10; ++i) write_plan_file(fmt::format("{:032x}", i), *now - 1);
  ASSERT_EQ(plan(diagnostic).status, 200u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(fs::exists(plans() / fmt::format("{:032x}.json", i)));
  EXPECT_TRUE(fs::exists(plans() / "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.json"));
}

TEST_F(NetworkRoutes, TheConfigurationLockHeldOrLinked) {
  const json::Object diagnostic = diagnose();
  fs::create_directories(plans());
  tavrin::testing::write_file(plans() / "configuration.lock", "");
  // A flock lock belongs to the open file description. The route opens the file for itself and so
  // conflicts with this one, although both are in the same process; closing the descriptor
  // releases it.
  const int held = ::open((plans() / "configuration.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const CurlResult busy = plan(diagnostic);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(code_of(busy), "NETWORK_CONFIGURATION_BUSY");
  ::close(held);

  // The old lock file has to go before a hard link can take its name.
  fs::remove(plans() / "configuration.lock");
  tavrin::testing::write_file(dir / "elsewhere.lock", "");
  // The lock file now has a second name outside the plans folder. It is a regular file that nobody
  // has locked, so the link is what the route refuses, with 400 instead of the 409 for a lock that
  // is held.
  fs::create_hard_link(dir / "elsewhere.lock", plans() / "configuration.lock");
  const CurlResult unsafe = plan(diagnostic);
  EXPECT_EQ(unsafe.status, 400u);
  EXPECT_EQ(code_of(unsafe), "FIREWALL_PLAN_UNSAFE");
}

}  // namespace
}  // namespace tavrin::server
