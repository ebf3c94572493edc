#include "ai-server/front_door/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "ai-core/api_error.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/connection_shares.hpp"
#include "ai-server/front_door/fixed_headers.hpp"
#include "ai-server/front_door/http2.hpp"
#include "ai-server/front_door/memory_trim.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// The first header of that name takes the value; later ones go.
void replace_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); }),
                headers.end());
}

void append_decimal(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Framing is the transport's: a handler's own values would contradict it.
bool is_framing_header(std::string_view name) {
  return ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding") ||
         ascii_iequals(name, "connection");
}

enum class Framing { length, chunked, until_close };

// Status line and fields of an HTTP/1.x answer, appended to `out`.
void append_head(std::string& out, unsigned status, unsigned version, const Headers& headers, Framing framing,
                 std::size_t length, bool keep_alive) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  append_decimal(out, status);
  out.push_back(' ');
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : headers) {
    if (is_framing_header(name)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == Framing::length) {
    out.append("Content-Length: ");
    append_decimal(out, length);
    out.append("\r\n");
  } else if (framing == Framing::chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  if (version == 10) {
    if (keep_alive) out.append("Connection: keep-alive\r\n");
  } else if (!keep_alive) {
    out.append("Connection: close\r\n");
  }
  out.append("\r\n");
}

// The transport's own refusal of a request it could not read: plain text,
// the fixed headers, and the connection closes.
const std::string& refusal_answer(unsigned status) {
  static const std::map<unsigned, std::string> answers = [] {
    std::map<unsigned, std::string> built;
    for (unsigned code : {400u, 414u, 431u, 505u}) {
      HttpResponse response;
      response.status = code;
      response.set_header("content-type", "text/plain; charset=utf-8");
      response.body = std::string(http::obsolete_reason(http::int_to_status(code)));
      set_fixed_headers(response);
      std::string text;
      append_head(text, code, 11, response.headers, Framing::length, response.body.size(), false);
      text += response.body;
      built.emplace(code, std::move(text));
    }
    return built;
  }();
  return answers.at(status);
}

// Writes the whole of `buffers`: at once while the socket takes them, then
// waiting for the rest. Whether the client takes them in time is the send
// watch's to judge, not the writer's.
template <class Buffers>
asio::awaitable<bool> write_buffers(Connection& connection, const Buffers& buffers) {
  error_code ec;
  if (connection.secure()) {
    co_await connection.write(buffers, ec);
    co_return !ec;
  }
  beast::buffers_suffix<Buffers> rest(buffers);
  const std::size_t n = connection.socket.write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  else if (ec) co_return false;
  else rest.consume(n);
  if (beast::buffer_bytes(rest) > 0) co_await connection.write(rest, ec);
  co_return !ec;
}

asio::awaitable<bool> write_all(Connection& connection, std::string_view bytes) {
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(bytes)};
  co_return co_await write_buffers(connection, buffers);
}

// Gives the connection up once answer bytes have waited for its client for
// the send time and it took none of them. It looks at the socket every so
// often from an answer's first write until the client has taken all of it,
// so that answers written one after the other, pipelined ones, say, and the
// pieces of a streamed one are judged together, by what the client takes.
class SendWatch {
  struct State {
    State(tcp::socket& s, std::chrono::milliseconds l)
        : socket(s), timer(s.get_executor()), limit(l), period(progress_period(l)) {}
    tcp::socket& socket;
    asio::steady_timer timer;
    const std::chrono::milliseconds limit;
    const Clock::duration period;
    PeerProgress progress;
    bool sending = false;
    bool watching = false;
    bool stopped = false;

    static void begin(const std::shared_ptr<State>& self) {
      self->sending = true;
      if (self->watching || self->stopped) return;
      // Asleep since the client took everything: the count starts now.
      self->progress.restart();
      self->progress.stalled(self->socket, Clock::now(), self->limit);
      watch(self);
    }

    static void watch(const std::shared_ptr<State>& self) {
      self->watching = true;
      self->timer.expires_after(self->period);
      self->timer.async_wait([self](error_code) {
        self->watching = false;
        if (self->stopped) return;
        if (self->progress.stalled(self->socket, Clock::now(), self->limit)) {
          give_up_connection(self->socket);
          return;
        }
        if (self->sending || self->progress.owed()) watch(self);
      });
    }
  };

 public:
  SendWatch(tcp::socket& socket, std::chrono::milliseconds limit) : state_(std::make_shared<State>(socket, limit)) {}
  ~SendWatch() {
    state_->stopped = true;
    state_->timer.cancel();
  }
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  // An answer goes out while it lives.
  class [[nodiscard]] Sending {
   public:
    explicit Sending(const std::shared_ptr<State>& state) : state_(state) { State::begin(state_); }
    ~Sending() { end(); }
    void end() { state_->sending = false; }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    std::shared_ptr<State> state_;
  };
  Sending sending() { return Sending(state_); }

 private:
  std::shared_ptr<State> state_;
};

