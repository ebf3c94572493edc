#pragma once
// Serving HTTP on a bound socket: the request and response values the router
// sees, and the server handle that the listener loop shuts down. A socket
// speaks HTTP/1.1, or HTTP/2 when a connection opens with its preface; the
// same router answers both.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-platform/peer_account.hpp"
#include "ai-platform/tls/server_context.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/front_door/body_budget.hpp"

namespace tavrin::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest;

// One piece of a request body that its route reads as it arrives.
struct BodyChunk {
  enum class Kind {
    data,       // `bytes`, never empty
    end,        // the body is complete
    too_large,  // the body passed the front door's limit; the rest is not read
    broken,     // the client went away or its framing broke
  };
  Kind kind = Kind::end;
  std::string bytes;
};

// Reads the body a request head announced, once the front door has accepted
// the head: a refused request reads no body. The transport supplies one per
// request that has a body still to come.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills `request.body`; or, unread, sets `request.body_too_large` past
  // `limit` and `request.body_over_budget` when the server holds all the
  // body bytes it may. False when the body could not be read whole (the
  // client went away, or its framing was broken); the connection then ends
  // after the answer.
  virtual boost::asio::awaitable<bool> read(HttpRequest& request, std::size_t limit) = 0;
  // The next piece, for a route that takes its body in pieces. The client
  // is let send more only as pieces are taken.
  virtual boost::asio::awaitable<BodyChunk> next_chunk() = 0;
};

// Tells a handler that waits without writing that its client has gone:
// the connection closed (HTTP/1.1) or the request's stream was reset (HTTP/2).
class ConnectionCloseNotice {
 public:
  virtual ~ConnectionCloseNotice() = default;
  // Asked from the handler's own task; never blocks.
  virtual bool closed() = 0;
  // Raises `signal` once the client has gone (at once when it has), for as
  // long as the request is open: a handler that waits on the signal for its
  // own news (notifications) hears of its client's going too. From the
  // handler's own task.
  virtual void wake_on_close(std::weak_ptr<platform::WakeSignal> signal) = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10, 11 or 20
  Headers headers;
  std::string body;
  // The body passed the limit: it was not kept, and a handler that reads it
  // answers 413.
  bool body_too_large = false;
  // The body was not read: the server held all the body bytes it may, and
  // the body's turn did not come within the line's time. A handler that
  // reads it answers 503 with this Retry-After.
  bool body_over_budget = false;
  std::chrono::seconds body_retry_after{1};
  // The body's share of the server's budget; it goes with the request.
  std::shared_ptr<BodyHold> body_hold;
  // The length of the body that was decoded, once its text has gone: how
  // much its handler has yet to go through.
  std::size_t decoded_body_bytes = 0;
  std::string authority;  // HTTP/2 `:authority`; empty otherwise
  // None when the socket could not name its peer.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // Set by the transport for a loopback peer: the local account at the
  // other end, read once for its connection when first asked.
  std::shared_ptr<const platform::PeerAccount> peer_account;
  bool secure = false;  // came over TLS
  // Set by the request guard: over TLS, or through the trusted reverse proxy.
  bool https = false;
  // Set by the request guard: a proxy forwarded it, so its loopback peer
  // does not make it local for the open management rule.
  bool forwarded = false;
  // Set by the request guard: the connection is one the HTTPS rules trust as
  // the reverse proxy's, so the client it forwards is who calls.
  bool trusted_proxy = false;
  // Set by the request guard before any handler runs.
  std::optional<Auth> auth;
  // None when `body` already holds the whole body.
  std::shared_ptr<BodySource> body_source;
  // Set by the transport; none for a request that did not come over a connection.
  std::shared_ptr<ConnectionCloseNotice> close_notice;

  // True once the transport has seen the client go.
  bool client_gone() const { return close_notice && close_notice->closed(); }
  // `signal` is raised when the transport sees the client go.
  void wake_on_close(std::weak_ptr<platform::WakeSignal> signal) const {
    if (close_notice) close_notice->wake_on_close(std::move(signal));
  }
  // Whose body it is in the server's budget: the caller the request guard
  // named (caller_identity.hpp), else the keyless caller of its connection.
  BodyCaller body_caller() const;

