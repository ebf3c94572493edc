// HTTPS through the test build of the server, with a fixture root: the TLS
// listener under `openssl s_client` and curl, the plain-HTTP rules while
// HTTPS is on, PUT /api/v1/tls in mode "external" and its refusals, the
// reload of replaced files, start-up, and the reverse-proxy mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tls/tests/tls_management.hpp"
#include "test-support/tls_fixtures.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

using test_support::shell_output;
namespace fs = std::filesystem;
using test_support::CertificateFiles;
using test_support::read_text;
using namespace std::chrono_literals;

// Sent as the TLS server name, Host header and certificate name. Several expected strings below
// spell the domain out literally, so a new value here has to be repeated in them.
constexpr std::string_view served_domain = "d.example.test";

std::string header_value(const CurlResult& result, std::string_view name) {
  for (const auto& [key, value] : result.headers)
    if (key == name) return value;
  return "<none>";
}

bool has_header(const CurlResult& result, std::string_view name) { return header_value(result, name) != "<none>"; }

// openssl prints one line of the form notAfter=DATE, cut keeps what follows the equals sign, and
// date turns it into seconds since the epoch, the unit TlsState::expires_at is compared in. stoull
// stops at the trailing newline and throws if the commands printed no number.
std::uint64_t end_date_of(const fs::path& certificate) {
  const std::string text = shell_output("date -d \"$(openssl x509 -enddate -noout -in '" + certificate.string() +
                                 "' | cut -d= -f2)\" +%s");
  return std::stoull(text);
}

// The result keeps the newline openssl prints, which HeldConnection::peer_fingerprint appends too,
// so the two strings can be compared whole.
std::string fingerprint_of(const fs::path& certificate) {
  return shell_output("openssl x509 -noout -fingerprint -sha256 -in '" + certificate.string() + "'");
}

// A TLS connection held open across a reload.
class HeldConnection {
 public:
  // A refused TCP connection returns early with ssl_ still null and connected_ false. Check
  // connected() before calling get_health, which needs a finished handshake.
  HeldConnection(unsigned short port, const fs::path& root) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context_, root.c_str(), nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // The server name goes out in the first handshake message, so it has to be set before
    // SSL_connect.
    SSL_set_tlsext_host_name(ssl_, std::string(served_domain).c_str());
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it
  // and it is closed separately. No TLS shutdown is sent; the server just sees the TCP connection
  // end.
  ~HeldConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(context_);
  }
  bool connected() const { return connected_; }
  // SHA-256 of the certificate the server presented, as `openssl x509 -fingerprint` writes it.
  std::string peer_fingerprint() const {
    // The get1 call hands over a reference of its own, which X509_free below has to release.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (!peer) return "";
    unsigned char digest[32];
    unsigned int length = 0;
    X509_digest(peer, EVP_sha256(), digest, &length);
    X509_free(peer);
    // Prefix, upper-case hex pairs, colons between them and the final newline all have to match
    // the command's output character for character, because callers compare with fingerprint_of.
    std::string text = "sha256 Fingerprint=";
    // Room for two hex digits, a colon and the terminating zero. The last byte is written without
    // the colon.
    char hex[4];
    for (unsigned i = 0; i < length; ++i) {
      std::snprintf(hex, sizeof hex, i + 1 < length ? "%02X:" : "%02X", digest[i]);
      text += hex;
    }
    return text + "\n";
  }
  // Sends one request on the connection already open and returns what a single read yields, at
  // most 4096 bytes of headers and body. `port` goes into the Host header and opens nothing. The
  // connection stays up, so a test can call this again after a reload; a failed write or read
  // gives an empty string.
  std::string get_health(unsigned short port) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: " + std::string(served_domain) + ":" + std::to_string(port) + "\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    char buffer[4096];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  // Null and -1 mark what was not acquired, so the destructor can run after a constructor that
  // returned early.
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

bool port_accepts(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The IPv4 addresses listening on `port`, from /proc/net/tcp (or that table's text).
std::set<std::string> listening_addresses(unsigned short port, const std::optional<std::string>& text = std::nullopt) {
  std::set<std::string> addresses;
  // This process's own table covers its own network namespace. For a server in another namespace
  // the caller passes that namespace's table as `text`.
  std::istringstream table(text ? *text : read_text("/proc/net/tcp"));
  std::string line;
  // The first line holds the column titles and is dropped.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // The local column reads like 0100007F:1F90, address and port in hex. Here 1F90 is 8080, and
    // the row counts when that equals `port` and the state is listening.
    if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    in_addr address{static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16))};
    addresses.insert(::inet_ntoa(address));
  }
  return addresses;
}

