#include "ai-updater/ipc/pipe_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
// More than a whole frame of the largest size.
constexpr std::size_t drain_limit = 65'536;
constexpr std::chrono::milliseconds accept_backoff{100};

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

// The socket's folder as the updater's unit has systemd make it (root's,
// 0755): a unit loaded before it had RuntimeDirectory= (an earlier release's,
// until systemd reloads its units) makes none. An existing folder is
// systemd's, and left as it is; anything else there is refused.
bool make_socket_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0)
    return ::chown(folder.c_str(), 0, 0) == 0 && ::chmod(folder.c_str(), 0755) == 0;
  struct stat info {};
  return errno == EEXIST && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string reply_text(const Reply& reply) {
  return write_updater_reply(reply).value_or(std::string());
}

// Lack of descriptors or memory passes as connections close.
bool accept_may_recover(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// After the reply the peer sees its end at once. What it still sends (the
// request of a refused peer, a second frame) is read away, up to a bound:
// closing on unread bytes, or before the peer has written its request,
// makes the peer's write fail before it reads the reply.
asio::awaitable<void> close_after_reply(PipeSocket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  while (drained < drain_limit) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), as_result);
    if (error) break;
    drained += size;
  }
  socket.close(ignored);
}

// What every connection of one server shares; connections may outlive the
// accept loop's frame.
struct Served {
  Served(const asio::any_io_executor& executor, Config config, CommandDispatch dispatch, IdentityCheck identity)
      : config(std::move(config)), dispatch(std::move(dispatch)), identity(std::move(identity)), all_closed(executor) {}
  Config config;
  CommandDispatch dispatch;
  IdentityCheck identity;
  std::size_t active = 0;
  asio::steady_timer all_closed;  // cancelled when `active` falls to 0
};

// One connection under its own time limit; the handler is abandoned where
// it stands when the limit comes first.
asio::awaitable<void> serve_connection(PipeSocket socket, pid_t client, std::shared_ptr<Served> served) {
  asio::steady_timer limit(co_await asio::this_coro::executor, connection_limit);
  auto handling = handle_pipe_connection(std::move(socket), served->config, client, served->dispatch, served->identity);
  auto expiry = limit.async_wait(as_result);
  auto race = std::move(handling) || std::move(expiry);
  (void)co_await std::move(race);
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

CodeResult<void> check_client_identity(pid_t client, const Config& config, platform::ServiceMainProcess& server) {
  const std::unexpected<std::string> required(std::string("UPDATER_SERVICE_REQUIRED"));
  // The image first: a peer that is not the server program costs no lookup.
  if (!platform::process_image_matches(client, config.server_executable)) return required;
  auto service = server.pid();
  if (!service || *service != client) return required;
  return {};
}

IdentityCheck server_identity_check() {
  auto server = std::make_shared<platform::ServiceMainProcess>("TavrinAIServer");
  return [server](pid_t client, const Config& config) { return check_client_identity(client, config, *server); };
}

CodeResult<PipeAcceptor> create_updater_socket(const asio::any_io_executor& executor, const fs::path& path,
                                               gid_t group) {
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(sockaddr_un::sun_path)) return code(std::string(ipc_failed));
  if (!make_socket_folder(path.parent_path())) return code(std::string(ipc_failed));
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
  co_await close_after_reply(socket);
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
  const auto served = std::make_shared<Served>(executor, std::move(config), std::move(dispatch), std::move(identity));
  asio::steady_timer backoff(executor);
  CodeResult<void> result;
  while (!stop.cancelled()) {
    auto [accept_error, socket] = co_await listening->async_accept(as_result);
    if (stop.cancelled()) break;
    if (accept_error == asio::error::connection_aborted) continue;  // the peer left first
    if (accept_may_recover(accept_error)) {
      backoff.expires_after(accept_backoff);
      (void)co_await backoff.async_wait(as_result);
      continue;
    }
    if (accept_error) {
      result = code(std::string(ipc_failed));
      break;
    }
    const auto client = peer_pid(socket);
    if (!client) continue;  // closed unanswered
    // Each peer is served beside the others, so that a silent one holds
    // nobody but itself.
    ++served->active;
    auto connection = serve_connection(std::move(socket), *client, served);
    asio::co_spawn(executor, std::move(connection), [served](std::exception_ptr) {
      if (--served->active == 0) served->all_closed.cancel();
    });
  }
  stop.remove(watch);
  boost::system::error_code ignored;
  listening->close(ignored);
  // Connections being served end within their limit; nothing is served
  // after the loop has returned.
  while (served->active > 0) {
    served->all_closed.expires_at(asio::steady_timer::time_point::max());
    (void)co_await served->all_closed.async_wait(as_result);
  }
  co_return result;
}

}  // namespace tavrin::updater