  // Reads the body through `body_source`, once, at most `limit` bytes of
  // it; true when nothing was left to read.
  boost::asio::awaitable<bool> read_body(std::size_t limit = body_limit_bytes);
  // The body piece by piece, instead of `read_body`: what `body` already
  // holds comes first, then what `body_source` reads.
  boost::asio::awaitable<BodyChunk> read_chunk();

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces the first header of that name, or adds it.
  void set_header(std::string name, std::string value);
  // The path of the target, without query; an absolute-form target gives
  // the path after its authority.
  std::string_view path() const;
};

// Where a streamed answer goes: every piece reaches the client when written.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the client has gone; the producer should then stop.
  virtual boost::asio::awaitable<bool> write(std::string piece) = 0;
  // Waits for `period`, or less when the client goes; false once it has gone.
  virtual boost::asio::awaitable<bool> pause(std::chrono::milliseconds period) = 0;
  // As `pause`, for a stream that only waits for news (notifications) its
  // client can resume from where it stopped: meanwhile its connection may
  // give way to a new one, as an idle one does.
  virtual boost::asio::awaitable<bool> idle(std::chrono::milliseconds period);
  virtual bool closed() const = 0;
};

// Produces a streamed body; the answer ends when it returns.
using BodyStream = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, sent in place of `body` and never copied: bytes that outlive
  // every answer (the embedded files).
  std::optional<std::string_view> static_body;
  // When set, the body is produced by it and `body` is not sent.
  BodyStream stream;

  // The bytes a complete answer sends: the borrowed body or the owned one.
  std::string_view body_bytes() const { return static_body ? *static_body : std::string_view(body); }

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The transport keeps the router alive until every answer it began is done,
// so an answer may refer to what the router holds.
using Router = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// The answer when the router itself failed: 500, plain text.
HttpResponse internal_error_response();

// What one server lets a client hold: time, bytes and connections.
struct ServerLimits {
  // From the connection's start, or a request's first byte, to its head complete.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // A keep-alive connection between requests, an HTTP/2 connection without
  // open streams, a wait for the next bytes of an upload, and for the client
  // to take the piece of a streamed answer that waits for it.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // From the connection's start to the HTTP/2 preface and its first SETTINGS.
  std::chrono::milliseconds preface_timeout = std::chrono::seconds(10);
  // Past it, the busiest address's longest-waiting connection gives way to a
  // new one; while every one is at work, accepting waits.
  std::size_t max_connections = 4096;
  // One HTTP/1.1 request's framing: request line, fields, chunk lines with
  // their extensions, and trailers, all together. Also one HTTP/2 header list.
  std::size_t head_limit_bytes = 64 * 1024;
  std::size_t target_limit_bytes = 8 * 1024;
  // Request bodies one HTTP/2 connection holds across its streams.
  std::size_t http2_body_buffer_bytes = 2 * body_limit_bytes;
  // Pause after an accept failed for lack of descriptors or memory.
  std::chrono::milliseconds accept_backoff = std::chrono::milliseconds(100);
};

// Where accepted connections are served: each goes to the next executor in
// turn and is served wholly there. Every executor must run one handler at a
// time (a single-threaded io_context), since a connection takes no strand on
// it. Empty: each connection gets a strand of the acceptor's executor.
using ConnectionExecutors = std::vector<boost::asio::any_io_executor>;

// One plain-HTTP server on one listening socket.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, Router router, ServerLimits limits = {},
             ConnectionExecutors connection_executors = {});
  // HTTPS: each connection's TLS handshake, within the preface time, with
  // the context the slot holds when it is accepted; requests are `secure`.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, Router router,
             std::shared_ptr<const platform::ServerContextSlot> tls, ServerLimits limits = {},
             ConnectionExecutors connection_executors = {});
  ~HttpServer();

  // Accepts and serves until shut down; ends with success, or with the error
  // that ended the accept loop.
  boost::asio::awaitable<boost::system::error_code> serve();

  // Stops accepting and lets open requests run until `deadline`, then closes
  // every connection; idle ones close at once and HTTP/2 ones get GOAWAY.
  // serve() returns soon after the deadline even if a handler still runs.
  // Safe from any thread.
  void shutdown(std::chrono::milliseconds deadline);
  // Closes everything now.
  void abort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::server