// The states ("0A" listening, "05" FIN_WAIT2, "06" TIME_WAIT, ...) of the
// IPv4 sockets whose local port is `port`, from /proc/net/tcp.
std::multiset<std::string> local_port_states(unsigned short port) {
  // A multiset, because several sockets can share a state and callers compare the count of one
  // state with the total.
  std::multiset<std::string> states;
  std::istringstream table(read_text("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // Matches the local column alone. On loopback the client's end of a connection has this port
    // in the remote column, so just the server's ends are counted.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) states.insert(state);
  }
  return states;
}

// The proxy tests skip themselves when this path does not exist.
constexpr const char* nginx_binary = "/usr/sbin/nginx";

// nginx in the foreground as a local TLS-ending proxy: Host without the port, the scheme in X-Forwarded-Proto.
std::string nginx_proxy_config(const fs::path& prefix, unsigned short listen_port, unsigned short server_port,
                               const CertificateFiles& leaf) {
  // Running without a daemon or master keeps nginx a single foreground process that ServerProcess
  // can own. The pid file and every temp path sit under the prefix, so system directories are not
  // needed. $host carries no port, which suits a public port of 443, and
  // $proxy_add_x_forwarded_for appends the client's address to whatever list the client sent.
  const std::string p = prefix.string();
  return "daemon off;\nmaster_process off;\npid " + p + "/nginx.pid;\nerror_log stderr warn;\n"
         "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
         "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p + "/uwsgi;\n  scgi_temp_path " + p + "/scgi;\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(listen_port) + " ssl;\n"
         "    server_name " + std::string(served_domain) + ";\n"
         "    ssl_certificate " + leaf.certificate.string() + ";\n    ssl_certificate_key " + leaf.key.string() + ";\n"
         "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(server_port) + ";\n"
         "      proxy_set_header Host $host;\n      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n}\n";
}

// nginx as above, its clients curl from a loopback address of their own.
struct NginxProxy {
  // The lambda creates the folders and writes the configuration while the arguments for `process`
  // are being built, so both exist before nginx starts. It reads `port`, which therefore has to be
  // initialised first.
  NginxProxy(const fs::path& prefix, unsigned short server_port, const CertificateFiles& leaf)
      : port(free_port()),
        process(
            [&] {
              fs::create_directories(prefix / "logs");
              write_file(prefix / "nginx.conf", nginx_proxy_config(prefix, port, server_port, leaf));
              // The -e option sends errors from before the configuration is read to stderr as
              // well, so a failed start shows up in process.stderr_text().
              return std::vector<std::string>{"-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-e", "stderr"};
            }(),
            ServerLaunch{nginx_binary, {}}) {}

  CurlResult send(const CertificateFiles& root, const std::string& client, const std::string& method,
                  const std::string& path, const std::string& body = "", const std::vector<std::string>& headers = {}) const {
    std::vector<std::string> args{"--http1.1", "--interface", client, "--cacert", root.certificate.string(), "--resolve",
                                  std::string(served_domain) + ":" + std::to_string(port) + ":127.0.0.1", "-X", method};
    for (const auto& header : headers) args.insert(args.end(), {"-H", header});
    // An empty body leaves the option out, so a GET carries no body and none of the headers curl
    // adds for one.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back("https://" + std::string(served_domain) + ":" + std::to_string(port) + path);
    return run_curl(args);
  }

  // /health through the proxy once it serves.
  CurlResult ready(const CertificateFiles& root) const {
    // Tries up to 100 times with 50 ms between tries, about 5 s plus the requests themselves. The
    // last answer is returned even if it is not 200, so callers assert on its status. A 200 needs
    // both nginx and the server behind it.
    CurlResult health;
    for (int i = 0; i < 100 && health.status != 200u; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
      health = send(root, "127.0.0.1", "GET", "/health");
    return health;
  }

  // Has to stay above `process`: members are initialised in declaration order, and the
  // configuration written for `process` contains this number.
  unsigned short port;
  ServerProcess process;
};

// Each test gets its own certificates, data directory and pair of ports, and starts the server
// itself, since some tests first write a state file or choose another launch. Helpers named after
// a transport go through TlsManagement; stored_state reads the server's file directly, so tests
// can compare what is answered with what is recorded.
class HttpsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both leaves are signed by the same root for the same domain and differ in key. Either pair
    // is acceptable to the server, while one's certificate with the other's key is a mismatch.
    root = test_support::make_root_authority(certs.path(), "root");
    ASSERT_TRUE(root) << "openssl";
    leaf = test_support::make_server_leaf(certs.path(), "leaf", *root, {std::string(served_domain)});
    second = test_support::make_server_leaf(certs.path(), "second", *root, {std::string(served_domain)});
    ASSERT_TRUE(leaf && second);
  }

  // Replaces any earlier process and returns once the ready line has been read. The data directory
  // and ports belong to the fixture, so a second start in one test finds the state the first one
  // left.
  void start(const std::string& program = TAVRIN_TEST_SERVER_BINARY) {
    // The fixture root is handed over through the environment so that leaves signed by it are
    // accepted. The short pass of 200 ms lets the polling loops below, mostly 100 rounds of 50 ms,
    // span many passes.
    process.emplace(std::vector<std::string>{"--data-dir", data.path().string(), "--port", std::to_string(http_port)},
                    ServerLaunch{program, {"TAVRIN_TEST_TLS_ROOTS_FILE=" + root->certificate.string(),
                                           "TAVRIN_TEST_TLS_PASS_MS=200"}});
    ASSERT_EQ(process->read_line(), "SERVER_READY port=" + std::to_string(http_port) + " transport=http")
        << process->stderr_text();
  }

  // The two file members appear for mode "external" alone; other modes ignore the paths. Paths are
  // inserted without JSON escaping, so they must hold no quotes or backslashes. The text ends with
  // the closing brace, which the reverse-proxy tests rely on to add a member.
  std::string config_json(const std::string& mode, const fs::path& certificate, const fs::path& key,
                          unsigned short port, bool hsts = true) const {
    std::string files;
    if (mode == "external")
      files = R"("certificate_file":")" + certificate.string() + R"(","key_file":")" + key.string() + R"(",)";
    return R"({"mode":")" + mode + R"(","domain":")" + std::string(served_domain) + R"(","https_port":)" +
           std::to_string(port) + "," + files + R"("terms_accepted":false,"hsts_enabled":)" + (hsts ? "true" : "false") +
           R"(,"hsts_max_age_seconds":86400})";
  }

  TlsManagement management() const { return {http_port, https_port, std::string(served_domain), root->certificate}; }
  CurlResult plain(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) const {
    return management().plain(method, path, body, headers);
  }
  CurlResult manage(const std::string& method, const std::string& path, const std::string& body = "") const {
    return management().manage(method, path, body);
  }
  CurlResult secure(const std::string& version, const std::string& path, const std::vector<std::string>& extra = {}) const {
    return management().secure(version, path, extra);
  }
  // Gives an empty string on success, a bare code such as CERTIFICATE_KEY_MISMATCH when the
  // operation ran and failed, and "HTTP 400 CODE" when the request itself was refused.
  std::string change(const std::string& body, json::Value* result = nullptr) const {
    return management().change(body, result);
  }

  std::string enable_external(const fs::path& certificate, const fs::path& key, json::Value* result = nullptr) {
    return change(R"({"enabled":true,"config":)" + config_json("external", certificate, key, https_port) + "}", result);
  }

  // Text that does not parse gives a default TlsState instead of throwing, so a polling loop can
  // just read again.
  TlsState stored_state() const {
    return json::read_json<TlsState>(platform::testing::read_file(data / "tls/state.json")).value_or(TlsState{});
  }

  // The piped echo ends stdin at once, so s_client leaves after the handshake, and timeout bounds
  // a hang. stderr is merged in because a refused handshake reports there.
  std::string s_client(const std::string& options) const {
    return shell_output("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(https_port) +
                 " -servername " + std::string(served_domain) + " -CAfile '" + root->certificate.string() + "' " + options +
                                    " 2>&1");
  }

  // The directories are declared before `process`, so they are destroyed after it and the server
  // does not lose its files while it still runs.
  platform::testing::TempDir certs;
  platform::testing::TempDir data;
  std::optional<CertificateFiles> root, leaf, second;
  // Chosen once per test, so a server restarted within the test comes back on the same ports.
  unsigned short http_port = free_port();
  unsigned short https_port = free_port();
  std::optional<ServerProcess> process;
};

