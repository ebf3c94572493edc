#pragma once
// Who holds a listening TCP socket: the kernel's socket tables and the
// descriptors of one process.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrin::platform {

// One row of /proc/net/tcp or /proc/net/tcp6: the addresses as the table
// writes them (32-bit words in hexadecimal, each in host byte order), the
// ports, the state (hexadecimal), the owner's uid and the socket's inode.
struct TcpTableRow {
  std::string_view local_address;
  std::uint16_t local_port = 0;
  std::string_view remote_address;
  std::uint16_t remote_port = 0;
  std::string_view state;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The rows of such a table that read, the heading left out.
std::vector<TcpTableRow> tcp_table_rows(std::string_view tcp_table);

// The inodes of the sockets listening on 127.0.0.1:`port`, from the text of
// /proc/net/tcp.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp_table, std::uint16_t port);

// Whether process `pid` itself holds a socket listening on 127.0.0.1:`port`.
std::expected<bool, std::error_code> process_listens_on_loopback(pid_t pid, std::uint16_t port);

// The process group in the text of /proc/<pid>/stat; nothing when unreadable.
std::optional<pid_t> process_group_of(std::string_view stat);

// Whether process `leader`, or a process of the group it leads, holds a
// socket listening on 127.0.0.1:`port`: a launcher that starts the real
// program as its child, without exec, still counts.
std::expected<bool, std::error_code> process_group_listens_on_loopback(pid_t leader, std::uint16_t port);

// The inodes of the sockets listening on `port` at any local address, from
// the text of /proc/net/tcp or /proc/net/tcp6.
std::vector<std::uint64_t> port_listener_inodes(std::string_view tcp_table, std::uint16_t port);

// Whether process `pid` holds a socket listening on `port` at any address,
// IPv4 or IPv6; false when the tables cannot be read.
bool process_listens_on_port(pid_t pid, std::uint16_t port);

}  // namespace tavrin::platform
