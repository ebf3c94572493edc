#pragma once
// Shared pieces of the front door's tests: a state over a temporary data
// directory, requests from any peer, coroutines run to their end, and curl.
#include <boost/asio/io_context.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai-server/front_door/request_guard.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"
#include "test-support/run_sync.hpp"

namespace tavrin::testing {

// The five headers every answer must carry, written out as a client sees them.
inline constexpr std::pair<std::string_view, std::string_view> expected_fixed_headers[] = {
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"cache-control", "no-store"},
};

// A state as start-up makes it, over an empty data directory, with the host
// names localhost, 127.0.0.1 and ::1.
server::AppState make_test_state(const std::filesystem::path& data_dir);

// A request from `peer` ("" for none) on its `port`, with a Host of
// localhost:32180 unless the headers name one. A loopback peer's account is
// read as a connection's would be: `PeerAccountsForTest` names it.
server::HttpRequest make_request(std::string method, std::string target, server::Headers headers = {},
                                 std::string peer = "127.0.0.1", unsigned short port = 51000);

// The account the kernel names for each loopback peer, for the test's time:
// by the peer's address and port ("127.0.0.1:40001"), or by its address
// alone; a peer named by neither has none, as one that closed its socket.
class PeerAccountsForTest {
 public:
  explicit PeerAccountsForTest(std::map<std::string, std::uint32_t> accounts);
  ~PeerAccountsForTest();
  PeerAccountsForTest(const PeerAccountsForTest&) = delete;
  PeerAccountsForTest& operator=(const PeerAccountsForTest&) = delete;
};

// The guard in front of a stand-in route that answers 200 {} and keeps what
// reached it.
struct GuardedRoute {
  explicit GuardedRoute(server::AppState state, server::HttpsRules https = server::plain_http_rules());

  // Through the guard alone.
  server::HttpResponse send(server::HttpRequest request);
  // Through the security headers and the guard.
  server::HttpResponse send_outer(server::HttpRequest request);

  server::FrontDoor door;
  std::shared_ptr<std::optional<server::HttpRequest>> reached = std::make_shared<std::optional<server::HttpRequest>>();
  std::shared_ptr<server::HttpResponse> answer = std::make_shared<server::HttpResponse>();
};

// The JSON error code of an answer, or "" when it has none.
std::string error_code(const server::HttpResponse& response);

// The JSON error body the server writes for `code` and `status`.
std::string error_body(std::string code, std::uint16_t status);

struct CurlResult {
  int exit_status = -1;
  unsigned status = 0;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"
  server::Headers headers;
  std::string body;
};

// How curl speaks to a cleartext server, as a test parameter: its name,
// curl's flag and the protocol the answer names ("HTTP/1.1" or "HTTP/2").
struct CurlProtocol {
  std::string name;
  std::string flag;
  std::string line;
};

// curl -s -i with the given arguments; the answer split into its parts.
CurlResult run_curl(const std::vector<std::string>& args);

// A header of a curl answer, its name compared without case; "<absent>" when it has none.
std::string header_of(const CurlResult& result, std::string_view name);

// A curl answer's JSON body (null when it is not JSON), and its error code ("" when none).
// A password permit as a check would take it when its turn comes at once:
// nothing when none is free.
inline std::optional<server::PasswordPermits::Permit> free_password_permit(const server::PasswordPermits& permits) {
  auto turn = permits.line_up("test", true);
  return turn ? turn->try_take() : std::nullopt;
}

inline json::Value body_of(const CurlResult& result) { return json::parse_value(result.body).value_or(json::Value()); }
inline std::string code_of(const CurlResult& result) { return error_code(server::HttpResponse{.body = result.body}); }

// The member names of a JSON object, in order; none for another value.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  if (const auto* members = object.if_object())
    for (const auto& member : *members) keys.emplace_back(member.key());
  return keys;
}

// Waits until `done` holds for the state's job table, looked at under the
// shared-data lock; false when it did not in time.
bool wait_for_jobs(const server::AppState& state, const std::function<bool(const JobTable&)>& done,
                   std::chrono::milliseconds timeout);

