/*
 * Sends one command to the updater over a Unix socket and turns the reply, or a failure along the
 * way, into an UpdaterResult. call_updater_with_timeout races updater_pipe_request against a
 * timer. The exchange connects, compares the peer's pid with the service's, and only then writes
 * the request and reads one frame back. update_error separately maps a code to an HTTP status.
 */
#include "ai-updater/ipc/updater_client.hpp"

#include "ai-updater/ipc/pipe_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace tavrin::updater {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto as_outcome = asio::as_tuple(asio::use_awaitable);

// Highest byte first, whatever the machine's own order: 32768 becomes 00 00 80 00.
std::array<unsigned char, 4> big_endian(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n)};
}

}  // namespace

// The endpoint is held by reference across suspensions, so it must outlive the awaited call; the
// command is owned.
asio::awaitable<UpdaterResult> updater_pipe_request(const UpdaterEndpoint& endpoint, Command command) {
  Socket socket(co_await asio::this_coro::executor);
  const std::string path = endpoint.socket_path.string();
  // sun_path also needs room for a final zero byte. Without this check a longer path would make
  // the endpoint constructor throw instead of yielding a code.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) co_return code("UPDATER_NOT_INSTALLED");
  const asio::local::stream_protocol::endpoint address(path);
  auto [connect_error] = co_await socket.async_connect(address, as_outcome);
  if (connect_error) co_return code("UPDATER_NOT_INSTALLED");

  const auto peer = peer_pid(socket);
  if (!peer) co_return code("UPDATER_IDENTITY_INVALID");
  // A default UpdaterEndpoint has no query, and calling an empty std::function throws.
  if (!endpoint.service_pid) co_return code("UPDATER_SERVICE_REQUIRED");
  auto query = endpoint.service_pid();
  const auto service = co_await std::move(query);
  if (!service) co_return std::unexpected(service.error());
  if (*service != *peer) co_return code("UPDATER_IDENTITY_INVALID");

  const Request request{pipe_protocol, std::move(command)};
  const auto text = write_updater_request(request);
  if (!text) co_return code("UPDATER_PROTOCOL_INVALID");
  // The limit is inclusive: 32768 bytes pass, 32769 do not. Checked before the write, so no part
  // of an oversized request is sent.
  if (text->size() > pipe_message_limit) co_return code("UPDATER_MESSAGE_TOO_LARGE");

  const auto length = big_endian(static_cast<std::uint32_t>(text->size()));
  // These buffers only point at length and text, which must stay alive until the write completes.
  const std::array<asio::const_buffer, 2> frame{asio::buffer(length), asio::buffer(*text)};
  auto [write_error, written] = co_await asio::async_write(socket, frame, as_outcome);
  if (write_error) co_return code("UPDATER_CONNECTION_FAILED");

  static_assert(pipe_message_limit == max_frame_bytes);
  auto reading = read_frame(socket);
  auto frame_read = co_await std::move(reading);
  if (!frame_read) co_return std::unexpected(frame_read.error());
  std::string body = std::move(*frame_read);

  auto reply = parse_updater_reply(body);
  // The protocol is checked before the error, so an error text from another protocol is not passed
  // on.
  if (!reply || reply->protocol != pipe_protocol) co_return code("UPDATER_PROTOCOL_INVALID");
  if (reply->error) co_return code(std::move(*reply->error));
  co_return std::move(reply->transaction);
}

asio::awaitable<UpdaterResult> call_updater_with_timeout(const UpdaterEndpoint& endpoint, Command command) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, endpoint.limit);
  auto exchange = updater_pipe_request(endpoint, std::move(command));
  auto expiry = deadline.async_wait(as_outcome);
  // Whichever side finishes first cancels the other. Index 0 is the exchange, the left operand, so
  // swapping the operands would swap the results below.
  auto race = std::move(exchange) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return code("UPDATER_CONNECTION_TIMEOUT");
}

ApiError update_error(std::string_view code) {
  // Inside this function the parameter hides the code() helper used elsewhere in the file.
  const bool conflict = code == "UPDATE_NOT_READY" || code == "UPDATE_IN_PROGRESS" || code == "UPDATE_CANNOT_CANCEL" ||
                        code == "UPDATE_OFFER_CHANGED" || code == "UPDATE_DOWNGRADE_REFUSED";
  return ApiError{std::string(code), static_cast<std::uint16_t>(conflict ? 409 : 503)};
}

}  // namespace tavrin::updater
