// The TLS door of the transport against a plain OpenSSL client: where its
// connections are served, and an answer its client stops reading.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "ai-platform/tls/server_context.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/transport.hpp"
#include "test-support/test_ca.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
namespace asio = boost::asio;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Answers with a borrowed body, as the embedded files are answered, and
// records the thread it ran on; /trickle streams 1 KiB every 10 ms until its
// client is given up, and says when.
Router recording_router(std::shared_ptr<std::atomic<std::thread::id>> ran_on,
                        std::shared_ptr<std::atomic<bool>> trickle_ended) {
  return [ran_on, trickle_ended](HttpRequest request) -> asio::awaitable<HttpResponse> {
    ran_on->store(std::this_thread::get_id());
    HttpResponse response;
    response.set_header("content-type", "text/plain");
    if (request.path() == "/trickle") {
      response.stream = [trickle_ended](BodyWriter& writer) -> asio::awaitable<void> {
        const std::string piece(1024, 't');
        while (co_await writer.write(piece) && co_await writer.pause(std::chrono::milliseconds(10))) {
        }
        *trickle_ended = true;
      };
      co_return response;
    }
    static const std::string bytes = "static bytes";
    response.static_body = std::string_view(bytes);
    co_return response;
  };
}

class TlsTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& ca = test_support::process_test_ca("tls-transport.test");
    auto context = platform::build_server_context(file_text(ca.certificate), file_text(ca.key));
    ASSERT_TRUE(context.has_value());
    asio::ip::tcp::acceptor acceptor(acceptor_io, {asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
    server = std::make_shared<HttpServer>(std::move(acceptor), recording_router(ran_on, trickle_ended),
                                          std::make_shared<platform::ServerContextSlot>(std::move(*context)),
                                          ServerLimits{}, ConnectionExecutors{connection_io.get_executor()});
    asio::co_spawn(acceptor_io, server->serve(), [](std::exception_ptr, boost::system::error_code) {});
    acceptor_thread = std::thread([this] {
      acceptor_id = std::this_thread::get_id();
      acceptor_io.run();
    });
    connection_thread = std::thread([this] {
      connection_id = std::this_thread::get_id();
      connection_io.run();
    });
    client_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_context, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(client_context, ca.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(client_context, SSL_VERIFY_PEER, nullptr);
  }

  void TearDown() override {
    if (server) server->abort();
    acceptor_work.reset();
    connection_work.reset();
    if (acceptor_thread.joinable()) acceptor_thread.join();
    if (connection_thread.joinable()) connection_thread.join();
    if (client_context) SSL_CTX_free(client_context);
  }

  struct Answer {
    std::string bytes;
  };

  // A TLS connection that has sent one request; `receive_buffer` when not 0.
  std::pair<int, SSL*> ask(const std::string& path, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(client_context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "tls-transport.test");
    SSL_set1_host(ssl, "tls-transport.test");
    EXPECT_EQ(SSL_connect(ssl), 1);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: tls-transport.test\r\n\r\n";
    EXPECT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    return {fd, ssl};
  }

  // One request on a new connection, read until the server closes it or `end` arrives.
  Answer fetch(const std::string& path, std::string_view end) {
    Answer answer;
    const auto [fd, ssl] = ask(path);
    char buffer[16384];
    while (answer.bytes.find(end) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      answer.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    ::close(fd);
    return answer;
  }

  asio::io_context acceptor_io{1};
  asio::io_context connection_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> acceptor_work = asio::make_work_guard(acceptor_io);
  asio::executor_work_guard<asio::io_context::executor_type> connection_work = asio::make_work_guard(connection_io);
  std::thread acceptor_thread, connection_thread;
  std::thread::id acceptor_id, connection_id;
  std::shared_ptr<std::atomic<std::thread::id>> ran_on = std::make_shared<std::atomic<std::thread::id>>();
  std::shared_ptr<std::atomic<bool>> trickle_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HttpServer> server;
  unsigned short port = 0;
  SSL_CTX* client_context = nullptr;
};

// Like the plain door's, each TLS connection is served wholly on one of the
// connection executors, not on the acceptor's thread.
TEST_F(TlsTransport, ConnectionsAreServedOnTheConnectionExecutors) {
  const Answer answer = fetch("/static", "static bytes");
  ASSERT_NE(answer.bytes.find("static bytes"), std::string::npos) << answer.bytes;
  EXPECT_EQ(ran_on->load(), connection_id);
  EXPECT_NE(ran_on->load(), acceptor_id);
}

// The servers it makes give up an answer after half a second without progress.
class TlsTransportPaced : public TlsTransport {
 protected:
  void SetUp() override {
    ClientPace pace;
    pace.send_timeout = std::chrono::milliseconds(500);
    set_client_pace(pace);
    TlsTransport::SetUp();
  }
  void TearDown() override {
    TlsTransport::TearDown();
    set_client_pace(ClientPace{});
  }
};

// Over TLS too, bytes the kernel buffers for a client that reads nothing are
// no progress: the answer is given up once the client takes no more.
TEST_F(TlsTransportPaced, AStreamedAnswerItsClientStopsReadingIsGivenUp) {
  const auto [fd, ssl] = ask("/trickle", 4096);
  const auto start = std::chrono::steady_clock::now();
  while (!*trickle_ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(8))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(*trickle_ended);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace
