// One connection of the updater's socket, from the bytes a client sends: the
// reply is always one whole frame of at most 32,768 bytes that reads back as
// a reply; a command runs only for a frame of 1 to 32,768 bytes that decodes
// with protocol 2; a refused length is answered UPDATER_MESSAGE_TOO_LARGE.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai-updater/ipc/pipe_server.hpp"

namespace {

using namespace tavrin::updater;
namespace asio = boost::asio;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Reads the big-endian length that starts a frame in either direction: 00 00 01 02 gives 258. The
// caller must have checked that four bytes are there.
std::uint32_t length_of(const std::uint8_t* data) {
  return (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 40000) return 0;
  asio::io_context runtime;
  PipeSocket server(runtime);
  PipeSocket client(runtime);
  asio::local::connect_pair(server, client);
  // The whole input is sent before the server's coroutine runs on this same thread, so a send that
  // had to wait for buffer space would wait forever.
  const int buffer = 1 << 20;
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(client.native_handle(), data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(client.native_handle(), SHUT_WR);

  bool dispatched = false;
  const CommandDispatch dispatch = [&](const Command&, const Config&) -> CommandOutcome {
    dispatched = true;
    return std::optional<Transaction>{};
  };
  // Every peer is accepted, so the outcome depends on the bytes sent and not on who sent them.
  const IdentityCheck anyone = [](pid_t, const Config&) { return CodeResult<void>{}; };
  // The read loop below ends only once the server's end is closed, so the socket has to be moved
  // into the handler and not kept open here.
  asio::co_spawn(runtime, handle_pipe_connection(std::move(server), Config{}, 1, dispatch, anyone),
                 [](std::exception_ptr failure) {
                   if (failure) fail("the handler threw");
                 });
  runtime.run();

  std::string reply;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(client.native_handle(), chunk, sizeof chunk)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
  if (reply.size() < 4) fail("no whole reply");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
  // An exact match rules out both a cut-off reply and extra bytes after it.
  if (length_of(bytes) != reply.size() - 4 || reply.size() - 4 > max_frame_bytes) fail("reply frame length");
  auto parsed = parse_updater_reply(std::string_view(reply).substr(4));
  if (!parsed) fail("reply does not read back");
  if (size >= 4) {
    const std::uint32_t announced = length_of(data);
    // With the limit of 32,768, a header of 00 00 80 01 announces 32,769 and must be refused
    // whatever follows it.
    if ((announced == 0 || announced > max_frame_bytes) && parsed->error != "UPDATER_MESSAGE_TOO_LARGE")
      fail("refused length not answered as too large");
    if (dispatched) {
      // This comes before the parse because it proves that the announced body lies within the
      // input. A header announcing 5 with 3 bytes behind it fails here, while bytes after a full
      // frame are allowed.
      if (announced == 0 || announced > max_frame_bytes || size - 4 < announced) fail("a command ran on a bad frame");
      auto request = parse_ipc_request(std::string_view(reinterpret_cast<const char*>(data) + 4, announced));
      if (!request || request->protocol != 2) fail("a command ran on a refused request");
    }
  } else if (dispatched) {
    fail("a command ran without a frame");
  }
  return 0;
}
