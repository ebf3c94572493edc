/*
 * Drives the front door at several depths for its tests. GuardedRoute runs one request through the
 * guard or the header layer without a socket, LocalServer serves a router on a free loopback port
 * inside the test process, and the clients reach a server from outside: curl as a child process,
 * raw sockets for hand-built bytes, and an nghttp2 session for HTTP/2. The waiting helpers poll
 * against a steady-clock deadline and report a timeout by their return value. Clients gather what
 * they receive in their own buffers, which later calls search again, so earlier bytes still count.
 */
#include "ai-server/front_door/tests/front_door_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/memory_trim.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/front_door/security_headers.hpp"

// POSIX leaves this declaration to the program; both spawns pass it on, so curl runs with the
// test's environment.
extern char** environ;

namespace tavrin::testing {

namespace asio = boost::asio;
using namespace tavrin::server;

// Fills in what the front door needs to judge a request: shared data, paths, the names that count
// as local, and a clock.
AppState make_test_state(const std::filesystem::path& data_dir) {
  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  state.paths->data_dir = data_dir;
  state.local_hosts = std::make_shared<const std::set<std::string>>(std::set<std::string>{"localhost", "127.0.0.1", "::1"});
  // Time stands still at 1'000'000, so nothing expires during a test and limits can be written as
  // plain numbers around it.
  state.clock = [] { return std::uint64_t{1'000'000}; };
  return state;
}

HttpRequest make_request(std::string method, std::string target, Headers headers, std::string peer,
                         unsigned short port) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  // A default Host is added only when the test gave none, so host tests can pass their own.
  if (!request.header("host")) request.headers.emplace_back("Host", "localhost:32180");
  // An empty peer leaves request.peer unset, which lets a test send a request whose sender is
  // unknown.
  if (peer.empty()) return request;
  request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), port);
  // No connection of the kernel's has a local port 0: none but the test's reader names an account.
  if (is_loopback_peer(request.peer->address()))
    request.peer_account = std::make_shared<const platform::PeerAccount>(
        *request.peer, asio::ip::tcp::endpoint(request.peer->address(), 0));
  return request;
}

PeerAccountsForTest::PeerAccountsForTest(std::map<std::string, std::uint32_t> accounts) {
  platform::set_peer_account_reader([accounts = std::move(accounts)](const platform::TcpEndpoint& peer,
                                                                     const platform::TcpEndpoint&) {
    const std::string address = peer_address_text(peer.address());
    for (const std::string& name : {address + ":" + std::to_string(peer.port()), address}) {
      if (const auto found = accounts.find(name); found != accounts.end()) return std::optional(found->second);
    }
    // An address not in the map yields an empty optional, so the account is unknown instead of a
    // default number.
    return std::optional<std::uint32_t>();
  });
}

// Sets an empty reader, not the one that was there before, so two of these objects should not
// overlap.
PeerAccountsForTest::~PeerAccountsForTest() { platform::set_peer_account_reader({}); }

GuardedRoute::GuardedRoute(AppState state, HttpsRules https) {
  *answer = json_response(200, "{}");
  // The handler holds its own shared pointers to reached and answer. It reads the answer at the
  // time of the call, so a test may change it between two sends.
  door = FrontDoor{std::move(state), std::move(https),
                   [reached = reached, answer = answer](HttpRequest request) -> asio::awaitable<HttpResponse> {
                     *reached = std::move(request);
                     co_return *answer;
                   }};
}

HttpResponse GuardedRoute::send(HttpRequest request) {
  // Cleared before each send, so a value found afterwards proves that this very request got
  // through to the route.
  reached->reset();
  return run_sync(request_guard(door, std::move(request)));
}

// Enters at the header layer instead of the guard, for tests of what is added to an answer on its
// way out.
HttpResponse GuardedRoute::send_outer(HttpRequest request) {
  reached->reset();
  return run_sync(security_headers(door, std::move(request)));
}

// Any other shape, from broken JSON to a code that is not a string, gives an empty string, so the
// comparison in the test fails instead of throwing.
std::string error_code(const HttpResponse& response) {
  auto value = json::parse_value(response.body);
  if (!value || !value->is_object()) return "";
  const auto* error = value->as_object().if_contains("error");
  if (!error || !error->is_object()) return "";
  const auto* code = error->as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->as_string()) : "";
}

// Built with the server's own function, so tests fix the code and status and need no change when
// the wording does.
std::string error_body(std::string code, std::uint16_t status) { return api_error_body(ApiError{std::move(code), status}); }

// Names are compared without case, because HTTP/2 sends them in lower case and HTTP/1.1 need not.
// The first match wins.
std::string header_of(const CurlResult& result, std::string_view name) {
  for (const auto& [key, value] : result.headers)
    if (ascii_iequals(key, name)) return value;
  return "<absent>";
}

