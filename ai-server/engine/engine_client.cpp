#include "ai-server/engine/engine_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <charconv>

#include "ai-server/front_door/body_budget.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Held by pointer, so moving a reply leaves the stream, parser and piece in place, and a piece
// already handed out stays valid.
struct EngineReply::Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  beast::tcp_stream stream;
  // Reading the head may also take in the start of the body. Those bytes wait here, so head and
  // body must be read through the same buffer.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<EngineProgress> progress;
  std::array<char, 16384> piece;
  std::error_code failure;  // once set, the connection is closed
};

namespace {

constexpr std::string_view loopback_prefix = "http://127.0.0.1:";

// Accepts the prefix followed by a port and nothing else: ":8080" gives 8080, while ":8080/" fails
// because parsing stops before the end. A leading zero is refused, which also rules out port 0,
// and 70000 passes the length check but not the range check.
std::optional<unsigned short> loopback_port(std::string_view base_url) {
  if (!base_url.starts_with(loopback_prefix)) return std::nullopt;
  const std::string_view digits = base_url.substr(loopback_prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// A timed-out operation is told as such, whichever layer noticed it.
std::error_code reported(boost::system::error_code error) {
  if (error == beast::error::timeout) return std::make_error_code(std::errc::timed_out);
  return error;
}

http::request<http::string_body> request_message(const EngineHttpRequest& request, unsigned short port) {
  http::request<http::string_body> message{request.method, request.path, 11};
  message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.set(http::field::authorization, "Bearer " + request.api_key);
  if (request.json_body) {
    message.set(http::field::content_type, "application/json");
    message.body() = *request.json_body;
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  message.prepare_payload();
  return message;
}

ApiError network_failed() { return api_error_unavailable("NETWORK_FAILED"); }

// Counts a read that awaits the engine for as long as it lives, a cancelled
// one included.
class Awaiting {
 public:
  explicit Awaiting(EngineProgress* progress) : progress_(progress) {
    if (progress_) ++progress_->awaiting;
  }
  // A copy would lower the unsigned count twice for one raise.
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting() {
    if (progress_) --progress_->awaiting;
  }

 private:
  EngineProgress* progress_;
};

void note_bytes(EngineProgress* progress) {
  if (progress) progress->last_byte_at = Clock::now();
}

}  // namespace

// These are defaulted here because destroying the unique_ptr needs the complete Connection, which
// the header only declares.
EngineReply::EngineReply() = default;
EngineReply::EngineReply(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
EngineReply::EngineReply(EngineReply&&) noexcept = default;
EngineReply& EngineReply::operator=(EngineReply&&) noexcept = default;
EngineReply::~EngineReply() = default;

unsigned EngineReply::status() const { return connection_ ? connection_->parser.get().result_int() : 0; }

asio::awaitable<std::expected<std::optional<std::string_view>, std::error_code>> EngineReply::next_body_piece() {
  if (!connection_) co_return std::unexpected(std::make_error_code(std::errc::not_connected));
  Connection& c = *connection_;
  // Keeps the error before closing, so that later calls return it and don't touch the closed
  // socket.
  auto fail = [&c](std::error_code error) {
    c.failure = error;
    boost::system::error_code ignored;
    c.stream.socket().close(ignored);
    return std::unexpected(error);
  };
  if (c.failure) co_return std::unexpected(c.failure);
  for (;;) {
    // Tested before the deadline: a body that has been fully parsed ends normally even if the
    // limit has passed since.
    if (c.parser.is_done()) co_return std::optional<std::string_view>{};
    // Bytes already buffered are parsed without touching the socket, whose
    // timer alone would then not notice that the limit passed.
    if (c.deadline && Clock::now() >= *c.deadline) co_return fail(std::make_error_code(std::errc::timed_out));
    // The parser advances this pointer and lowers the size as it writes, so both are reset for
    // each read.
    auto& body = c.parser.get().body();
    body.data = c.piece.data();
    body.size = c.piece.size();
    boost::system::error_code error;
    std::size_t read = 0;
    {
      Awaiting awaiting(c.progress.get());
      auto [read_error, bytes] =
          co_await http::async_read_some(c.stream, c.buffer, c.parser, asio::as_tuple(asio::use_awaitable));
      error = read_error;
      read = bytes;
    }
    // The piece is full, which is no failure: the remaining bytes are parsed by the next call.
    if (error == http::error::need_buffer) error = {};
    if (error) co_return fail(reported(error));
    if (read > 0) note_bytes(c.progress.get());
    // The size now tells the space left: 16000 of 16384 means 384 bytes arrived. Zero, as when
    // only chunk framing was parsed, goes round again.
    const std::size_t received = c.piece.size() - c.parser.get().body().size;
    if (received > 0) co_return std::optional<std::string_view>(std::string_view(c.piece.data(), received));
  }
}

asio::awaitable<std::expected<EngineReply, std::error_code>> send_engine_request(std::string_view base_url,
                                                                                 EngineHttpRequest request) {
  const auto port = loopback_port(base_url);
  if (!port) co_return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto connection = std::make_unique<EngineReply::Connection>(co_await asio::this_coro::executor);
  connection->progress = std::move(request.progress);
  // The engine's quiet is counted from the request on.
  note_bytes(connection->progress.get());
  // Covers connecting, writing and waiting for the head. Its raw pointer stays good because the
  // connection, or the reply it moves into, holds the progress.
  Awaiting awaiting(connection->progress.get());
  if (request.time_limit) {
    connection->deadline = Clock::now() + *request.time_limit;
    connection->stream.expires_at(*connection->deadline);
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), *port);
  auto [connect_error] = co_await connection->stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(reported(connect_error));
  boost::system::error_code option_error;
  connection->stream.socket().set_option(asio::ip::tcp::no_delay(true), option_error);

  // Must outlive the write, which refers to it and doesn't copy it.
  const auto message = request_message(request, *port);
  auto [write_error, written] =
      co_await http::async_write(connection->stream, message, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(reported(write_error));

  // The callers cap what they keep of a body; a stream may run long.
  connection->parser.body_limit(boost::none);
  auto [head_error, head_bytes] = co_await http::async_read_header(connection->stream, connection->buffer,
                                                                   connection->parser,
                                                                   asio::as_tuple(asio::use_awaitable));
  if (head_error) co_return std::unexpected(reported(head_error));
  note_bytes(connection->progress.get());
  // Any HTTP status counts as success here, a 404 or 500 included.
  co_return EngineReply(std::move(connection));
}

// With a limit of 100 and 60 bytes held, a piece of 40 is accepted and one of 41 refused. After a
// refusal the connection stays open until the caller drops the reply.
asio::awaitable<Result<std::string>> read_capped_body(EngineReply& reply, std::uint64_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await reply.next_body_piece();
    // The cause is dropped here: a passed time limit also becomes NETWORK_FAILED.
    if (!piece) co_return std::unexpected(network_failed());
    if (!*piece) co_return body;
    // Checked before appending, so the buffer never grows past the limit.
    if (body.size() + (*piece)->size() > limit) co_return std::unexpected(api_error_unavailable("RESPONSE_TOO_LARGE"));
    body.append(**piece);
  }
}

asio::awaitable<Result<json::Value>> read_capped_json_response(EngineReply& reply, std::uint64_t limit) {
  auto body = co_await read_capped_body(reply, limit);
  if (!body) co_return std::unexpected(body.error());
  // A large answer (a template applied to a large prompt) is parsed on the blocking pool.
  auto parse = [&body] { return json::parse_value(*body); };
  // A placeholder that both branches below overwrite.
  decltype(parse()) value = std::unexpected(json::DecodeFault{});
  if (body->size() <= pooled_decoding_bytes) {
    value = parse();
  } else {
    // parse refers to body in this coroutine's frame, so the work is awaited here before either
    // goes away.
    auto parsing = run_body_work_in_place(parse);
    value = co_await std::move(parsing);
  }
  if (!value) co_return std::unexpected(api_error_unavailable("INVALID_RESPONSE"));
  co_return std::move(*value);
}

}  // namespace tavrin::server
