#pragma once
// Serving HTTP on a bound socket: the request and response values the router
// sees, and the server handle that the listener loop shuts down.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10, 11 or 20
  Headers headers;
  std::string body;
  boost::asio::ip::tcp::endpoint peer;
  bool secure = false;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

using Router = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// One plain-HTTP server on one listening socket.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, Router router);
  ~HttpServer();

  // Accepts and serves until shut down; ends with success, or with the error
  // that ended the accept loop.
  boost::asio::awaitable<boost::system::error_code> serve();

  // Stops accepting and lets open requests finish within `deadline`; idle
  // connections close at once. Safe from any thread.
  void shutdown(std::chrono::milliseconds deadline);
  // Closes everything now.
  void abort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::server