// Reads what the socket holds, waiting only when it holds nothing: the read
// is tried at once, and an empty socket waits in the reactor without a change
// to its registration.
asio::awaitable<std::size_t> read_some(Connection& connection, beast::flat_buffer& buffer, std::size_t most,
                                       error_code& ec) {
  auto space = buffer.prepare(most);
  const std::size_t n = co_await connection.read_some(space, ec);
  if (ec) co_return 0;
  buffer.commit(n);
  co_return n;
}

// A streamed HTTP/1.1 body: chunked, each piece written at once; a read that
// ends on the otherwise silent socket tells that the client has gone.
class Http1BodyWriter final : public BodyWriter {
 public:
  Http1BodyWriter(Connection& connection, bool chunked)
      : connection_(connection), chunked_(chunked), timer_(connection.socket.get_executor()) {}

  asio::awaitable<bool> write(std::string piece) override {
    if (gone_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    bool sent = false;
    const ClientWait waiting(connection_);
    // Named, not temporaries: a temporary in a co_await expression is not
    // kept alive across the suspension by every compiler.
    if (chunked_) {
      const auto chunk = http::make_chunk(asio::buffer(piece));
      sent = co_await write_buffers(connection_, chunk);
    } else {
      const std::string_view bytes(piece);
      sent = co_await write_all(connection_, bytes);
    }
    if (!sent) lost();
    co_return !gone_;
  }

  asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    if (gone_) co_return false;
    timer_.expires_after(period);
    error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !gone_;
  }

  bool closed() const override { return gone_; }

  void lost() {
    gone_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> finish() {
    if (gone_ || !chunked_) co_return;
    const auto last = http::make_chunk_last();
    if (!co_await write_buffers(connection_, last)) lost();
  }

 private:
  Connection& connection_;
  bool chunked_;
  bool gone_ = false;
  asio::steady_timer timer_;
};

// Runs the producer of a streamed answer; the connection closes afterwards.
// Each piece must be taken by the client within the send time: one that reads
// nothing is given up by the send watch, however much the socket buffers.
asio::awaitable<void> write_streamed(Connection& connection, HttpResponse& response, unsigned version) {
  tcp::socket& socket = connection.socket;
  const bool chunked = version != 10;
  std::string head;
  append_head(head, response.status, version, response.headers, chunked ? Framing::chunked : Framing::until_close, 0,
              false);
  const std::string_view head_bytes(head);
  if (!co_await write_all(connection, head_bytes)) co_return;

  auto writer = std::make_shared<Http1BodyWriter>(connection, chunked);
  auto watcher_done = std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
  auto watcher_finished = std::make_shared<bool>(false);
  auto watch = [](Connection& watched, std::shared_ptr<Http1BodyWriter> w, std::shared_ptr<asio::steady_timer> done,
                  std::shared_ptr<bool> finished) -> asio::awaitable<void> {
    char scratch[512];
    error_code read_error;
    while (!read_error) {
      auto space = asio::buffer(scratch);
      co_await watched.read_some(space, read_error);
    }
    w->lost();
    *finished = true;
    done->cancel();
  };
  asio::co_spawn(socket.get_executor(), watch(connection, writer, watcher_done, watcher_finished), asio::detached);

  try {
    const AtWork at_work(connection);
    co_await response.stream(*writer);
  } catch (...) {
    writer->lost();
  }
  co_await writer->finish();
  error_code ignored;
  socket.cancel(ignored);
  if (!*watcher_finished) co_await watcher_done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Sends nothing more and reads until the client closes, for a second at most,
// so that closing does not reset the connection before the client has read
// the answer. Whatever arrives is dropped.
asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(1));
  deadline.async_wait([&socket](error_code waited) {
    if (!waited) {
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  char scratch[16 * 1024];
  while (!ec) co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
asio::awaitable<std::optional<bool>> opens_with_http2_preface(Connection& connection, beast::flat_buffer& buffer) {
  while (true) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, n) != http2_preface.substr(0, n)) co_return false;
    if (n == http2_preface.size()) co_return true;
    error_code ec;
    co_await read_some(connection, buffer, 4096, ec);
    if (ec) co_return std::nullopt;
  }
}

// A well-formed version that is not 1.0 or 1.1 is 505; anything else that
// the parser calls a bad version is a malformed request line.
unsigned version_refusal(std::string_view bytes) {
  const auto line = bytes.substr(0, bytes.find('\r'));
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return 400;
  const auto version = line.substr(space + 1);
  const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                           version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  return well_formed ? 505 : 400;
}

// Scans a head as its bytes come for a line that ends in a bare LF, which
// the parser would take for a bad version or wait past; stops at the
// head's end, before any body.
class BareLineFeedScan {
 public:
  void reset() {
    scanned_ = 0;
    ended_ = false;
  }
  // `bytes` hold the head from its start; true once a bare LF is among them.
  bool found_in(std::string_view bytes) {
    for (; !ended_ && scanned_ < bytes.size(); ++scanned_) {
      if (bytes[scanned_] != '\n') continue;
      if (scanned_ == 0 || bytes[scanned_ - 1] != '\r') return true;
      ended_ = scanned_ >= 3 && bytes.substr(scanned_ - 3, 4) == "\r\n\r\n";
    }
    return false;
  }
  // The parser took `used` bytes from the front.
  void consumed(std::size_t used) { scanned_ = used >= scanned_ ? 0 : scanned_ - used; }

 private:
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

using RequestParser = http::request_parser<http::string_body>;

bool has_bare_line_feed(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return true;
  return false;
}

}  // namespace

void reset_if_unsent(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) return;
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

void give_up_connection(tcp::socket& socket) {
  error_code ignored;
  reset_if_unsent(socket);
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

namespace {
// glibc's tcp_info stops short of the kernel's byte counters; the kernel's
// layout only ever grows, so they follow at fixed places.
struct KernelTcpInfo {
  ::tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120);
}  // namespace

bool PeerProgress::stalled(tcp::socket& socket, Clock::time_point now, Clock::duration limit) {
  const int fd = socket.native_handle();
  KernelTcpInfo info{};
  socklen_t size = sizeof info;
  int unacked = 0;
  const bool known = fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                     size >= offsetof(KernelTcpInfo, bytes_acked) + sizeof info.bytes_acked &&
                     ::ioctl(fd, SIOCOUTQ, &unacked) == 0;
  owed_ = known && unacked > 0;
  // Nothing owed, or a socket that cannot tell, is no stall.
  if (!owed_ || !moved_at_ || info.bytes_acked != acked_) {
    acked_ = info.bytes_acked;
    moved_at_ = now;
    return false;
  }
  return now - *moved_at_ > limit;
}

Clock::duration progress_period(std::chrono::milliseconds limit) {
  return std::clamp<Clock::duration>(limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

namespace {
std::mutex pace_mutex;
ClientPace current_pace;
}  // namespace

void set_client_pace(const ClientPace& pace) {
  std::lock_guard lock(pace_mutex);
  current_pace = pace;
}

ClientPace client_pace() {
  std::lock_guard lock(pace_mutex);
  return current_pace;
}

Clock::duration BodyClock::next_wait() const {
  Clock::duration allowed = Clock::duration::max();
  if (const std::size_t rate = pace_->body_min_rate; rate > 0) {
    const auto earned = std::chrono::milliseconds(bytes_ / rate * 1000 + bytes_ % rate * 1000 / rate);
    allowed = pace_->body_timeout + earned;
  }
  allowed = std::min<Clock::duration>(allowed, pace_->body_time_limit);
  const Clock::duration left = allowed > waited_ ? allowed - waited_ : Clock::duration::zero();
  return std::min<Clock::duration>(left, limits_->idle_timeout);
}

std::size_t connection_limit_for_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // Files, pipes, the engine and the listeners keep a share of them.
  const std::size_t kept = soft >= 512 ? 128 : soft / 4;
  return std::max<std::size_t>(soft - kept, 1);
}

// ---------------------------------------------------------------- the deadline

struct Deadline::State {
  State(const asio::any_io_executor& executor, std::function<void()> expiry)
      : timer(executor), on_expiry(std::move(expiry)) {}
  asio::steady_timer timer;
  std::function<void()> on_expiry;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed_for = Clock::time_point::max();
  bool waiting = false;
  bool stopped = false;

  static void arm(const std::shared_ptr<State>& self) {
    self->waiting = true;
    self->armed_for = self->deadline;
    self->timer.expires_at(self->deadline);
    self->timer.async_wait([self](error_code) {
      self->waiting = false;
      if (self->stopped || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline) {
        self->deadline = Clock::time_point::max();
        if (self->on_expiry) self->on_expiry();
        return;
      }
      arm(self);
    });
  }
};

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

Deadline::~Deadline() {
  state_->stopped = true;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

void Deadline::at(Clock::time_point when) {
  state_->deadline = when;
  if (when == Clock::time_point::max() || state_->stopped) return;
  if (!state_->waiting) State::arm(state_);
  else if (when < state_->armed_for) state_->timer.cancel();  // the handler arms again, earlier
}

Clock::time_point Deadline::when() const { return state_->deadline; }

// ---------------------------------------------------------------- requests and answers

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

void HttpRequest::set_header(std::string name, std::string value) { replace_header(headers, std::move(name), std::move(value)); }

std::string_view HttpRequest::path() const {
  std::string_view path = target;
  if (!path.empty() && path.front() != '/') {
    // Absolute form: the path begins after the authority.
    if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
      path.remove_prefix(scheme_end + 3);
      const auto slash = path.find_first_of("/?#");
      path = slash == std::string_view::npos || path[slash] != '/' ? std::string_view("/") : path.substr(slash);
    }
  }
  return path.substr(0, path.find('?'));
}

asio::awaitable<bool> HttpRequest::read_body(std::size_t limit) {
  if (!body_source) co_return true;
  auto source = std::move(body_source);
  co_return co_await source->read(*this, limit);
}

asio::awaitable<BodyChunk> HttpRequest::read_chunk() {
  BodyChunk piece;
  if (!body.empty()) {
    piece.kind = BodyChunk::Kind::data;
    piece.bytes.swap(body);
    co_return piece;
  }
  if (!body_source) co_return piece;
  piece = co_await body_source->next_chunk();
  co_return piece;
}

HttpResponse internal_error_response() {
  HttpResponse response;
  response.status = 500;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = "Internal Server Error";
  set_fixed_headers(response);
  return response;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string name, std::string value) {
  replace_header(headers, std::move(name), std::move(value));
}

// ---------------------------------------------------------------- HTTP/1.1

namespace {

// One HTTP/1.1 connection: requests one after the other, each head read and
// checked before the router sees it, each body read only when the router asks.
class Http1Connection {
 public:
  Http1Connection(Connection& connection, beast::flat_buffer& buffer, const Router& router, const ServerLimits& limits,
                  const ClientPace& pace, std::optional<tcp::endpoint> peer, Deadline& deadline)
      : connection_(connection),
        socket_(connection.socket),
        buffer_(buffer),
        router_(router),
        limits_(limits),
        pace_(pace),
        peer_(std::move(peer)),
        deadline_(deadline),
        body_clock_(limits, pace),
        send_watch_(connection.socket, pace.send_timeout) {}

  asio::awaitable<void> run();
  asio::awaitable<bool> read_body(HttpRequest& request, std::size_t limit);
  asio::awaitable<BodyChunk> read_chunk();
  // While the router runs: whether the client closed its side.
  bool peer_closed();

 private:
  enum class Head { ready, closed, refused };

  asio::awaitable<Head> read_head(bool first);
  // Feeds the buffered bytes to the parser; framing counts what was not body.
  error_code feed();
  // One read of body bytes, within what is left of the body's time.
  asio::awaitable<void> read_body_bytes(std::size_t most, error_code& ec);
  // Sends 100 Continue when the client waits for it; false when it could not.
  asio::awaitable<bool> continue_if_asked();
  // Reads while the router runs, once the body is read: bytes are kept for
  // the next request, an end or an error means the client has gone.
  asio::awaitable<void> watch_peer();
  // Ends the watch before the connection uses the socket again.
  asio::awaitable<void> end_watch();
  bool framing_over_limit() const { return framing_ + buffer_.size() > limits_.head_limit_bytes; }

  Connection& connection_;
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const Router& router_;
  const ServerLimits& limits_;
  const ClientPace& pace_;
  std::optional<tcp::endpoint> peer_;
  Deadline& deadline_;
  BodyClock body_clock_;
  SendWatch send_watch_;
  BareLineFeedScan line_feeds_;
  std::optional<RequestParser> parser_;
  std::size_t framing_ = 0;
  unsigned refusal_ = 400;
  bool wants_continue_ = false;
  bool continue_sent_ = false;
  bool body_too_large_ = false;
  bool body_broken_ = false;
  std::string out_;
  bool watching_ = false;
  bool watch_done_ = false;
  bool peer_closed_ = false;
  std::shared_ptr<asio::steady_timer> watch_ended_;
};

// Hands the router's reads to the connection while the request is open.
class Http1BodySource final : public BodySource {
 public:
  explicit Http1BodySource(Http1Connection& connection) : connection_(&connection) {}
  asio::awaitable<bool> read(HttpRequest& request, std::size_t limit) override {
    if (!connection_) co_return false;
    co_return co_await connection_->read_body(request, limit);
  }
  asio::awaitable<BodyChunk> next_chunk() override {
    if (!connection_) {
      BodyChunk broken;
      broken.kind = BodyChunk::Kind::broken;
      co_return broken;
    }
    BodyChunk piece = co_await connection_->read_chunk();
    co_return piece;
  }
  // The request's answer is out: a later read has nothing to read from.
  void detach() { connection_ = nullptr; }

 private:
  Http1Connection* connection_;
};

class Http1CloseNotice final : public ConnectionCloseNotice {
 public:
  explicit Http1CloseNotice(Http1Connection& connection) : connection_(&connection) {}
  bool closed() override { return connection_ && connection_->peer_closed(); }
  void detach() { connection_ = nullptr; }

 private:
  Http1Connection* connection_;
};

bool Http1Connection::peer_closed() {
  if (!watching_ && !peer_closed_ && parser_ && parser_->is_done() && !body_broken_) {
    watching_ = true;
    watch_done_ = false;
    watch_ended_ = std::make_shared<asio::steady_timer>(socket_.get_executor(), asio::steady_timer::time_point::max());
    asio::co_spawn(socket_.get_executor(), watch_peer(), asio::detached);
  }
  return peer_closed_;
}

asio::awaitable<void> Http1Connection::watch_peer() {
  const auto ended = watch_ended_;
  error_code ec;
  // A client may pipeline its next request: kept, up to what one head may hold.
  while (!ec && buffer_.size() < limits_.head_limit_bytes) co_await read_some(connection_, buffer_, 4096, ec);
  if (ec && ec != asio::error::operation_aborted) peer_closed_ = true;
  watch_done_ = true;
  ended->cancel();
}

asio::awaitable<void> Http1Connection::end_watch() {
  if (!watching_) co_return;
  watching_ = false;
  if (watch_done_) co_return;
  error_code ignored;
  socket_.cancel(ignored);
  const auto ended = watch_ended_;
  while (!watch_done_) co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

error_code Http1Connection::feed() {
  error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    auto& body = parser_->get().body();
    const std::size_t before = body.size();
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (...) {
      // A field the parser cannot hold (a trailer past its size, say).
      return http::error::bad_value;
    }
    buffer_.consume(used);
    framing_ += used - (body.size() - before);
    if (ec == http::error::need_more) {
      // What the parser leaves is an unfinished chunk line or trailer; one
      // ending in a bare LF would never finish.
      if (parser_->chunked() && has_bare_line_feed(buffer_)) return http::error::bad_chunk;
      return {};
    }
    if (ec) return ec;
    if (used == 0) break;
  }
  return ec;
}

asio::awaitable<Http1Connection::Head> Http1Connection::read_head(bool first) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.head_limit_bytes));
  parser_->body_limit(boost::none);  // bodies are limited when read
  parser_->eager(false);
  framing_ = 0;
  refusal_ = 400;
  line_feeds_.reset();
  body_clock_.reset();
  continue_sent_ = false;
  body_too_large_ = false;
  body_broken_ = false;
  // The first head has its time from the connection's start; later ones wait
  // as long as a keep-alive connection may idle, then have the head's time
  // from their first byte.
  if (first) deadline_.at(connection_.started + limits_.head_timeout);
  else if (buffer_.size() > 0) deadline_.after(limits_.head_timeout);
  else deadline_.after(limits_.idle_timeout);
  bool head_timed = first || buffer_.size() > 0;
  while (true) {
    if (buffer_.size() > 0) {
      if (line_feeds_.found_in(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
        refusal_ = 400;
        co_return Head::refused;
      }
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (...) {
        co_return Head::refused;
      }
      buffer_.consume(used);
      line_feeds_.consumed(used);
      framing_ += used;
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        if (ec == http::error::header_limit) refusal_ = framing_ == 0 ? 414 : 431;
        else if (ec == http::error::bad_version) refusal_ = version_refusal(
            std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
        co_return Head::refused;
      }
      const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const bool in_request_line = framing_ == 0 && pending.find('\n') == std::string_view::npos;
      if (in_request_line && pending.size() > limits_.target_limit_bytes + 32) {
        refusal_ = 414;
        co_return Head::refused;
      }
      if (framing_ + pending.size() >= limits_.head_limit_bytes) {
        refusal_ = in_request_line ? 414 : 431;
        co_return Head::refused;
      }
      if (!head_timed) {
        head_timed = true;
        deadline_.at(std::min(deadline_.when(), Clock::now() + limits_.head_timeout));
      }
    }
    const std::size_t room = limits_.head_limit_bytes + 1 - std::min(limits_.head_limit_bytes, framing_ + buffer_.size());
    error_code ec;
    co_await read_some(connection_, buffer_, std::min<std::size_t>(room, 16 * 1024), ec);
    if (ec) co_return Head::closed;
  }
  const auto& message = parser_->get();
  if (message.target().size() > limits_.target_limit_bytes) {
    refusal_ = 414;
    co_return Head::refused;
  }
  // A transfer coding that does not end in chunked leaves the body's end
  // unknown, and HTTP/1.0 has no transfer codings at all.
  if (message.find(http::field::transfer_encoding) != message.end() && (!parser_->chunked() || message.version() < 11))
    co_return Head::refused;
  wants_continue_ = message.version() >= 11 && ascii_iequals(message[http::field::expect], "100-continue");
  co_return Head::ready;
}

asio::awaitable<bool> Http1Connection::continue_if_asked() {
  if (!wants_continue_ || continue_sent_) co_return true;
  continue_sent_ = true;
  const std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto sending = send_watch_.sending();
  const bool sent = co_await write_all(connection_, line);
  if (!sent) body_broken_ = true;
  co_return sent;
}

asio::awaitable<bool> Http1Connection::read_body(HttpRequest& request, std::size_t limit) {
  if (parser_->is_done()) co_return true;
  // A body refused on its length, or for want of the server's budget, is
  // not read at all, nor asked for with 100: the answer closes the connection.
  const auto announced = parser_->content_length();
  if (announced && *announced > limit) {
    body_too_large_ = true;
    request.body_too_large = true;
    co_return true;
  }
  auto hold = std::make_shared<BodyHold>();
  if (!hold->grow_to(announced ? *announced : std::min(limit, small_body_bytes))) {
    request.body_over_budget = true;
    co_return true;
  }
  request.body_hold = hold;
  const bool continued = co_await continue_if_asked();
  if (!continued) co_return false;
  parser_->body_limit(limit);
  parser_->eager(true);
  auto& body = parser_->get().body();
  while (true) {
    const auto ec = feed();
    if (ec == http::error::body_limit) {
      body_too_large_ = true;
      request.body_too_large = true;
      std::string().swap(body);
      co_return true;
    }
    // A body of unknown length takes its share as it grows.
    if (body.size() > hold->bytes() && !hold->grow_to(std::min(limit, std::max(body.size(), 2 * hold->bytes())))) {
      request.body_over_budget = true;
      request.body_hold.reset();
      std::string().swap(body);
      co_return true;
    }
    if (ec || framing_over_limit()) break;
    if (parser_->is_done()) {
      request.body = std::move(body);
      co_return true;
    }
    error_code read_error;
    co_await read_body_bytes(64 * 1024, read_error);
    if (read_error) break;
  }
  body_broken_ = true;
  std::string().swap(body);
  co_return false;
}

// Each read of the socket becomes one piece; the socket is read only when
// the route asks, so a slow route holds the client back.
asio::awaitable<BodyChunk> Http1Connection::read_chunk() {
  BodyChunk piece;
  if (body_too_large_) piece.kind = BodyChunk::Kind::too_large;
  else if (body_broken_) piece.kind = BodyChunk::Kind::broken;
  if (body_too_large_ || body_broken_ || parser_->is_done()) co_return piece;
  const bool continued = co_await continue_if_asked();
  if (!continued) {
    piece.kind = BodyChunk::Kind::broken;
    co_return piece;
  }
  if (const auto announced = parser_->content_length(); announced && *announced > body_limit_bytes) {
    body_too_large_ = true;
    piece.kind = BodyChunk::Kind::too_large;
    co_return piece;
  }
  parser_->body_limit(body_limit_bytes);
  parser_->eager(true);
  auto& body = parser_->get().body();
  while (true) {
    const auto ec = feed();
    if (ec == http::error::body_limit) {
      body_too_large_ = true;
      std::string().swap(body);
      piece.kind = BodyChunk::Kind::too_large;
      co_return piece;
    }
    if (ec || framing_over_limit()) break;
    if (!body.empty()) {
      piece.kind = BodyChunk::Kind::data;
      piece.bytes.swap(body);
      co_return piece;
    }
    if (parser_->is_done()) co_return piece;
    error_code read_error;
    co_await read_body_bytes(64 * 1024, read_error);
    if (read_error) break;
  }
  body_broken_ = true;
  std::string().swap(body);
  piece.kind = BodyChunk::Kind::broken;
  co_return piece;
}

// Only the time spent waiting for the client counts against the body; the
// deadline is off again once the bytes are in, while the route works.
asio::awaitable<void> Http1Connection::read_body_bytes(std::size_t most, error_code& ec) {
  const ClientWait waiting(connection_);
  const auto started = Clock::now();
  deadline_.at(started + body_clock_.next_wait());
  const std::size_t n = co_await read_some(connection_, buffer_, most, ec);
  deadline_.clear();
  body_clock_.waited(started, n);
}

asio::awaitable<void> Http1Connection::run() {
  bool first = true;
  while (!connection_.draining.load(std::memory_order_relaxed)) {
    connection_.busy.store(false, std::memory_order_relaxed);
    const Head head = co_await read_head(first);
    first = false;
    if (head == Head::closed) break;
    if (head == Head::refused) {
      deadline_.clear();
      bool sent = false;
      {
        const auto sending = send_watch_.sending();
        const std::string_view answer = refusal_answer(refusal_);
        sent = co_await write_all(connection_, answer);
      }
      if (sent) co_await discard_until_closed(socket_);
      break;
    }
    connection_.busy.store(true, std::memory_order_relaxed);
    deadline_.clear();

    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.peer = peer_;
    request.secure = connection_.secure();
    std::shared_ptr<Http1BodySource> source;
    if (!parser_->is_done()) {
      source = std::make_shared<Http1BodySource>(*this);
      request.body_source = source;
    }
    auto notice = std::make_shared<Http1CloseNotice>(*this);
    request.close_notice = notice;
    const bool head_only = request.method == "HEAD";
    const unsigned version = request.version;
    bool keep_alive = message.keep_alive();

    HttpResponse response;
    try {
      const AtWork at_work(connection_);
      response = co_await router_(std::move(request));
    } catch (...) {
      response = internal_error_response();
      keep_alive = false;
    }
    if (source) source->detach();
    notice->detach();
    note_memory_freed(socket_.get_executor(), body_clock_.bytes() + response.body.size());
    co_await end_watch();
    if (peer_closed_) break;

    // A body its route left unread is never read, however small: a caller
    // refused on its head costs no more than the head. The answer closes
    // the connection, and what still comes meanwhile is dropped.
    bool linger = false;
    if (body_broken_) {
      keep_alive = false;
    } else if (!parser_->is_done()) {
      keep_alive = false;
      linger = true;
    }
    if (connection_.draining.load(std::memory_order_relaxed)) keep_alive = false;

    auto sending = send_watch_.sending();
    if (response.stream && !head_only) {
      co_await write_streamed(connection_, response, version);
      break;
    }
    out_.clear();
    const std::string_view body = response.body_bytes();
    append_head(out_, response.status, version, response.headers, Framing::length, body.size(), keep_alive);
    // HEAD: the headers of the answer to GET, without its body. A borrowed
    // body goes out beside the head, not through the buffer.
    const std::string_view borrowed = head_only || !response.static_body ? std::string_view() : body;
    if (!head_only && !response.static_body) out_.append(body);
    const std::array<asio::const_buffer, 2> gathered{asio::buffer(out_), asio::buffer(borrowed)};
    if (!co_await write_buffers(connection_, gathered)) break;
    // The answer is with the kernel; the watch follows it until it is taken.
    sending.end();
    if (out_.capacity() > 64 * 1024) std::string().swap(out_);
    if (!keep_alive) {
      if (linger) co_await discard_until_closed(socket_);
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- the server

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(tcp::acceptor a, Router r, ServerLimits l, ConnectionExecutors executors)
      : acceptor_strand(asio::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        router(std::make_shared<const Router>(std::move(r))),
        limits(l),
        pace(client_pace()),
        connection_executors(std::move(executors)),
        shares(pace.max_connections_per_peer) {}

  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;  // touched only on `acceptor_strand`
  std::shared_ptr<const Router> router;
  const ServerLimits limits;
  const ClientPace pace;
  const ConnectionExecutors connection_executors;
  std::shared_ptr<const platform::ServerContextSlot> tls;  // none: plain HTTP
  std::size_t next_executor = 0;  // on `acceptor_strand`
  std::atomic<bool> draining = false;

  std::mutex mutex;  // guards what follows
  bool accepting = true;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // every one until its session ends
  ConnectionShares shares;  // those counted against the limits, by peer address
  asio::steady_timer waiter{acceptor_strand};  // wakes serve(): a slot freed, the table emptied
  std::optional<Clock::time_point> forced_at;
  std::shared_ptr<asio::steady_timer> grace_timer;  // on `acceptor_strand`

  static void close_on_executor(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
  }

  // Idle HTTP/1.1 connections close; HTTP/2 ones get GOAWAY and end once
  // their open streams have.
  static void drain_on_executor(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      if (connection->drain) {
        connection->drain();
      } else if (!connection->busy.load()) {
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
      }
    });
  }

  void wake() {
    asio::post(acceptor_strand, [self = shared_from_this()] { self->waiter.cancel(); });
  }

  void stop(std::optional<std::chrono::milliseconds> grace) {
    draining.store(true);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      if (!grace && !forced_at) forced_at = Clock::now();
      for (auto& [id, connection] : connections) open.push_back(connection);
    }
    auto self = shared_from_this();
    asio::post(acceptor_strand, [self] {
      error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& connection : open) {
      if (grace) drain_on_executor(connection);
      else close_on_executor(connection);
    }
    if (grace) {
      asio::post(acceptor_strand, [self, period = *grace] {
        self->grace_timer = std::make_shared<asio::steady_timer>(self->acceptor_strand, period);
        self->grace_timer->async_wait([self](error_code ec) {
          if (!ec) self->stop(std::nullopt);
        });
      });
    }
    wake();
  }

  // Ends a connection that gave way for a new one.
  static void give_way(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] { give_up_connection(connection->socket); });
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id,
                                std::optional<asio::ip::address> peer) {
    auto self = shared_from_this();
    try {
      co_await serve_connection(connection);
    } catch (...) {
      // Whatever went wrong ends this connection only.
    }
    error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->socket.close(ignored);
    connection->drain = nullptr;
    bool wake_serve = false;
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
      shares.leave(peer, id);
      wake_serve = !accepting ? connections.empty() : shares.size() + 1 == limits.max_connections;
    }
    if (wake_serve) wake();
  }

