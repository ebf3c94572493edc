#include "ai-platform/peer_account.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ai-platform/file_text.hpp"
#include "ai-platform/listening_sockets.hpp"
#include "ai-platform/unique_fd.hpp"

namespace tavrin::platform {

namespace {

// ---------------------------------------------------------------- sock_diag

// What the kernel told of one socket: it, no such socket, or nothing (the
// lookup failed, or the kernel answers none).
struct KernelAnswer {
  enum { found, absent, failed } lookup = failed;
  inet_diag_msg socket{};
  int error = 0;  // of a failed one
};

KernelAnswer failed_lookup() { return {KernelAnswer::failed, {}, errno}; }

void copy_address(const boost::asio::ip::address& address, __be32 (&words)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

// The socket whose own end is `self` and whose other end is `other`, by
// its four values: the kernel's exact lookup, no walk of its tables. It
// finds a listener on `self` where no connected socket is there.
KernelAnswer ask_kernel(const TcpEndpoint& self, const TcpEndpoint& other) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return failed_lookup();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = self.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(self.port());
  message.request.id.idiag_dport = htons(other.port());
  copy_address(self.address(), message.request.id.idiag_src);
  copy_address(other.address(), message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return failed_lookup();
  // The kernel answers within the send: the answer is there to take.
  alignas(nlmsghdr) std::array<char, 4096> answer;
  const ssize_t got = ::recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (got < 0) return failed_lookup();
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  nlmsghdr header;
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len > static_cast<std::size_t>(got)) return {};
  const char* data = answer.data() + NLMSG_HDRLEN;
  if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    nlmsgerr error;
    std::memcpy(&error, data, sizeof error);
    // Also the answer of a kernel without lookups of TCP sockets: told apart once, below.
    return {error.error == -ENOENT ? KernelAnswer::absent : KernelAnswer::failed, {}, -error.error};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  KernelAnswer found{KernelAnswer::found};
  std::memcpy(&found.socket, data, sizeof found.socket);
  return found;
}

// Whether the kernel answers lookups of TCP sockets: it finds a listener of
// this process's own, made to be found. Asked again while descriptors or
// memory were short to tell.
enum class Lookups { unknown, answered, unanswered };
std::atomic<Lookups> kernel_lookups{Lookups::unknown};

Lookups probe_kernel_lookups() {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Lookups::unknown;
  const TcpEndpoint self(boost::asio::ip::address_v4::loopback(), ntohs(address.sin_port));
  const KernelAnswer answer = ask_kernel(self, TcpEndpoint(boost::asio::ip::address_v4::any(), 0));
  const int error = answer.error;
  if (answer.lookup == KernelAnswer::failed && (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM))
    return Lookups::unknown;
  return answer.lookup == KernelAnswer::found ? Lookups::answered : Lookups::unanswered;
}

Lookups kernel_answers_lookups() {
  Lookups known = kernel_lookups.load();
  if (known == Lookups::unknown) {
    known = probe_kernel_lookups();
    kernel_lookups.store(known);
  }
  return known;
}

// ---------------------------------------------------------------- /proc/net/tcp

// The address as the table writes it: each 32-bit word in hexadecimal, in
// host byte order. tcp6 writes an IPv4 address in its mapped IPv6 form.
std::string table_address(const boost::asio::ip::address& address, bool in_tcp6) {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 16;
  if (address.is_v4() && !in_tcp6) {
    const auto v4 = address.to_v4().to_bytes();
    std::memcpy(bytes.data(), v4.data(), v4.size());
    size = 4;
  } else if (address.is_v4()) {
    bytes = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  } else {
    bytes = address.to_v6().to_bytes();
  }
  std::string text;
  for (std::size_t at = 0; at < size; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", word);
    text += digits;
  }
  return text;
}

std::optional<std::uint32_t> read_from_tables(const TcpEndpoint& peer, const TcpEndpoint& local) {
  // An IPv4 peer's socket may also be an IPv6 one connected over IPv4.
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file_text(file);
    if (!table) continue;
    if (auto uid = peer_account_in_table(*table, peer, local)) return uid;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the reader in use

std::mutex reader_mutex;
std::shared_ptr<const PeerAccountReader> replaced_reader;  // under `reader_mutex`

std::shared_ptr<const PeerAccountReader> reader_in_use() {
  std::lock_guard lock(reader_mutex);
  return replaced_reader;
}

}  // namespace

std::optional<std::uint32_t> peer_account_in_table(std::string_view tcp_table, const TcpEndpoint& peer,
                                                   const TcpEndpoint& local) {
  constexpr std::string_view listen_state = "0A";
  const std::string peer_v6 = table_address(peer.address(), true);
  const std::string local_v6 = table_address(local.address(), true);
  const std::string peer_v4 = peer.address().is_v4() ? table_address(peer.address(), false) : std::string();
  const std::string local_v4 = local.address().is_v4() ? table_address(local.address(), false) : std::string();
  for (const TcpTableRow& row : tcp_table_rows(tcp_table)) {
    if (row.local_port != peer.port() || row.remote_port != local.port() || row.state == listen_state ||
        row.inode == 0)
      continue;
    const bool v6 = row.local_address.size() == peer_v6.size();
    if (row.local_address == (v6 ? peer_v6 : peer_v4) && row.remote_address == (v6 ? local_v6 : local_v4))
      return row.uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_peer_account(const TcpEndpoint& peer, const TcpEndpoint& local) {
  if (kernel_answers_lookups() == Lookups::answered) {
    const KernelAnswer answer = ask_kernel(peer, local);
    if (answer.lookup == KernelAnswer::absent) return std::nullopt;
    if (answer.lookup == KernelAnswer::found) {
      // A listener on the peer's port, or a socket whose descriptor is
      // closed (its owner unknown, shown as root), is not the peer's.
      const inet_diag_msg& found = answer.socket;
      if (found.idiag_state == TCP_LISTEN || found.idiag_inode == 0 || ntohs(found.id.idiag_dport) != local.port())
        return std::nullopt;
      return found.idiag_uid;
    }
  }
  return read_from_tables(peer, local);
}

void set_peer_account_reader(PeerAccountReader reader) {
  std::lock_guard lock(reader_mutex);
  replaced_reader = reader ? std::make_shared<const PeerAccountReader>(std::move(reader)) : nullptr;
}

std::optional<std::uint32_t> PeerAccount::uid() const {
  std::call_once(read_, [this] {
    const auto reader = reader_in_use();
    uid_ = reader ? (*reader)(peer_, local_) : read_peer_account(peer_, local_);
  });
  return uid_;
}

}  // namespace tavrin::platform
