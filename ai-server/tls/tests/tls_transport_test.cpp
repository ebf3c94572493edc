// The TLS door of the transport against a plain OpenSSL client: where its
// connections are served.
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
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "ai-platform/tls/server_context.hpp"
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
// records the thread it ran on.
Router recording_router(std::shared_ptr<std::atomic<std::thread::id>> ran_on) {
  return [ran_on](HttpRequest) -> asio::awaitable<HttpResponse> {
    ran_on->store(std::this_thread::get_id());
    HttpResponse response;
    response.set_header("content-type", "text/plain");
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
    server = std::make_shared<HttpServer>(std::move(acceptor), recording_router(ran_on),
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

  // One request on a new connection, read until the server closes it or `end` arrives.
  Answer fetch(const std::string& path, std::string_view end) {
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

}  // namespace
