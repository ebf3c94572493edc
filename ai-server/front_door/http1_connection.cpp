// HTTP/1.1: each head read and checked, bodies read as the router asks,
// answers whole or streamed, and the refusals of heads it cannot serve.
#include "ai-server/front_door/http1_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "ai-core/unicode.hpp"
#include "ai-server/front_door/connection_shares.hpp"
#include "ai-server/front_door/fixed_headers.hpp"
#include "ai-server/front_door/memory_trim.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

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
  bool upgrade = false;
  for (const auto& [name, value] : headers) {
    if (is_framing_header(name)) continue;
    upgrade = upgrade || ascii_iequals(name, "upgrade");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == Framing::length) {
    out.append("Content-Length: ");
    append_decimal(out, length);
    out.append("\r\n");
  } else if (framing == Framing::chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  }
  const std::string_view persistence = version == 10 ? (keep_alive ? "keep-alive" : "") : (keep_alive ? "" : "close");
  // Upgrade belongs to this connection, and Connection says so (RFC 9110 section 7.8).
  if (upgrade || !persistence.empty()) {
    out.append("Connection: ");
    if (upgrade) out.append(persistence.empty() ? "upgrade" : "upgrade, ");
    out.append(persistence).append("\r\n");
  }
  out.append("\r\n");
}

// The transport's own refusal of a request it could not read: plain text,
// the fixed headers, and the connection closes.
const std::string& refusal_answer(unsigned status) {
  static const std::map<unsigned, std::string> answers = [] {
    std::map<unsigned, std::string> built;
    for (unsigned code : {400u, 414u, 431u, 501u, 505u}) {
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

// A streamed HTTP/1.1 body: chunked, each piece written at once; a read that
// ends on the otherwise silent socket tells that the client has gone. A piece
// the socket has not taken within the idle time, its client taking too little
// to make room, ends the connection at its deadline: a producer that waits
// for it holds what it answers from, a job's result among them.
class Http1BodyWriter final : public BodyWriter {
 public:
  Http1BodyWriter(Connection& connection, bool chunked, Deadline& deadline, std::chrono::milliseconds piece_time)
      : connection_(connection), chunked_(chunked), deadline_(deadline), piece_time_(piece_time),
        timer_(connection.socket.get_executor()) {}

  asio::awaitable<bool> write(std::string piece) override {
    if (gone_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    bool sent = false;
    const ClientWait waiting(connection_);
    deadline_.after(piece_time_);
    // Named, not temporaries: a temporary in a co_await expression is not
    // kept alive across the suspension by every compiler.
    if (chunked_) {
      const auto chunk = http::make_chunk(asio::buffer(piece));
      sent = co_await write_buffers(connection_, chunk);
    } else {
      const std::string_view bytes(piece);
      sent = co_await write_all(connection_, bytes);
    }
    deadline_.clear();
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

  asio::awaitable<bool> idle(std::chrono::milliseconds period) override {
    const ResumableWait waiting(connection_);
    auto pausing = pause(period);
    co_return co_await std::move(pausing);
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
  Deadline& deadline_;
  std::chrono::milliseconds piece_time_;
  bool gone_ = false;
  asio::steady_timer timer_;
};

// Runs the producer of a streamed answer; the connection closes afterwards.
// Each piece must be taken within `piece_time`, and the client must take
// bytes within the send time: one that reads nothing is given up by the send
// watch, however much the socket buffers.
asio::awaitable<void> write_streamed(Connection& connection, HttpResponse& response, unsigned version,
                                     Deadline& deadline, std::chrono::milliseconds piece_time) {
  tcp::socket& socket = connection.socket;
  const bool chunked = version != 10;
  std::string head;
  append_head(head, response.status, version, response.headers, chunked ? Framing::chunked : Framing::until_close, 0,
              false);
  const std::string_view head_bytes(head);
  if (!co_await write_all(connection, head_bytes)) co_return;

  auto writer = std::make_shared<Http1BodyWriter>(connection, chunked, deadline, piece_time);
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

}  // namespace

asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(1));
  // A deadline that came together with the client's close runs after this
  // returns, when the socket may be gone or busy with something else.
  auto reading = std::make_shared<bool>(true);
  deadline.async_wait([&socket, reading](error_code waited) {
    if (!waited && *reading) {
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  char scratch[16 * 1024];
  while (!ec) co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  *reading = false;
  deadline.cancel();
}

namespace {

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

// Whether the Transfer-Encoding fields name chunked alone, the one coding
// the server applies.
bool only_chunked(const RequestParser::value_type& message) {
  std::size_t codings = 0;
  const auto [first, last] = message.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trim_spaces_and_tabs(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (++codings > 1 || !ascii_iequals(coding, "chunked")) return false;
    }
  }
  return codings == 1;
}

bool has_bare_line_feed(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
    if (at == 0 || bytes[at - 1] != '\r') return true;
  return false;
}

class Http1BodySource;
class Http1CloseNotice;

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
        peer_(std::move(peer)),
        deadline_(deadline),
        body_clock_(limits, pace),
        send_watch_(connection.socket, pace.send_timeout) {}

  asio::awaitable<void> run();
  asio::awaitable<bool> read_body(HttpRequest& request, std::size_t limit);
  asio::awaitable<BodyChunk> read_chunk();
  // While the router runs: whether the client closed its side.
  bool peer_closed();
  // While the router runs: `signal` is raised once the client closes its side.
  void wake_on_close(std::weak_ptr<platform::WakeSignal> signal);

 private:
  enum class Head { ready, closed, refused };

  // One request between its head and its answer.
  struct Exchange {
    HttpRequest request;
    std::shared_ptr<Http1BodySource> source;
    std::shared_ptr<Http1CloseNotice> notice;
    bool head_only = false;
    unsigned version = 11;
    bool keep_alive = true;
  };

  asio::awaitable<Head> read_head(bool first);
  // A head it cannot serve: the refusal, then what still comes is dropped
  // until the client closes.
  asio::awaitable<void> refuse();
  // The request of the head just read, its body and departure in the
  // connection's hands.
  Exchange open_request();
  // The router's answer; the request's hold on the connection ends with it.
  asio::awaitable<HttpResponse> route(Exchange& exchange);
  // Sends the answer; false when the connection ends with it.
  asio::awaitable<bool> answer(const Exchange& exchange, HttpResponse& response);
  // An answer that is not streamed, its head and body in one write.
  asio::awaitable<bool> write_whole(const HttpResponse& response, const Exchange& exchange, bool keep_alive);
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
  // Raised when the watch sees the client go; dropped with the request.
  std::vector<std::weak_ptr<platform::WakeSignal>> close_wakes_;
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
  void wake_on_close(std::weak_ptr<platform::WakeSignal> signal) override {
    if (connection_) connection_->wake_on_close(std::move(signal));
  }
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

void Http1Connection::wake_on_close(std::weak_ptr<platform::WakeSignal> signal) {
  if (!peer_closed()) {
    close_wakes_.push_back(std::move(signal));
    return;
  }
  if (const auto raised = signal.lock()) raised->raise();
}

asio::awaitable<void> Http1Connection::watch_peer() {
  const auto ended = watch_ended_;
  error_code ec;
  // A client may pipeline its next request: kept, up to what one head may hold.
  while (!ec && buffer_.size() < limits_.head_limit_bytes) co_await read_some(connection_, buffer_, 4096, ec);
  if (ec && ec != asio::error::operation_aborted) {
    peer_closed_ = true;
    for (const auto& signal : std::exchange(close_wakes_, {}))
      if (const auto raised = signal.lock()) raised->raise();
  }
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
  // unknown, and HTTP/1.0 has no transfer codings at all. One the server
  // does not apply before chunked would hand the route coded bytes: not
  // implemented (RFC 9112 section 6.1).
  if (message.find(http::field::transfer_encoding) != message.end()) {
    if (!parser_->chunked() || message.version() < 11) co_return Head::refused;
    if (!only_chunked(message)) {
      refusal_ = 501;
      co_return Head::refused;
    }
  }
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
  // Unread, the body waits for its turn in the server's budget.
  auto taking = server_body_budget().take(announced ? *announced : std::min(limit, small_body_bytes),
                                          request.body_caller());
  BodyBudget::Turn turn = co_await std::move(taking);
  if (!turn.hold) {
    request.body_over_budget = true;
    request.body_retry_after = turn.retry_after;
    co_return true;
  }
  const std::shared_ptr<BodyHold> hold = std::move(turn.hold);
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
      co_await refuse();
      break;
    }
    connection_.busy.store(true, std::memory_order_relaxed);
    deadline_.clear();
    Exchange exchange = open_request();
    HttpResponse response = co_await route(exchange);
    co_await end_watch();
    if (peer_closed_) break;
    if (!co_await answer(exchange, response)) break;
  }
}

asio::awaitable<void> Http1Connection::refuse() {
  deadline_.clear();
  bool sent = false;
  {
    const auto sending = send_watch_.sending();
    const std::string_view answer = refusal_answer(refusal_);
    sent = co_await write_all(connection_, answer);
  }
  if (sent) co_await discard_until_closed(socket_);
}

Http1Connection::Exchange Http1Connection::open_request() {
  auto& message = parser_->get();
  Exchange exchange;
  HttpRequest& request = exchange.request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.peer = peer_;
  request.peer_account = connection_.peer_account;
  request.secure = connection_.secure();
  if (!parser_->is_done()) {
    exchange.source = std::make_shared<Http1BodySource>(*this);
    request.body_source = exchange.source;
  }
  exchange.notice = std::make_shared<Http1CloseNotice>(*this);
  request.close_notice = exchange.notice;
  exchange.head_only = request.method == "HEAD";
  exchange.version = request.version;
  exchange.keep_alive = message.keep_alive();
  return exchange;
}

asio::awaitable<HttpResponse> Http1Connection::route(Exchange& exchange) {
  HttpResponse response;
  try {
    const AtWork at_work(connection_);
    response = co_await router_(std::move(exchange.request));
  } catch (...) {
    response = internal_error_response();
    exchange.keep_alive = false;
  }
  if (exchange.source) exchange.source->detach();
  exchange.notice->detach();
  close_wakes_.clear();
  note_memory_freed(socket_.get_executor(), body_clock_.bytes() + response.body.size());
  co_return response;
}

asio::awaitable<bool> Http1Connection::answer(const Exchange& exchange, HttpResponse& response) {
  // A body its route left unread is never read, however small: a caller
  // refused on its head costs no more than the head. The answer closes
  // the connection, and what still comes meanwhile is dropped.
  bool keep_alive = exchange.keep_alive;
  bool linger = false;
  if (body_broken_) {
    keep_alive = false;
  } else if (!parser_->is_done()) {
    keep_alive = false;
    linger = true;
  }
  if (connection_.draining.load(std::memory_order_relaxed)) keep_alive = false;

  auto sending = send_watch_.sending();
  if (response.stream && !exchange.head_only) {
    co_await write_streamed(connection_, response, exchange.version, deadline_, limits_.idle_timeout);
    co_return false;
  }
  if (!co_await write_whole(response, exchange, keep_alive)) co_return false;
  // The answer is with the kernel; the watch follows it until it is taken.
  sending.end();
  if (!keep_alive && linger) co_await discard_until_closed(socket_);
  co_return keep_alive;
}

asio::awaitable<bool> Http1Connection::write_whole(const HttpResponse& response, const Exchange& exchange,
                                                   bool keep_alive) {
  out_.clear();
  const std::string_view body = response.body_bytes();
  append_head(out_, response.status, exchange.version, response.headers, Framing::length, body.size(), keep_alive);
  // HEAD: the headers of the answer to GET, without its body. A borrowed
  // body goes out beside the head, not through the buffer.
  const std::string_view borrowed = exchange.head_only || !response.static_body ? std::string_view() : body;
  if (!exchange.head_only && !response.static_body) out_.append(body);
  const std::array<asio::const_buffer, 2> gathered{asio::buffer(out_), asio::buffer(borrowed)};
  const bool sent = co_await write_buffers(connection_, gathered);
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);
  co_return sent;
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& connection, beast::flat_buffer& buffer, const Router& router,
                                  const ServerLimits& limits, const ClientPace& pace, std::optional<tcp::endpoint> peer,
                                  Deadline& deadline) {
  Http1Connection http1(connection, buffer, router, limits, pace, std::move(peer), deadline);
  co_await http1.run();
}

}  // namespace tavrin::server
