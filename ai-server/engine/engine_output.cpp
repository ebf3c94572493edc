/*
 * Drains the output pipe of a child process through Asio, so a waiting read suspends the coroutine
 * instead of holding a thread. Both readers first hand their descriptor to one shared opening
 * step, then read until an error or an empty read; one passes the bytes on as lines, the other
 * keeps a capped beginning.
 */
#include "ai-server/engine/engine_output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "ai-core/engine/output_lines.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t read_size = 4096;

// The stream on the calling task's executor; nothing when it cannot be taken.
asio::awaitable<std::optional<asio::posix::stream_descriptor>> open_stream(platform::UniqueFd stream) {
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor);
  if (!stream) co_return std::nullopt;
  boost::system::error_code error;
  descriptor.assign(stream.get(), error);
  if (error) co_return std::nullopt;
  // Ownership passes only after assign succeeded. Until here the UniqueFd still closes the
  // descriptor on each early return; kept any longer, two owners would close the same number.
  stream.release();
  co_return std::move(descriptor);
}

}  // namespace

asio::awaitable<void> engine_log_reader(platform::UniqueFd stream, std::function<void(std::string_view line)> on_line) {
  OutputLines lines;
  auto opened = co_await open_stream(std::move(stream));
  if (opened) {
    std::array<char, read_size> buffer;
    for (;;) {
      auto [error, count] = co_await opened->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // The bytes are used before the error is looked at, so a read that brings both loses
      // nothing.
      if (count > 0) lines.feed(std::string_view(buffer.data(), count), on_line);
      if (error || count == 0) break;
    }
  }
  // Reached also when the stream could not be opened.
  lines.finish(on_line);
}

asio::awaitable<std::string> read_output_capped(platform::UniqueFd stream, std::size_t keep) {
  std::string kept;
  auto opened = co_await open_stream(std::move(stream));
  if (!opened) co_return kept;
  std::array<char, read_size> buffer;
  for (;;) {
    auto [error, count] = co_await opened->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // With keep at 5000, a first read of 4096 is kept whole, a second gives min(4096, 904) = 904,
    // and later reads are dropped. kept never outgrows keep, so the subtraction cannot wrap.
    if (kept.size() < keep) kept.append(buffer.data(), std::min(count, keep - kept.size()));
    if (error || count == 0) break;
  }
  co_return kept;
}

}  // namespace tavrin::server