  // What a connection held is noted for the trim once it ends.
  struct ConnectionMemory {
    Connection& connection;
    const beast::flat_buffer& buffer;
    ~ConnectionMemory() {
      const std::size_t tls = connection.secure() ? tls_session_memory_bytes : 0;
      note_memory_freed(connection.socket.get_executor(), connection_memory_bytes + tls + buffer.capacity());
    }
  };

  asio::awaitable<void> serve_connection(const std::shared_ptr<Connection>& connection) {
    beast::flat_buffer buffer;
    const ConnectionMemory memory{*connection, buffer};
    error_code ec;
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = connection->socket.remote_endpoint(ec); !ec) peer = endpoint;
    Deadline deadline(connection->socket.get_executor(), [connection] { give_up_connection(connection->socket); });
    deadline.at(connection->started + std::min(limits.preface_timeout, limits.head_timeout));
    if (tls && !co_await handshake(*connection)) co_return;
    const auto http2 = co_await opens_with_http2_preface(*connection, buffer);
    if (!http2) co_return;
    if (*http2) {
      deadline.clear();
      std::string received = beast::buffers_to_string(buffer.data());
      co_await serve_http2(connection, std::move(received), router, peer, limits, pace);
      co_return;
    }
    Http1Connection http1(*connection, buffer, *router, limits, pace, peer, deadline);
    co_await http1.run();
  }

  // The TLS session of a new connection, under the connection's first deadline.
  asio::awaitable<bool> handshake(Connection& connection) {
    connection.tls_context = tls->current();
    if (!connection.tls_context) co_return false;
    connection.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(connection.socket, *connection.tls_context);
    error_code ec;
    co_await connection.tls->async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Waits for a wake-up, or a short period: a wake-up posted just before the
  // wait began is not lost.
  asio::awaitable<void> nap(std::chrono::milliseconds period) {
    waiter.expires_after(period);
    error_code ignored;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Accepts until stopped, then waits for the connections; on the acceptor's strand.
  asio::awaitable<error_code> run() {
    error_code result;
    try {
      result = co_await accept_loop();
    } catch (...) {
      result = asio::error::fault;
    }
    if (result) stop(std::nullopt);
    {
      std::lock_guard lock(mutex);
      accepting = false;
    }
    // Every connection ends, or is closed at the deadline; a handler that
    // does not return after that keeps only its own connection.
    constexpr auto margin = std::chrono::milliseconds(200);
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (connections.empty()) break;
        if (forced_at && Clock::now() >= *forced_at + margin) break;
      }
      co_await nap(std::chrono::milliseconds(20));
    }
    if (grace_timer) grace_timer->cancel();
    co_return result;
  }

  // Where the next connection is served; on `acceptor_strand`.
  asio::any_io_executor connection_executor() {
    if (connection_executors.empty()) return asio::make_strand(acceptor.get_executor());
    return connection_executors[next_executor++ % connection_executors.size()];
  }

  asio::awaitable<error_code> accept_loop() {
    // One episode of exhaustion is one line, however many accepts fail in it.
    std::optional<Clock::time_point> last_exhausted;
    constexpr auto quiet_period = std::chrono::seconds(1);
    asio::steady_timer backoff(acceptor_strand);
    while (true) {
      bool full = false;
      {
        std::lock_guard lock(mutex);
        full = !shares.room(limits.max_connections);
      }
      if (full) {
        if (draining.load()) co_return error_code{};
        co_await nap(std::chrono::milliseconds(50));
        continue;
      }
      const asio::any_io_executor executor = connection_executor();
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
      if (draining.load()) co_return error_code{};
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        // Lack of descriptors or memory passes as connections close: say so
        // once, pause, and go on.
        const auto now = Clock::now();
        if (!last_exhausted || now - *last_exhausted > quiet_period) {
          std::fputs("ACCEPT_RESOURCES_EXHAUSTED\n", stderr);
          std::fflush(stderr);
        }
        last_exhausted = now;
        backoff.expires_after(limits.accept_backoff);
        error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      if (ec) co_return ec;
      std::optional<asio::ip::address> peer;
      if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = endpoint.address();
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);
      auto connection = std::make_shared<Connection>(std::move(socket), draining);
      ConnectionShares::Admission admission;
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        id = next_id++;
      }
      // A full server whose connections are all at work: this one waits,
      // as those not accepted yet do, until one may give way or ends.
      while (true) {
        {
          std::lock_guard lock(mutex);
          admission = shares.admit(peer, id, connection, limits.max_connections);
          if (admission.admitted) connections.emplace(id, connection);
        }
        if (!admission.server_full) break;
        if (draining.load()) co_return error_code{};
        co_await nap(std::chrono::milliseconds(50));
      }
      if (admission.gives_way) give_way(admission.gives_way);
      if (!admission.admitted) {
        // Its address holds its share, every one at work: closed unanswered, at no cost.
        connection->socket.close(ec);
        continue;
      }
      asio::co_spawn(executor, session(connection, id, peer), asio::detached);
    }
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, Router router, ServerLimits limits,
                       ConnectionExecutors connection_executors)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits, std::move(connection_executors))) {}

HttpServer::HttpServer(tcp::acceptor acceptor, Router router, std::shared_ptr<const platform::ServerContextSlot> tls,
                       ServerLimits limits, ConnectionExecutors connection_executors)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits, std::move(connection_executors))) {
  impl_->tls = std::move(tls);
}

HttpServer::~HttpServer() = default;

asio::awaitable<error_code> HttpServer::serve() {
  auto impl = impl_;
  error_code result;
  try {
    result = co_await asio::co_spawn(impl->acceptor_strand, impl->run(), asio::use_awaitable);
  } catch (...) {
    result = asio::error::fault;
  }
  co_return result;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) { impl_->stop(deadline); }

void HttpServer::abort() { impl_->stop(std::nullopt); }

}  // namespace tavrin::server