// Follows one server through its states in order: enabled, changed in place with HSTS off, then
// disabled. Later checks depend on the earlier steps.
TEST_F(HttpsServer, ExternalModeServesTlsAndTheHttpsRules) {
  start();
  json::Value result;
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key, &result), "");
  EXPECT_EQ(json::write_compact(result),
            R"({"canonical_url":"https://d.example.test:)" + std::to_string(https_port) + R"(","mode":"external"})");
  struct stat info {};
  // The state file can hold the private key as text, so file and folder are open to their owner
  // alone. The mask 0777 drops the file-type bits that st_mode also carries.
  ASSERT_EQ(::stat((data / "tls/state.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "tls").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const TlsState tls = stored_state();
  EXPECT_TRUE(tls.enabled);
  EXPECT_EQ(tls.expires_at, end_date_of(leaf->certificate));
  EXPECT_EQ(tls.failures, 0u);

  // TLS 1.3 and 1.2 verify; 1.1 is refused; ALPN picks what is asked.
  const std::string verify = "-verify_hostname " + std::string(served_domain);
  // With -verify_hostname, return code 0 covers both the chain up to the fixture root and the name
  // in the certificate.
  EXPECT_NE(s_client(verify + " -tls1_3").find("Verify return code: 0 (ok)"), std::string::npos);
  const std::string tls12 = s_client(verify + " -tls1_2");
  EXPECT_NE(tls12.find("Verify return code: 0 (ok)"), std::string::npos);
  EXPECT_NE(tls12.find("TLSv1.2"), std::string::npos);
  // Security level 0 lets the client offer TLS 1.1 at all. Without it the client could give up by
  // itself and the check would say nothing about the server.
  EXPECT_EQ(s_client("-tls1_1 -cipher DEFAULT@SECLEVEL=0").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(s_client("-alpn h2").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(s_client("-alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);

  for (const std::string version : {"--http2", "--http1.1"}) {
    auto health = secure(version, "/health");
    // The body is compared whole, so the version number here and in the later health checks has to
    // move with the server's.
    EXPECT_EQ(health.body, R"({"status":"ok","version":"1.0.4"})") << version;
    EXPECT_EQ(health.protocol, version == "--http2" ? "HTTP/2" : "HTTP/1.1");
    EXPECT_EQ(header_value(health, "strict-transport-security"), "max-age=86400") << version;
  }
  // Another host over HTTPS, and plain HTTP, get no HSTS.
  auto by_address = run_curl({"--http1.1", "-k", "https://127.0.0.1:" + std::to_string(https_port) + "/health"});
  // Curl needs -k for this request because the certificate names the domain, not 127.0.0.1.
  EXPECT_EQ(by_address.status, 200u);
  EXPECT_FALSE(has_header(by_address, "strict-transport-security"));
  const std::string canonical = "https://d.example.test:" + std::to_string(https_port);
  // A page is redirected with its path and query kept. The API request further down is refused
  // with 426 instead, and its location is the bare canonical address without the path.
  auto page = plain("GET", "/models?tab=catalog");
  EXPECT_EQ(page.status, 307u);
  EXPECT_EQ(header_value(page, "location"), canonical + "/models?tab=catalog");
  EXPECT_EQ(page.body, "");
  EXPECT_FALSE(has_header(page, "strict-transport-security"));
  auto api = plain("GET", "/api/v1/status");
  EXPECT_EQ(api.status, 426u);
  EXPECT_EQ(header_value(api, "location"), canonical);
  EXPECT_EQ(api.body, R"({"error":{"code":"HTTPS_REQUIRED","canonical_url":")" + canonical + R"("}})");
  EXPECT_EQ(header_value(api, "upgrade"), "TLS/1.2, HTTP/1.1");
  // header_value compares names exactly, so this has to use the capital letter the response
  // carries.
  EXPECT_EQ(header_value(api, "Connection"), "upgrade");
  // HTTP/2 has no Upgrade: the refusal and its address stay.
  const auto api_h2 = run_curl({"--http2-prior-knowledge", "http://127.0.0.1:" + std::to_string(http_port) + "/api/v1/status"});
  EXPECT_EQ(api_h2.status, 426u);
  EXPECT_EQ(header_value(api_h2, "location"), canonical);
  EXPECT_FALSE(has_header(api_h2, "upgrade"));
  auto challenge = plain("GET", "/.well-known/acme-challenge/x", "", {"Host: foreign.example.org"});
  // An empty 404 rather than a redirect: challenge paths are answered over plain HTTP even for a
  // Host that is not the configured domain.
  EXPECT_EQ(challenge.status, 404u);
  EXPECT_EQ(challenge.body, "");
  auto status = secure("--http1.1", "/api/v1/status");
  EXPECT_EQ(json::parse_value(status.body)->as_object().at("tls").as_object().at("active"), true);

  // With HSTS off the header says max-age=0.
  ASSERT_EQ(change(R"({"enabled":true,"config":)" +
                   config_json("external", leaf->certificate, leaf->key, https_port, false) + "}"),
            "");
  EXPECT_EQ(header_value(secure("--http2", "/health"), "strict-transport-security"), "max-age=0");

  // Disabled: 200 {"enabled":false}, the port closes, plain HTTP is served again.
  auto off = manage("PUT", "/api/v1/tls", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, R"({"enabled":false})");
  // The listener may close slightly after the answer is sent, so the port is polled for up to
  // about 5 s.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i, std::this_thread::sleep_for(50ms)) closed = !port_accepts(https_port);
  EXPECT_TRUE(closed);
  EXPECT_EQ(plain("GET", "/api/v1/status").status, 200u);
  // Disabling removes the stored configuration too, so enabling again needs a full one.
  EXPECT_FALSE(stored_state().config);
}

// Switched off while a client holds a connection, which the server then
// closes: that connection lingers in TIME_WAIT on the HTTPS port. Switched
// on again at once, the port is still the server's to bind.
TEST_F(HttpsServer, SwitchedOffAndOnAgainAtOnce) {
  start();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  {
    HeldConnection held(https_port, root->certificate);
    ASSERT_TRUE(held.connected());
    // A full exchange first, so the server really has this connection in use when HTTPS is
    // switched off.
    ASSERT_NE(held.get_health(https_port).find(R"("status":"ok")"), std::string::npos);
    ASSERT_EQ(manage("PUT", "/api/v1/tls", R"({"enabled":false})").status, 200u);
    bool closed_by_server = false;
    // State 05 on the server's end means it has sent its close and the client's kernel has
    // acknowledged it, while `held` has not closed yet. That proves the server closed first, and
    // the side that closes first is the one left in TIME_WAIT.
    for (int i = 0; i < 200 && !closed_by_server; ++i, std::this_thread::sleep_for(25ms))
      closed_by_server = local_port_states(https_port).count("05") == 1;
    ASSERT_TRUE(closed_by_server) << ::testing::PrintToString(local_port_states(https_port));
  }
  bool lingering = false;
  // Leaving the scope above closed the client's end, which moves the server's socket on to
  // TIME_WAIT. The loop waits until every entry on the port is in that state, so no listener or
  // live connection can explain a failure to bind.
  for (int i = 0; i < 200 && !lingering; ++i, std::this_thread::sleep_for(10ms)) {
    const auto states = local_port_states(https_port);
    lingering = !states.empty() && states.count("06") == states.size();
  }
  ASSERT_TRUE(lingering) << "only TIME_WAIT holds the port: " << ::testing::PrintToString(local_port_states(https_port));
  // Linux refuses to bind a port with TIME_WAIT sockets on it unless the new socket sets
  // SO_REUSEADDR, so this enable fails if the listener is opened without it.
  EXPECT_EQ(enable_external(leaf->certificate, leaf->key), "");
  EXPECT_EQ(secure("--http1.1", "/health").status, 200u);
  EXPECT_EQ(listening_addresses(https_port), std::set<std::string>{"127.0.0.1"});
}

// Tries one refusal after another against a server already serving `leaf`: first problems with the
// files, then with the request, then a clash with a running change.
TEST_F(HttpsServer, ExternalRefusalsLeaveTheOldCertificateServing) {
  start();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  const std::string served = fingerprint_of(leaf->certificate);

  EXPECT_EQ(enable_external(leaf->certificate, second->key), "CERTIFICATE_KEY_MISMATCH");
  // A fresh connection, since one opened earlier would keep its old certificate whatever the
  // listener now uses.
  HeldConnection after_mismatch(https_port, root->certificate);
  ASSERT_TRUE(after_mismatch.connected());
  EXPECT_EQ(after_mismatch.peer_fingerprint(), served);

  // One byte over 1 MiB (1,048,576). The content is no certificate, so the code expected here also
  // shows that size is judged before the text is parsed.
  platform::testing::write_file(certs / "big.pem", std::string(1'048'577, 'a'));
  EXPECT_EQ(enable_external(certs / "big.pem", leaf->key), "TLS_FILE_TOO_LARGE");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang. The change
  // has to come back with an error instead.
  ASSERT_EQ(::mkfifo((certs / "fifo").c_str(), 0600), 0);
  // The link leads to a valid certificate, so the refusal is about it being a link and not about
  // its content.
  fs::create_symlink(leaf->certificate, certs / "link.pem");
  fs::create_directories(certs / "folder");
  for (const char* name : {"fifo", "link.pem", "folder", "missing.pem"})
    EXPECT_EQ(enable_external(certs / name, leaf->key), "TLS_FILE_UNAVAILABLE") << name;

  // Refusals of the request itself.
  EXPECT_EQ(change(R"({"enabled":true,"config":)" + config_json("external", leaf->certificate, leaf->key, http_port) + "}"),
            "HTTP 400 INVALID_HTTPS_PORT");
  {
    // This socket listens on the port for the length of the block, so the server cannot bind it
    // and has to refuse the change.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const unsigned short taken = free_port();
    address.sin_port = htons(taken);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(holder, 1);
    EXPECT_EQ(change(R"({"enabled":true,"config":)" + config_json("external", leaf->certificate, leaf->key, taken) + "}"),
              "HTTP 400 HTTPS_PORT_UNAVAILABLE");
    ::close(holder);
  }
  {
    // A change waiting for the network configuration lock keeps its operation open.
    fs::create_directories(data / "firewall-plans");
    platform::testing::write_file(data / "firewall-plans/configuration.lock", "");
    // A flock belongs to the open file, not to one descriptor. O_CLOEXEC keeps the curl processes
    // started below from inheriting it, so the close at the end of the block really releases the
    // lock.
    const int lock = ::open((data / "firewall-plans/configuration.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::string body = R"({"enabled":true,"config":)" + config_json("external", leaf->certificate, leaf->key, https_port) + "}";
    // 202 says the change was accepted but had not finished when the answer was sent, because it
    // waits for the lock. The identical second request is then turned away with 409 instead of
    // being queued.
    EXPECT_EQ(manage("PUT", "/api/v1/tls", body).status, 202u);
    auto second_change = manage("PUT", "/api/v1/tls", body);
    EXPECT_EQ(second_change.status, 409u);
    EXPECT_EQ(error_of(second_change), "OPERATION_IN_PROGRESS");
    ::close(lock);
  }
  auto off = manage("PUT", "/api/v1/tls", R"({"enabled":false})");
  EXPECT_EQ(off.status, 200u);
  // The disable just above dropped the configuration, so "enabled" on its own has nothing to
  // switch on.
  auto none = plain("PUT", "/api/v1/tls", R"({"enabled":true})");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(error_of(none), "TLS_CONFIGURATION_REQUIRED");
}

TEST_F(HttpsServer, ReplacedFilesServeWithinAPassOnTheSameSocket) {
  start();
  // The server is pointed at copies, so the originals stay unchanged as the reference for the
  // fingerprints.
  fs::copy_file(leaf->certificate, certs / "live.pem");
  fs::copy_file(leaf->key, certs / "live.key");
  ASSERT_EQ(enable_external(certs / "live.pem", certs / "live.key"), "");
  HeldConnection before(https_port, root->certificate);
  ASSERT_TRUE(before.connected());
  EXPECT_EQ(before.peer_fingerprint(), fingerprint_of(leaf->certificate));

  // A key that does not fit is recorded and changes nothing.
  fs::copy_file(second->key, certs / "live.key", fs::copy_options::overwrite_existing);
  bool recorded = false;
  for (int i = 0; i < 100 && !recorded; ++i, std::this_thread::sleep_for(50ms))
    recorded = stored_state().last_error == std::optional<std::string>("CERTIFICATE_KEY_MISMATCH");
  EXPECT_TRUE(recorded);
  EXPECT_EQ(HeldConnection(https_port, root->certificate).peer_fingerprint(), fingerprint_of(leaf->certificate));

  // Now certificate and key both come from `second`, so the pair fits again and a later pass can
  // take it up.
  fs::copy_file(second->certificate, certs / "live.pem", fs::copy_options::overwrite_existing);
  bool replaced = false;
  // Each round opens a new connection, because a certificate is presented during the handshake and
  // an open connection never shows the new one.
  for (int i = 0; i < 100 && !replaced; ++i, std::this_thread::sleep_for(50ms))
    replaced = HeldConnection(https_port, root->certificate).peer_fingerprint() == fingerprint_of(second->certificate);
  EXPECT_TRUE(replaced);
  const TlsState tls = stored_state();
  // The successful reload clears both the failure count and the error recorded for the mismatched
  // key.
  EXPECT_EQ(tls.failures, 0u);
  EXPECT_FALSE(tls.last_error);
  // The connection opened before keeps its certificate and is still served.
  EXPECT_EQ(before.peer_fingerprint(), fingerprint_of(leaf->certificate));
  EXPECT_NE(before.get_health(https_port).find(R"({"status":"ok","version":"1.0.4"})"), std::string::npos);
}

TEST_F(HttpsServer, SelfSignedIsNotPubliclyTrustedOnTheShippedServer) {
  auto self = test_support::make_self_signed_leaf(certs.path(), "self", {std::string(served_domain)});
  ASSERT_TRUE(self);
  // start() is not used here: it would launch the test build with the fixture root as a trust
  // anchor, and this test is about the server without that setting.
  process.emplace(std::vector<std::string>{"--data-dir", data.path().string(), "--port", std::to_string(http_port)});
  ASSERT_EQ(process->read_line(), "SERVER_READY port=" + std::to_string(http_port) + " transport=http");
  EXPECT_EQ(enable_external(self->certificate, self->key), "CERTIFICATE_NOT_PUBLICLY_TRUSTED");
  const TlsState tls = stored_state();
  // The refused change is written to the state file as one failure with its code, but no retry
  // time is set and HTTPS stays off.
  EXPECT_EQ(tls.failures, 1u);
  EXPECT_EQ(tls.last_error, std::optional<std::string>("CERTIFICATE_NOT_PUBLICLY_TRUSTED"));
  EXPECT_FALSE(tls.retry_at);
  EXPECT_FALSE(tls.enabled);
  // The fixture root is no public root either.
  EXPECT_EQ(enable_external(leaf->certificate, leaf->key), "CERTIFICATE_NOT_PUBLICLY_TRUSTED");
}

// Writes the state file by hand and starts the server three times over it: with usable material,
// with the port taken, and with the material gone.
TEST_F(HttpsServer, StartUpServesStoredMaterialOrRecordsWhy) {
  TlsState stored;
  stored.enabled = true;
  stored.config = json::read_json<TlsConfig>(config_json("external", leaf->certificate, leaf->key, https_port)).value();
  // The certificate and key are stored as text, which gives the server something to serve from
  // before it has read the files named in the configuration.
  stored.material = Material{read_text(leaf->certificate), read_text(leaf->key)};
  platform::testing::write_file(data / "tls/state.json", json::to_pretty(stored));
  start();
  // Up by SERVER_READY: no wait.
  EXPECT_EQ(secure("--http1.1", "/health").status, 200u);
  // The running server has to go before the holder below can take its port.
  process.reset();

  // Held port: recorded, then served a pass after it frees.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(https_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server just stopped may have left connections in TIME_WAIT on this port, and without
  // SO_REUSEADDR the test's own bind could fail because of them.
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::listen(holder, 1);
  // start() still asserts the ready line, so a taken HTTPS port must not keep the server from
  // coming up on plain HTTP.
  start();
  EXPECT_EQ(stored_state().last_error, std::optional<std::string>("HTTPS_PORT_UNAVAILABLE"));
  // At least one rather than exactly one, since further passes may have failed before the file is
  // read.
  EXPECT_GE(stored_state().failures, 1u);
  ::close(holder);
  bool served = false;
  // No request asks for a retry; the server's own pass has to bind the port once the holder has
  // let go.
  for (int i = 0; i < 100 && !served; ++i, std::this_thread::sleep_for(50ms))
    served = secure("--http1.1", "/health").status == 200u;
  EXPECT_TRUE(served);
  EXPECT_EQ(stored_state().failures, 0u);
  process.reset();

  // No material: recorded, plain HTTP only.
  stored.material.reset();
  // Set to zero so that the exact count of 1 expected below comes from this start.
  stored.failures = 0;
  platform::testing::write_file(data / "tls/state.json", json::to_pretty(stored));
  start();
  const TlsState after = stored_state();
  EXPECT_EQ(after.last_error, std::optional<std::string>("TLS_LOCAL_CONFIGURATION_REQUIRED"));
  EXPECT_EQ(after.failures, 1u);
  // `enabled` is still true in the stored state, yet without material no listener is opened.
  EXPECT_FALSE(port_accepts(https_port));
}

// The listeners follow the access mode: network access binds them again on
// every interface, the same port and certificate.
TEST_F(HttpsServer, AccessModeChangeBindsTheListenersAgain) {
  start();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  EXPECT_EQ(listening_addresses(https_port), std::set<std::string>{"127.0.0.1"});

  // The settings are read, changed in one member and sent back whole, so the remaining members
  // keep the values the server gave.
  auto settings = json::parse_value(manage("GET", "/api/v1/settings").body);
  ASSERT_TRUE(settings && settings->is_object());
  settings->as_object()["access"] = "network";
  ASSERT_EQ(manage("PUT", "/api/v1/settings", json::write_compact(*settings)).status, 200u);

  std::set<std::string> bound;
  for (int i = 0; i < 200 && bound != std::set<std::string>{"0.0.0.0"}; ++i, std::this_thread::sleep_for(50ms))
    bound = listening_addresses(https_port);
  EXPECT_EQ(bound, std::set<std::string>{"0.0.0.0"});
  HeldConnection after(https_port, root->certificate);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.peer_fingerprint(), fingerprint_of(leaf->certificate));
  EXPECT_NE(after.get_health(https_port).find(R"({"status":"ok","version":"1.0.4"})"), std::string::npos);
  EXPECT_EQ(stored_state().failures, 0u);
}

// A network namespace of the test's own, where network access opens
// nothing beyond it; curl (found on PATH) runs inside it while this lives.
class CurlInNamespace {
 public:
  // Needs the right to create namespaces. If that fails, created() stays false, PATH is untouched
  // and the destructor has nothing to undo, so the test can skip.
  explicit CurlInNamespace(const fs::path& folder) : bin_(folder / "bin") {
    static int next = 0;
    // Namespace names are shared across the machine. The process id separates parallel test runs,
    // and the counter separates objects within one run.
    name_ = "tavrin-https-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (std::system(("/usr/sbin/ip netns add " + name_ + " 2>/dev/null").c_str()) != 0) return;
    created_ = std::system(("/usr/sbin/ip -n " + name_ + " link set lo up").c_str()) == 0;
    fs::create_directories(bin_);
    // A script called curl that enters the namespace and runs the real program there. It names
    // /usr/bin/curl by full path, otherwise it would find itself on PATH and loop.
    platform::testing::write_file(bin_ / "curl", "#!/bin/sh\nexec /usr/sbin/ip netns exec " + name_ + " /usr/bin/curl \"$@\"\n");
    fs::permissions(bin_ / "curl", fs::perms::owner_all);
    // Kept so the destructor can put PATH back. The script's folder goes in front, so it is found
    // before the system's curl.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~CurlInNamespace() {
    if (!created_) return;
    ::setenv("PATH", old_path_.c_str(), 1);
    std::system(("/usr/sbin/ip netns delete " + name_).c_str());
  }
  bool created() const { return created_; }
  // Command prefix that makes the server start inside the namespace, where the curl script can
  // reach it.
  std::vector<std::string> launcher() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }
  // The table shows the sockets of the namespace it is read in, so it has to be read from inside.
  std::string tcp_table() const { return shell_output("/usr/sbin/ip netns exec " + name_ + " cat /proc/net/tcp"); }

 private:
  fs::path bin_;
  std::string name_;
  std::string old_path_;
  bool created_ = false;
};

// An HTTPS change that finds the listeners still serving the other access
// mode on the same port (no maintenance pass has bound them again): the old
// sockets are closed before the new ones bind, and HTTPS serves on.
TEST_F(HttpsServer, AChangeForTheOtherAccessModeBindsTheSamePortAgain) {
  // Checks here go through curl and the namespace's socket table. HeldConnection and port_accepts
  // open sockets in the test's own namespace and could not reach this server.
  CurlInNamespace inside(certs.path());
  if (!inside.created()) GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
  // Like start(), but run inside the namespace and with a pass of 600,000 ms, ten minutes, so that
  // no pass binds the listeners again before the change under test does.
  process.emplace(std::vector<std::string>{"--data-dir", data.path().string(), "--port", std::to_string(http_port)},
                  ServerLaunch{TAVRIN_TEST_SERVER_BINARY,
                               {"TAVRIN_TEST_TLS_ROOTS_FILE=" + root->certificate.string(), "TAVRIN_TEST_TLS_PASS_MS=600000"},
                               inside.launcher()});
  ASSERT_EQ(process->read_line(), "SERVER_READY port=" + std::to_string(http_port) + " transport=http")
      << process->stderr_text();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  EXPECT_EQ(listening_addresses(https_port, inside.tcp_table()), std::set<std::string>{"127.0.0.1"});

  auto settings = json::parse_value(manage("GET", "/api/v1/settings").body);
  ASSERT_TRUE(settings && settings->is_object());
  settings->as_object()["access"] = "network";
  ASSERT_EQ(manage("PUT", "/api/v1/settings", json::write_compact(*settings)).status, 200u);
  // Confirms the starting point: access is already "network" while HTTPS still listens on
  // loopback.
  EXPECT_EQ(listening_addresses(https_port, inside.tcp_table()), std::set<std::string>{"127.0.0.1"}) << "not yet";
  // The plain port is bound again for network access just after the answer.
  bool serving = false;
  // Waits for both the new plain listener and an answered management request, so the change below
  // does not run into the moment when the plain port is being bound again.
  for (int i = 0; i < 200 && !serving; ++i, std::this_thread::sleep_for(25ms))
    serving = listening_addresses(http_port, inside.tcp_table()) == std::set<std::string>{"0.0.0.0"} &&
              manage("GET", "/api/v1/status").status == 200;
  ASSERT_TRUE(serving);

  EXPECT_EQ(enable_external(leaf->certificate, leaf->key), "");
  EXPECT_EQ(listening_addresses(https_port, inside.tcp_table()), std::set<std::string>{"0.0.0.0"});
  EXPECT_EQ(secure("--http1.1", "/health").status, 200u);
  EXPECT_EQ(stored_state().failures, 0u);
}

TEST_F(HttpsServer, ReverseProxyModeTrustsOnlyTheLocalProxy) {
  start();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  json::Value result;
  // Public port 443: the proxy's Host is the domain alone.
  std::string proxy = config_json("reverse_proxy", {}, {}, https_port);
  // Inserts before the final brace: the text ending in 86400} becomes
  // 86400,"public_https_port":443}.
  proxy.insert(proxy.size() - 1, R"(,"public_https_port":443)");
  ASSERT_EQ(change(R"({"enabled":true,"config":)" + proxy + "}", &result), "");
  // 443 is the default port for https, so the canonical address carries none.
  EXPECT_EQ(json::write_compact(result), R"({"canonical_url":"https://d.example.test","mode":"reverse_proxy"})");
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i, std::this_thread::sleep_for(50ms)) closed = !port_accepts(https_port);
  EXPECT_TRUE(closed);
  const TlsState tls = stored_state();
  // In this mode the server ends no TLS itself: `enabled` is false and the material is gone, but
  // unlike after a plain disable the configuration and domain remain.
  EXPECT_FALSE(tls.enabled);
  ASSERT_TRUE(tls.config);
  EXPECT_EQ(tls.config->mode, "reverse_proxy");
  EXPECT_EQ(tls.domain, std::optional<std::string>(served_domain));
  EXPECT_FALSE(tls.material);

  // Both parts have to match exactly: the scheme "https" in lower case and the Host the domain
  // alone. Upper-case HTTPS, or the domain followed by :443, gets no HSTS header.
  auto forwarded = plain("GET", "/health", "", {"X-Forwarded-Proto: https", "Host: d.example.test"});
  EXPECT_EQ(header_value(forwarded, "strict-transport-security"), "max-age=86400");
  EXPECT_FALSE(has_header(plain("GET", "/health", "", {"X-Forwarded-Proto: HTTPS", "Host: d.example.test"}),
                          "strict-transport-security"));
  EXPECT_FALSE(has_header(plain("GET", "/health", "", {"X-Forwarded-Proto: https", "Host: d.example.test:443"}),
                          "strict-transport-security"));

  // No password set: management is open to plain loopback, not to what a proxy forwards.
  EXPECT_EQ(plain("GET", "/api/v1/installed").status, 200u);
  // Each set is a sign of forwarding on its own: the usual pair, a client list, the domain as
  // Host, or the Forwarded header. Any one of them is enough to lose the access that plain
  // loopback has.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"X-Forwarded-Proto: https", "Host: d.example.test"},
        std::vector<std::string>{"X-Forwarded-For: 192.0.2.1"}, std::vector<std::string>{"Host: d.example.test"},
        std::vector<std::string>{"Forwarded: for=192.0.2.1"}}) {
    auto refused = plain("GET", "/api/v1/installed", "", headers);
    EXPECT_EQ(refused.status, 401u) << headers.front();
    EXPECT_EQ(error_of(refused), "ACCESS_DENIED") << headers.front();
  }

  // The same through a real proxy: nginx ends TLS with the domain's certificate and forwards from 127.0.0.1.
  if (!fs::exists(nginx_binary)) GTEST_SKIP() << nginx_binary << " is not installed";
  NginxProxy nginx(data.path() / "nginx", http_port, *leaf);
  const CurlResult health = nginx.ready(*root);
  ASSERT_EQ(health.status, 200u) << nginx.process.stderr_text();
  EXPECT_EQ(header_value(health, "strict-transport-security"), "max-age=86400");
  auto refused = nginx.send(*root, "127.0.0.1", "GET", "/api/v1/installed");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(error_of(refused), "ACCESS_DENIED");
}

// Two clients of the trusted proxy are two triers within its account: one's
// wrong passwords, even under a forged X-Forwarded-For naming the other,
// leave the other in.
TEST_F(HttpsServer, OneProxyClientsWrongLoginsLeaveAnotherIn) {
  if (!fs::exists(nginx_binary)) GTEST_SKIP() << nginx_binary << " is not installed";
  start();
  ASSERT_EQ(enable_external(leaf->certificate, leaf->key), "");
  std::string proxy = config_json("reverse_proxy", {}, {}, https_port);
  proxy.insert(proxy.size() - 1, R"(,"public_https_port":443)");
  ASSERT_EQ(change(R"({"enabled":true,"config":)" + proxy + "}"), "");
  // Set over plain HTTP from loopback, which management still allows while there is no password.
  // From here on logins can be tried through the proxy.
  ASSERT_EQ(plain("PUT", "/api/v1/security/password", R"({"revision":1,"enabled":true,"username":"admin","password":"12345678"})")
                .status,
            200u);
  NginxProxy nginx(data.path() / "nginx", http_port, *leaf);
  ASSERT_EQ(nginx.ready(*root).status, 200u) << nginx.process.stderr_text();
  // The headers are taken by value because the lambda adds to them. The content type is given
  // explicitly, since curl labels --data-binary as form data by default.
  const auto login = [&](const std::string& client, const std::string& password, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return nginx.send(*root, client, "POST", "/api/v1/security/login",
                      R"({"username":"admin","password":")" + password + R"("})", headers);
  };
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const auto wrong = login("127.0.0.2", "wrong-password", {"X-Forwarded-For: 127.0.0.3"});
    ASSERT_EQ(wrong.status, 401u) << attempt << " " << nginx.process.stderr_text();
  }
  // The eleventh try has the right password and is still refused: ten failures block this client
  // whatever it sends next.
  const auto limited = login("127.0.0.2", "12345678");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(error_of(limited), "LOGIN_LIMIT");
  // This address was named in all ten failed tries, so its logins would get 429 too if the first
  // entry of the list were counted.
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(login("127.0.0.3", "12345678").status, 200u) << attempt;
  // Through the proxy that forwards HTTPS, the session's cookie and the window's are both Secure.
  const auto in = login("127.0.0.3", "12345678");
  // There are two Set-Cookie headers and header_value would return just the first, so they are
  // collected here, with the name compared regardless of case.
  std::vector<std::string> cookies;
  for (const auto& [name, value] : in.headers)
    if (ascii_iequals(name, "set-cookie")) cookies.push_back(value);
  ASSERT_EQ(cookies.size(), 2u);
  // Secure has to be the last attribute; a cookie with anything after it fails this check.
  for (const auto& cookie : cookies) EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;
}

}  // namespace
}  // namespace tavrin::testing