// Each line in extra must bring its own CRLF, since the one added last is the blank line that ends
// the head. With extra empty, the head ends right after Host.
std::string post_head(std::string_view path, std::string_view extra, std::string_view version) {
  std::string head = "POST ";
  head.append(path).append(" ").append(version).append("\r\nHost: localhost\r\n").append(extra).append("\r\n");
  return head;
}

// Runs curl to its end and splits the output into status line, headers and body. When the pipe or
// the spawn fails, or no full head arrives, the result keeps its defaults for whatever was not
// read.
CurlResult run_curl(const std::vector<std::string>& args) {
  int out_pipe[2];
  CurlResult result;
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
  // without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The parsing below relies on -i, which writes the head before the body. The time limit keeps a
  // hanging server from holding the test beyond 20 seconds.
  std::vector<std::string> all{"curl", "-s", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of all, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // The parent's write end is already closed, otherwise the read would never see the end. Output
  // is drained before waitpid, because curl would block on a full pipe and never exit.
  std::string out;
  char chunk[4096];
  ssize_t n = 0;
  while (spawned == 0 && (n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A curl killed by a signal has no exit code and is given -1, which also counts as a failure.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  const auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return result;
  const std::string head = out.substr(0, end);
  result.body = out.substr(end + 4);
  std::size_t line_start = 0;
  bool first = true;
  // The head was cut before its last CRLF, so its final line ends at head.size(); line_start then
  // becomes size + 2 and the loop stops.
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      const auto space = line.find(' ');
      result.protocol = line.substr(0, space);
      // Takes the three digits after the first space: "HTTP/2 404" gives the protocol HTTP/2 and
      // the status 404.
      result.status = static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      // Split at the first colon only, so a value such as localhost:8080 stays whole.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      result.headers.emplace_back(line.substr(0, colon), value);
    }
    line_start = line_end + 2;
  }
  return result;
}

LocalServer::LocalServer(Router router, ServerLimits limits) {
  // The allocator as the server's start sets it: otherwise a freed large
  // block moves glibc's mapping threshold up, and later large buffers stay
  // in the heap after a trim, as they never do in the server.
  fix_allocator_thresholds();
  // Port 0 lets the kernel pick a free one. It has to be read here, before the acceptor is moved
  // into the server.
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_shared<HttpServer>(std::move(acceptor), std::move(router), limits);
  // The flag is set however serve ends, by return or by exception. The handler shares ownership of
  // it, so it does not depend on this object's lifetime.
  asio::co_spawn(io_, server_->serve(), [served = served_](std::exception_ptr, boost::system::error_code) {
    served->store(true);
  });
  // Started after co_spawn, since run returns at once when the context has no work. With two
  // threads, handlers can run at the same time, as router code must expect.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The order matters: abort ends the connections, the wait gives serve up to five seconds to
// finish, and the threads are joined before the members they use are destroyed.
LocalServer::~LocalServer() {
  server_->abort();
  wait_served(std::chrono::seconds(5));
  // A handler that never returns must not hold the test.
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

bool LocalServer::wait_served(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The flag is looked at before the clock, so a server that has already finished gives true even
  // with a timeout of zero.
  while (!served_->load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool wait_for_jobs(const server::AppState& state, const std::function<bool(const JobTable&)>& done,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock is held while done runs, so done must not take it again. It is released before
      // the sleep, so that jobs can move on between looks.
      std::lock_guard lock(state.shared->mutex);
      if (done(state.shared->value.jobs)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A new descriptor gets the lowest free number, so a leak shows as a higher result: with 0, 1, 2
// and 4 open the answer is 3.
unsigned long lowest_free_descriptor(int pid) {
  const auto lowest = [pid] {
    std::set<unsigned long> used;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      used.insert(std::stoul(entry.path().filename().string()));
    unsigned long number = 0;
    while (used.contains(number)) ++number;
    return number;
  };
  unsigned long last = lowest();
  // Connections may still be closing, so the number must stay the same for five further looks, 100
  // ms apart. Any change starts the count again, and after 100 looks, about ten seconds, the last
  // number is returned as it is.
  for (int same = 0, look = 0; same < 5 && look < 100; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned long now = lowest();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

int connect_loopback(unsigned short port, int receive_buffer, const char* source) {
  return connect_from(source, "127.0.0.1", port, receive_buffer);
}

// Connects from a chosen source address and returns a descriptor the caller must close, or -1 when
// an address is not numeric, the families differ or a socket call fails.
int connect_from(const char* source, const char* target, unsigned short port, int receive_buffer) {
  // Numeric addresses of one family, as given.
  const auto numeric = [](const char* address, const char* service) -> addrinfo* {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    return ::getaddrinfo(address, service, &hints, &found) == 0 ? found : nullptr;
  };
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> from(numeric(source, "0"), &::freeaddrinfo);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> to(numeric(target, std::to_string(port).c_str()),
                                                                 &::freeaddrinfo);
  if (!from || !to || from->ai_family != to->ai_family) return -1;
  const int fd = ::socket(from->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before the connect: the window scale is agreed on the handshake.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // The source address alone: its port is chosen at the connect, as without a bind.
  const int no_port = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
  if (::bind(fd, from->ai_addr, from->ai_addrlen) != 0 || ::connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Four bytes, highest first, as HTTP/2 writes its numbers: 65535 becomes 00 00 ff ff.
std::string http2_number(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(value >> shift & 0xff));
  return out;
}

// Nine bytes of frame header and then the payload: length in three bytes, type, flags, stream.
// Five bytes of type 0 with flag 1 on stream 1 start with 00 00 05 00 01 00 00 00 01. The payload
// must stay below 2^24 bytes, or the length is cut.
std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  out += http2_number(stream);
  out += payload;
  return out;
}

// Writes each field as an HPACK literal that is not indexed and not Huffman coded, so blocks do
// not depend on each other: ":path" with "/" is 00, 05, the name, 01, the value. A length here is
// a single byte, so names and values must be at most 126 bytes long.
std::string http2_header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

RawClient::RawClient(unsigned short port, const char* source) : fd_(connect_loopback(port, 0, source)) {}

RawClient::RawClient(const char* source, const char* target, unsigned short port)
    : fd_(connect_from(source, target, port)) {}

RawClient::~RawClient() { close(); }

// The descriptor is set to -1, so a test can close early and the destructor does not close a
// number that was given out again.
void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads while it sends: a server that answers before the whole body has arrived could otherwise
// fill both directions and stall. What comes in is kept in received_. Gives false when the server
// closes or when nothing moves for five seconds.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd pfd{fd_, POLLOUT | POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    if ((pfd.revents & POLLIN) && read_once(std::chrono::milliseconds(0)) == 0) return false;
    if (!(pfd.revents & POLLOUT)) {
      if (pfd.revents & (POLLERR | POLLHUP)) return false;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns the number of bytes added, 0 when the connection is closed or broken, and -1 when
// nothing came yet. Callers depend on telling the last two apart.
int RawClient::read_once(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  char chunk[16 * 1024];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
  if (n <= 0) return 0;
  received_.append(chunk, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

bool RawClient::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Looks once more when time is up or the connection has closed, so the result rests on what
    // was received, not on how the wait ended.
    if (left.count() <= 0 || read_once(left) == 0) return received_.find(text) != std::string::npos;
  }
  return true;
}

bool RawClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Bytes that still arrive are taken in and do not count as an answer; only the end of the
    // connection does.
    if (read_once(left) == 0) return true;
  }
}

bool RawClient::silent_for(std::chrono::milliseconds period) {
  const std::size_t before = received_.size();
  const auto deadline = std::chrono::steady_clock::now() + period;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return received_.size() == before;
    // A connection that closes without sending a byte counts as silent, so use closed_within to
    // test for the close.
    if (read_once(left) == 0) return received_.size() == before;
  }
}

namespace {

// The pointer is the this given to the session at its creation, so the client must stay at one
// address while the session lives.
Http2Client& client_of(void* user_data) { return *static_cast<Http2Client*>(user_data); }

// Called by nghttp2 whenever it can send more of a body. The end flag goes out with the last
// bytes: a body of 20000 read in steps of 16384 gives 16384, then 3616 with the flag.
ssize_t read_body_to_send(nghttp2_session*, std::int32_t stream_id, std::uint8_t* out, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& body = client_of(user_data).bodies_to_send[stream_id];
  const std::size_t n = std::min(length, body.size());
  std::memcpy(out, body.data(), n);
  body.erase(0, n);
  if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace

Http2Client::Http2Client(unsigned short port, const char* source) : fd(connect_loopback(port, 0, source)) {
  if (fd < 0) return;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        const std::string_view field(reinterpret_cast<const char*>(name), name_length);
        const std::string text(reinterpret_cast<const char*>(value), value_length);
        Http2Client::Answer& answer = client_of(user_data).answers[frame->hd.stream_id];
        if (field == ":status") answer.status = static_cast<unsigned>(std::stoul(text));
        else answer.headers[std::string(field)] = text;
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                    void* user_data) {
        client_of(user_data).answers[stream_id].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_GOAWAY) client_of(user_data).goaway = true;
        return 0;
      });
  // Clean ends and resets both arrive here. Either one marks the answer as ended, with code 0 for
  // a clean end, and the status and body received before a reset are kept.
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        auto& answer = client_of(user_data).answers[stream_id];
        answer.ended = true;
        answer.reset_code = error_code;
        return 0;
      });
  nghttp2_session* created = nullptr;
  nghttp2_session_client_new(&created, callbacks, this);
  // The session has its own copy of the callbacks, so the table can go.
  nghttp2_session_callbacks_del(callbacks);
  session = created;
  // A client's first frame must be SETTINGS. It is only queued here and leaves with the first run.
  nghttp2_submit_settings(created, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Client::~Http2Client() {
  if (session) nghttp2_session_del(static_cast<nghttp2_session*>(session));
  if (fd >= 0) ::close(fd);
}

// Queues a request and returns its stream id; nothing is sent until run or pump. The pseudo-header
// fields come first, as HTTP/2 requires.
std::int32_t Http2Client::request(const std::string& method, const std::string& path, const Headers& headers,
                                  std::string body) {
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = &read_body_to_send;
  auto* s = static_cast<nghttp2_session*>(session);
  const bool has_body = !body.empty();
  // Without a provider the header frame itself ends the stream.
  const std::int32_t id = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  // The id is known only after the submit. That is early enough, since the body is first read when
  // run sends.
  if (has_body) bodies_to_send[id] = std::move(body);
  // Makes an empty answer, so that run waits for this stream even before a byte of it has come
  // back.
  answers[id];
  return id;
}

// Sends what is queued, checks the condition, then reads, until all answers have ended and until()
// holds. It gives false only on a timeout: a connection closed by the server also gives true, so
// check ended or server_closed where that matters.
bool Http2Client::run(std::chrono::milliseconds timeout, std::function<bool()> until) {
  auto* s = static_cast<nghttp2_session*>(session);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto done = [&] {
    for (const auto& [id, answer] : answers)
      if (!answer.ended) return false;
    return until();
  };
  while (!server_closed) {
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    // Repeated in each round, because received frames can call for acknowledgements or open the
    // window for more of a body.
    while ((n = nghttp2_session_mem_send(s, &data)) > 0) {
      if (::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
        server_closed = true;
        break;
      }
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // Waits 50 ms at most, so that until() is asked again even when the server sends nothing.
    if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
    char chunk[16 * 1024];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      server_closed = true;
      break;
    }
    nghttp2_session_mem_recv(s, reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(got));
  }
  return true;
}

// Only queues the reset; the next run or pump sends it.
void Http2Client::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(static_cast<nghttp2_session*>(session), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

bool Http2Client::pump(std::chrono::milliseconds period) {
  const auto until = std::chrono::steady_clock::now() + period;
  // The condition turns true when the period is over, so run keeps the connection going until
  // then. Its result is dropped, as only the close matters here.
  run(period, [until] { return std::chrono::steady_clock::now() >= until; });
  return !server_closed;
}

namespace {

// Finds a line such as "VmRSS:   12345 kB"; stoul skips the blanks and stops before the unit,
// giving 12345. A missing field gives 0.
std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0) return std::stoul(line.substr(length));
  return 0;
}

}  // namespace

std::size_t resident_kib() { return status_kib("VmRSS:"); }

// The peak belongs to the whole test process, which includes a LocalServer and its clients. Call
// reset_peak_resident first to measure one step.
std::size_t peak_resident_kib() { return status_kib("VmHWM:"); }

// Writing 5 here makes Linux set the peak back to the present resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

CurlStream::CurlStream(const std::vector<std::string>& args) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // With -N curl passes on each piece as it arrives, which wait_for needs to see events of an
  // answer that is still running.
  std::vector<std::string> all{"curl", "-s", "-N", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // After a failed spawn no writer is left on the pipe, so wait_for meets its end and gives false.
  if (::posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  out_ = out_pipe[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

CurlStream::~CurlStream() {
  stop();
  if (out_ >= 0) ::close(out_);
}

bool CurlStream::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only what came since the last look is searched: a long answer is read in linear time.
  std::size_t from = 0;
  while (output_.find(text, from) == std::string::npos) {
    // Steps back by one less than the length of the text, in case it was split between two reads:
    // with 100 bytes read and a text of 7, the search goes on from 94.
    from = output_.size() >= text.size() ? output_.size() - text.size() + 1 : 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[64 * 1024];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // The end of the output is final, so the last bytes decide the result without waiting for the
    // deadline.
    if (n == 0) return output_.find(text, from) != std::string::npos;
    if (n > 0) output_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void CurlStream::stop() {
  // Guards more than a second call: kill with -1 would signal every process the test may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Collects the killed child, so that no zombie is left behind.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tavrin::testing
