#include "ai-platform/peer_account.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ai-platform/file_text.hpp"
#include "ai-platform/unique_fd.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::platform {
namespace {

namespace ip = boost::asio::ip;

TcpEndpoint endpoint_of(int fd, bool own) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (own) ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  else ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  TcpEndpoint endpoint;
  std::memcpy(endpoint.data(), &address, length);
  return endpoint;
}

// A listener on a loopback address, and the accepted end of each
// connection made to it, as the server has them.
class LoopbackListener {
 public:
  explicit LoopbackListener(const ip::address& address) {
    const TcpEndpoint at(address, 0);
    listener_ = UniqueFd(::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 || ::listen(listener_.get(), 8) != 0)
      std::abort();
    at_ = endpoint_of(listener_.get(), true);
  }

  const TcpEndpoint& at() const { return at_; }

  UniqueFd connect() const {
    UniqueFd client(::socket(at_.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), at_.data(), static_cast<socklen_t>(at_.size())) != 0) std::abort();
    return client;
  }

  UniqueFd accept() const { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd listener_;
  TcpEndpoint at_;
};

// The kernel names the account at the other end of a loopback connection,
// over IPv4 and IPv6, and through the table files as well; once the peer
// has closed its socket, it names none (the kernel would show a socket
// without its descriptor as root's).
TEST(PeerAccounts, TheKernelNamesTheAccountOfALoopbackPeer) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const LoopbackListener listener(ip::make_address(address));
    UniqueFd client = listener.connect();
    const UniqueFd accepted = listener.accept();
    ASSERT_TRUE(accepted);
    const TcpEndpoint peer = endpoint_of(accepted.get(), false);
    const TcpEndpoint local = endpoint_of(accepted.get(), true);
    EXPECT_EQ(read_peer_account(peer, local), ::geteuid());
    const auto table = read_file_text(ip::make_address(address).is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    ASSERT_TRUE(table);
    EXPECT_EQ(peer_account_in_table(*table, peer, local), ::geteuid());
    EXPECT_EQ(read_peer_account(TcpEndpoint(peer.address(), listener.at().port()), local), std::nullopt)
        << "the listener on a port is nobody's peer";

    client.reset();
    EXPECT_EQ(read_peer_account(peer, local), std::nullopt);
    const auto after = read_file_text(ip::make_address(address).is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    ASSERT_TRUE(after);
    EXPECT_EQ(peer_account_in_table(*after, peer, local), std::nullopt);
  }
}

// A peer of another account (nobody, when the test runs as root, as in CI)
// is named by its own uid, not the server's.
TEST(PeerAccounts, APeerOfAnotherAccountIsNamedByItsOwn) {
  const LoopbackListener listener(ip::make_address("127.0.0.1"));
  std::optional<std::uint32_t> seen;
  std::thread server([&] {
    const UniqueFd accepted = listener.accept();
    seen = read_peer_account(endpoint_of(accepted.get(), false), endpoint_of(accepted.get(), true));
  });
  // The client holds its socket until the server's end closes.
  const std::string failure = test_support::as_unprivileged_user({}, [&] {
    const UniqueFd client = listener.connect();
    char byte = 0;
    return ::read(client.get(), &byte, 1) == 0 ? std::string() : std::string("the server's end did not close");
  });
  server.join();
  EXPECT_EQ(failure, "");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(seen, ::geteuid() == 0 ? nobody->pw_uid : ::geteuid());
}

// The table's own forms: IPv4 words in host byte order, an IPv4 peer of an
// IPv6 socket in its mapped form; listeners and sockets without an inode
// (closed by their owner) are left out.
TEST(PeerAccounts, ReadsTheRowOfThePeersSocketInATable) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const TcpEndpoint server(ip::make_address("127.0.0.1"), 8080);  // 0100007F:1F90
  const TcpEndpoint peer(ip::make_address("127.0.1.5"), 49152);   // 0501007F:C000
  const std::string tcp =
      heading +
      "   0: 0501007F:C000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 4100 1 0\n"
      "   1: 0501007F:C000 0100007F:1F90 04 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n"
      "   2: 0501007F:C000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   3: 0100007F:1F90 0501007F:C000 01 00000000:00000000 00:00000000 00000000   107        0 4343 1 0\n";
  EXPECT_EQ(peer_account_in_table(tcp, peer, server), 1000u);
  EXPECT_EQ(peer_account_in_table(tcp, TcpEndpoint(peer.address(), 49153), server), std::nullopt);
  EXPECT_EQ(peer_account_in_table(heading + "   0: garbage\n", peer, server), std::nullopt);

  const std::string tcp6 =
      heading +
      "   0: 0000000000000000FFFF00000501007F:C000 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 4444 1 0\n"
      "   1: 00000000000000000000000001000000:C001 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1003        0 4545 1 0\n";
  EXPECT_EQ(peer_account_in_table(tcp6, peer, server), 1002u);
  const TcpEndpoint v6_server(ip::make_address("::1"), 8080);
  EXPECT_EQ(peer_account_in_table(tcp6, TcpEndpoint(ip::make_address("::1"), 49153), v6_server), 1003u);
}

// A connection's account is read once, through the reader in use.
TEST(PeerAccounts, AConnectionsAccountIsReadOnce) {
  std::atomic<int> reads = 0;
  set_peer_account_reader([&reads](const TcpEndpoint& peer, const TcpEndpoint&) -> std::optional<std::uint32_t> {
    ++reads;
    return peer.port();
  });
  const PeerAccount account(TcpEndpoint(ip::make_address("127.0.0.1"), 4000), TcpEndpoint());
  EXPECT_EQ(account.uid(), 4000u);
  EXPECT_EQ(account.uid(), 4000u);
  EXPECT_EQ(reads.load(), 1);
  set_peer_account_reader({});
  const PeerAccount unknown(TcpEndpoint(ip::make_address("127.0.0.1"), 4000), TcpEndpoint(ip::make_address("127.0.0.1"), 1));
  EXPECT_EQ(unknown.uid(), std::nullopt) << "the kernel's again: no such connection";
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace tavrin::platform
