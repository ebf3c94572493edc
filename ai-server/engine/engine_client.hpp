#pragma once
// The server's client of its engine over loopback HTTP/1.1. One connection
// per request; the body is handed out piece by piece as it arrives, never
// held whole here, and readers that want it whole cap what they keep.
// The connection's time limit fires on the caller's executor, beside the
// caller: that executor runs on one thread, or is a strand.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

// What the engine requests of one run show of the engine: when it last sent
// anything (or was last sent a request), and how many reads await it now;
// and when the liveness watch last saw it progress otherwise, in its metrics
// (or held by a debugger), its processes computing or reading from storage
// (a mapped model's pages read in among them). Read and written on the run's
// executor only.
struct EngineProgress {
  std::chrono::steady_clock::time_point last_byte_at{};
  unsigned awaiting = 0;
  std::chrono::steady_clock::time_point shown_at{};
  std::chrono::steady_clock::time_point computed_at{};
  std::chrono::steady_clock::time_point read_at{};
  // Set for a completion once the engine's rates are known: the longest one
  // decode of it may take (decode_limit).
  std::optional<std::chrono::milliseconds> decode_limit;

  std::chrono::steady_clock::time_point progressed_at() const {
    return std::max({last_byte_at, shown_at, computed_at, read_at});
  }
  // The progress that threads spinning cannot feign: a decode ended (a byte
  // sent, its metrics answered), or the model's pages, or other bytes, read
  // in from storage.
  std::chrono::steady_clock::time_point decoded_at() const { return std::max({last_byte_at, shown_at, read_at}); }
};

struct EngineHttpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;                      // begins with "/"
  std::string api_key;                   // sent as "Authorization: Bearer <key>"
  std::optional<std::string> json_body;  // sent with content-type application/json
  std::optional<std::chrono::milliseconds> time_limit;  // the whole exchange, body included
  std::shared_ptr<EngineProgress> progress;              // kept up to date when given
};

class EngineReply {  // movable; dropping it closes the connection
 public:
  struct Connection;

  // A reply without a connection (status 0, no body), so that a reply can
  // be a coroutine's result.
  EngineReply();
  EngineReply(EngineReply&&) noexcept;
  EngineReply& operator=(EngineReply&&) noexcept;
  ~EngineReply();

  unsigned status() const;
  // The next piece of the body, valid until the next call; nothing at its
  // end; an error when reading fails or the time limit passed. After an
  // error the connection is closed and every later call gives that error.
  boost::asio::awaitable<std::expected<std::optional<std::string_view>, std::error_code>> next_body_piece();

 private:
  friend boost::asio::awaitable<std::expected<EngineReply, std::error_code>> send_engine_request(
      std::string_view base_url, EngineHttpRequest request);
  explicit EngineReply(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

// base_url is "http://127.0.0.1:<port>" (anything else: an error). Fails when
// the connection, the request or the reply head fails or the time limit
// passes. An abandoned call closes its connection.
boost::asio::awaitable<std::expected<EngineReply, std::error_code>> send_engine_request(std::string_view base_url,
                                                                                       EngineHttpRequest request);

// The whole body within `limit` bytes (a body of exactly the limit is
// accepted): RESPONSE_TOO_LARGE or NETWORK_FAILED, both 503. The status is
// not looked at: callers check it first.
boost::asio::awaitable<Result<std::string>> read_capped_body(EngineReply& reply, std::uint64_t limit);
// The body read as above and parsed as one JSON value: also INVALID_RESPONSE (503).
boost::asio::awaitable<Result<json::Value>> read_capped_json_response(EngineReply& reply, std::uint64_t limit);

}  // namespace tavrin::server
