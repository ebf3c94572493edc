#pragma once
// An HTTPS (or plain HTTP) service on loopback that answers fixed resources
// by path, with the faults a client must survive, and logs every request it read. The
// pieces are generic: a catalog service, a release service or any other
// peer is a set of resources put on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test-support/test_ca.hpp"

namespace tavrin::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class RangeAnswer {
  honour,   // 206 with the asked suffix, 416 past the end
  ignore,   // 200 with the whole body
  wrong,    // 206 whose content-range names another start
};

struct Resource {
  unsigned status = 200;
  std::string body;
  HeaderList headers;  // besides content-length, e.g. location for a 3xx
  // The head and these many body bytes are sent, then the connection is cut.
  std::optional<std::size_t> cut_after;
  // The head and the body up to `cut_after` (or none) are sent, then nothing.
  bool stall = false;
  // The byte at this offset is sent flipped.
  std::optional<std::size_t> alter_at;
  RangeAnswer range = RangeAnswer::honour;
  // (offset, wait): the body is sent in parts, each waiting this long
  // before the byte at its offset goes; offsets rising.
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> pauses;
  // How long the head waits, as a slow service's does.
  std::chrono::milliseconds delay{0};
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query
  HeaderList headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class FakeHttpsService {
 public:
  // Listens on 127.0.0.1, port chosen by the system; serves on a thread of its own.
  explicit FakeHttpsService(const TestCa& ca);
  // The same over plain HTTP, as a service on loopback may be reached.
  FakeHttpsService();
  ~FakeHttpsService();
  FakeHttpsService(const FakeHttpsService&) = delete;
  FakeHttpsService& operator=(const FakeHttpsService&) = delete;

  std::uint16_t port() const;

  // The resource answered for a path (the target without its query).
  void put(const std::string& path, Resource resource);
  void remove(const std::string& path);
  // Asked first for every request; nothing falls back to the fixed resources.
  void respond_with(std::function<std::optional<Resource>(const LoggedRequest&)> responder);
  // The next request for `path` is cut after `bytes` of its body, once; later ones are answered whole.
  void cut_next(const std::string& path, std::size_t bytes);
  // Every answer waits this long before its head, besides its own delay.
  void delay_answers(std::chrono::milliseconds delay);
  // How many connections were accepted so far, and the most requests that were being answered at once.
  std::size_t connections() const;
  std::size_t most_at_once() const;
  std::vector<LoggedRequest> requests() const;
  // Requests whose path is this one.
  std::vector<LoggedRequest> requests_for(std::string_view path) const;
  void clear_log();

  struct Impl;

 private:
  void listen();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test_support
