#include "ai-updater/ipc/pipe_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <memory>

#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::updater {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view ipc_failed = "UPDATER_IPC_FAILED";

// Whether a process listens on the socket file at `path`.
bool someone_listens(const fs::path& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  std::copy(text.begin(), text.end(), address.sun_path);
  const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const bool refused = !connected && errno == ECONNREFUSED;
  ::close(probe);
  return !refused;
}

std::string reply_text(const Reply& reply) {
  return write_updater_reply(reply).value_or(std::string());
}

}  // namespace

std::optional<pid_t> peer_pid(PipeSocket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid <= 0)
    return std::nullopt;
  return credentials.pid;
}

CodeResult<void> check_client_identity(pid_t client, const Config& config) {
  const std::unexpected<std::string> required(std::string("UPDATER_SERVICE_REQUIRED"));
  auto service = platform::running_service_pid("TavrinAIServer");
  if (!service || *service != client) return required;
  if (!platform::process_image_matches(client, config.server_executable)) return required;
  return {};
}

CodeResult<PipeAcceptor> create_updater_socket(const asio::any_io_executor& executor, const fs::path& path,
                                               gid_t group) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(sockaddr_un::sun_path)) return code(std::string(ipc_failed));
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode) || someone_listens(path)) return code(std::string(ipc_failed));
    if (::unlink(path.c_str()) != 0) return code(std::string(ipc_failed));
  } else if (errno != ENOENT) {
    return code(std::string(ipc_failed));
  }
  PipeAcceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(asio::local::stream_protocol(), error);
  if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(text), error);
  if (error) return code(std::string(ipc_failed));
  if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    ::unlink(path.c_str());
    return code(std::string(ipc_failed));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    ::unlink(path.c_str());
    return code(std::string(ipc_failed));
  }
  return acceptor;
}

asio::awaitable<CodeResult<std::string>> read_frame(PipeSocket& socket) {
  std::array<unsigned char, 4> header{};
  auto [header_error, header_size] = co_await asio::async_read(socket, asio::buffer(header), as_result);
  if (header_error || header_size != header.size()) co_return code("UPDATER_CONNECTION_FAILED");
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0 || length > max_frame_bytes) co_return code("UPDATER_MESSAGE_TOO_LARGE");
  std::string body(length, '\0');
  auto [body_error, body_size] = co_await asio::async_read(socket, asio::buffer(body), as_result);
  if (body_error || body_size != length) co_return code("UPDATER_CONNECTION_FAILED");
  co_return body;
}

asio::awaitable<CodeResult<void>> write_reply_frame(PipeSocket& socket, const Reply& reply) {
  const std::string text = reply_text(reply);
  if (text.empty() || text.size() > max_frame_bytes) co_return code("UPDATER_MESSAGE_TOO_LARGE");
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += text;
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(frame), as_result);
  if (error || written != frame.size()) co_return code("UPDATER_CONNECTION_FAILED");
  co_return CodeResult<void>{};
}

asio::awaitable<void> handle_pipe_connection(PipeSocket socket, Config config, pid_t client,
                                             const CommandDispatch& dispatch, const IdentityCheck& identity) {
  CommandOutcome outcome = std::optional<Transaction>{};
  if (auto allowed = identity(client, config); !allowed) {
    outcome = std::unexpected(allowed.error());
  } else {
    auto frame = co_await read_frame(socket);
    if (!frame) {
      outcome = std::unexpected(frame.error());
    } else {
      auto request = parse_ipc_request(*frame);
      if (!request || request->protocol != pipe_protocol) {
        outcome = code("UPDATER_PROTOCOL_INVALID");
      } else {
        outcome = dispatch(request->request, config);
      }
    }
  }
  Reply reply;
  if (outcome) {
    reply.transaction = std::move(*outcome);
  } else {
    reply.error = std::move(outcome.error());
  }
  (void)co_await write_reply_frame(socket, reply);
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<CodeResult<void>> serve_updater_pipe(PipeAcceptor acceptor, Config config,
                                                     platform::ShutdownToken stop, CommandDispatch dispatch,
                                                     IdentityCheck identity) {
  const auto executor = co_await asio::this_coro::executor;
  // The cancel is posted and may run after this coroutine has ended: it finds
  // the acceptor only while the loop still owns it.
  const auto listening = std::make_shared<PipeAcceptor>(std::move(acceptor));
  const std::size_t watch = stop.on_cancel([weak = std::weak_ptr<PipeAcceptor>(listening), executor] {
    asio::post(executor, [weak] {
      if (const auto held = weak.lock()) {
        boost::system::error_code ignored;
        held->cancel(ignored);
      }
    });
  });
  CodeResult<void> result;
  while (!stop.cancelled()) {
    auto [accept_error, socket] = co_await listening->async_accept(as_result);
    if (stop.cancelled()) break;
    if (accept_error) {
      result = code(std::string(ipc_failed));
      break;
    }
    const auto client = peer_pid(socket);
    if (!client) continue;  // closed unanswered
    asio::steady_timer limit(executor, connection_limit);
    auto handling = handle_pipe_connection(std::move(socket), config, *client, dispatch, identity);
    auto expiry = limit.async_wait(asio::use_awaitable);
    auto race = std::move(handling) || std::move(expiry);
    try {
      co_await std::move(race);
    } catch (const boost::system::system_error&) {
      // the timer's cancellation when the handler finished first
    }
  }
  stop.remove(watch);
  boost::system::error_code ignored;
  listening->close(ignored);
  co_return result;
}

}  // namespace tavrin::updater
