// Bytes the engine answers with, as the server reads them: the reply head,
// its body framing (length, chunks or the end of the connection) and the
// body, read within a cap and parsed as JSON, over a real loopback socket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai-server/engine/engine_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint64_t body_cap = 4096;

// Takes one connection, reads the request head, answers with `reply` and closes.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string reply) {
  auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return;
  asio::streambuf request;
  auto [read_error, head] =
      co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return;
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)write_error;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> read_reply(std::string base_url) {
  tavrin::server::EngineHttpRequest request;
  request.path = "/props";
  request.time_limit = std::chrono::seconds(2);
  auto reply = co_await tavrin::server::send_engine_request(base_url, std::move(request));
  if (!reply) co_return;
  auto value = co_await tavrin::server::read_capped_json_response(*reply, body_cap);
  (void)value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string base_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(io, answer_once(acceptor, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  asio::co_spawn(io, read_reply(base_url), asio::detached);
  io.run();
  return 0;
}