// A server on a loopback port with a router of the test's own.
class LocalServer {
 public:
  explicit LocalServer(server::Router router, server::ServerLimits limits = {});
  ~LocalServer();
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + authority() + path; }
  unsigned short port() const { return port_; }
  server::HttpServer& server() { return *server_; }
  // True once serve() has returned; false when it did not in time.
  bool wait_served(std::chrono::milliseconds timeout);

 private:
  boost::asio::io_context io_{2};
  std::shared_ptr<server::HttpServer> server_;
  unsigned short port_ = 0;
  std::shared_ptr<std::atomic<bool>> served_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

// The lowest descriptor number the process `pid` has free, once its
// descriptors have stayed the same a while. The kernel gives out the lowest
// free number, and refuses one at or past the soft limit: a limit of this
// number leaves none, whatever holes the open ones leave.
unsigned long lowest_free_descriptor(int pid);

// A TCP socket connected to 127.0.0.1:`port`, or -1. A `receive_buffer`
// above 0 sets SO_RCVBUF first, for a client whose kernel takes little.
int connect_loopback(unsigned short port, int receive_buffer = 0, const char* source = "127.0.0.1");
// The same between any two addresses of a family (IPv4, or IPv6 with a colon).
int connect_from(const char* source, const char* target, unsigned short port, int receive_buffer = 0);

// The head of a POST to `path` with the header lines `extra` (each ending in CRLF).
std::string post_head(std::string_view path, std::string_view extra, std::string_view version = "HTTP/1.1");

// A plain loopback TCP client: bytes out, bytes in, and whether the server closed.
class RawClient {
 public:
  explicit RawClient(unsigned short port, const char* source = "127.0.0.1");
  // To `target`, from `source`, of one family, as `connect_from` makes it.
  RawClient(const char* source, const char* target, unsigned short port);
  ~RawClient();
  RawClient(RawClient&& other) noexcept : fd_(other.fd_), received_(std::move(other.received_)) { other.fd_ = -1; }
  bool connected() const { return fd_ >= 0; }
  // False once the server no longer takes bytes. What arrives meanwhile is kept.
  bool send(std::string_view bytes);
  // Reads until `text` has arrived, the server closed, or the timeout.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed (end of file or reset) within the timeout.
  bool closed_within(std::chrono::milliseconds timeout);
  // Reads what arrives for `period`; true when nothing did.
  bool silent_for(std::chrono::milliseconds period);
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  void close();

 private:
  // One read with a timeout: >0 bytes, 0 closed, -1 nothing in time.
  int read_once(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string received_;
};

// HTTP/2 as bytes, for clients that behave as no library lets them: a frame
// (its 9-byte head, then the payload), a 32-bit number as frames carry it,
// the client's connection preface, and a header block of literal fields
// without indexing or Huffman coding, each name and value under 127 bytes.
std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
std::string http2_number(std::uint32_t value);
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string http2_header_block(const std::vector<std::pair<std::string, std::string>>& fields);

// A small HTTP/2 client over a plain socket, for what curl cannot be made to
// send: split fields, several bodies at once, and a look at GOAWAY.
class Http2Client {
 public:
  explicit Http2Client(unsigned short port, const char* source = "127.0.0.1");
  ~Http2Client();
  struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // as the server sent them, lower case
    std::string body;
    bool ended = false;
    std::uint32_t reset_code = 0;
  };
  // Opens a stream; `body` empty sends no DATA.
  std::int32_t request(const std::string& method, const std::string& path, const server::Headers& headers,
                       std::string body = {});
  // Runs until every stream has ended and `until` holds, the server closed,
  // or the timeout; true unless it timed out.
  bool run(std::chrono::milliseconds timeout, std::function<bool()> until = [] { return true; });
  // Cancels one stream (RST_STREAM with CANCEL); the connection stays open.
  // The frame goes out with the next `run`.
  void reset(std::int32_t stream_id);
  // Runs for `period` whatever the streams do; false once the server closed.
  bool pump(std::chrono::milliseconds period);
  std::map<std::int32_t, Answer> answers;
  std::map<std::int32_t, std::string> bodies_to_send;
  bool goaway = false;
  bool server_closed = false;
  void* session = nullptr;
  int fd = -1;
};

// The resident memory of this process, and the peak since the last reset.
std::size_t resident_kib();
std::size_t peak_resident_kib();
void reset_peak_resident();

// curl -s -N running beside the test, its output read as it comes.
class CurlStream {
 public:
  explicit CurlStream(const std::vector<std::string>& args);
  ~CurlStream();
  // True once the output holds `text`; false when it did not come in time.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends curl, which drops its connection.
  void stop();
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace tavrin::testing
