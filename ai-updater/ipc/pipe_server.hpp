#pragma once
// The updater's side of the socket that stands in for its named pipe: the
// socket made once under broker.lock, every client served beside the others
// within 10 s of its own, the client's identity checked before anything is
// read, one request frame read and one reply frame written per connection.
// Commands still run one at a time: they run on the loop's one thread.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ai-platform/service_host.hpp"
#include "ai-platform/shutdown.hpp"
#include "ai-updater/contract/pipe_messages.hpp"
#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::updater {

using PipeSocket = boost::asio::local::stream_protocol::socket;
using PipeAcceptor = boost::asio::local::stream_protocol::acceptor;

inline constexpr std::uint32_t max_frame_bytes = 32'768;
inline constexpr std::chrono::seconds connection_limit{10};

// The reply's transaction (or none), or the command's code.
using CommandOutcome = CodeResult<std::optional<Transaction>>;
using CommandDispatch = std::function<CommandOutcome(const Command&, const Config&)>;
// Whether the process at the other end may send requests; tests replace it.
using IdentityCheck = std::function<CodeResult<void>(pid_t, const Config&)>;

// The client's image is the configured server executable, and it is the
// running server unit's main process: else "UPDATER_SERVICE_REQUIRED".
CodeResult<void> check_client_identity(pid_t client, const Config& config, platform::ServiceMainProcess& server);
// check_client_identity over one remembered main process of the server unit.
IdentityCheck server_identity_check();

// The socket at `path`, mode 0660, owner root, group `group`, in its folder,
// made root's with mode 0755 when it is missing. A live listener
// there: "UPDATER_IPC_FAILED"; a socket nobody listens on is replaced; any
// other kind of file is refused with the same code.
CodeResult<PipeAcceptor> create_updater_socket(const boost::asio::any_io_executor& executor,
                                               const std::filesystem::path& path, gid_t group);

// The process at the other end of a connection, as the kernel recorded it
// when that process connected or started listening.
std::optional<pid_t> peer_pid(PipeSocket& socket);

// One frame, either way: 4 bytes big-endian length in 1..32,768, then the
// body: "UPDATER_CONNECTION_FAILED" or "UPDATER_MESSAGE_TOO_LARGE" (body unread).
boost::asio::awaitable<CodeResult<std::string>> read_frame(PipeSocket& socket);
// The compact reply, its length first; nothing is written past 32,768 bytes.
boost::asio::awaitable<CodeResult<void>> write_reply_frame(PipeSocket& socket, const Reply& reply);

// One whole exchange; its outcome reaches only the client, which reads the
// reply's end before the connection closes.
boost::asio::awaitable<void> handle_pipe_connection(PipeSocket socket, Config config, pid_t client,
                                                    const CommandDispatch& dispatch, const IdentityCheck& identity);

// Serves until the stop signal (then success) or a failure of the socket
// ("UPDATER_IPC_FAILED"); a lack of descriptors or memory only pauses it.
// Returns once the connections being served have ended.
boost::asio::awaitable<CodeResult<void>> serve_updater_pipe(PipeAcceptor acceptor, Config config,
                                                            platform::ShutdownToken stop, CommandDispatch dispatch,
                                                            IdentityCheck identity = server_identity_check());

}  // namespace tavrin::updater
