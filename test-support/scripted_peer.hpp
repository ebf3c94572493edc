#pragma once
// A plain HTTP/1.1 server on loopback whose answers are scripts: each route
// writes its head and body piece by piece, may pause, or cut the connection.
// It records every request it read. One request per connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::test_support {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedReply {
 public:
  virtual ~ScriptedReply() = default;
  // Without a length the body runs to the end of the connection.
  virtual void head(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::size_t> content_length = std::nullopt) = 0;
  // False once the client has gone.
  virtual bool send(std::string_view bytes) = 0;
  // Ends early when the peer stops.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

using Script = std::function<void(const ScriptedRequest&, ScriptedReply&)>;

// A whole reply with its length.
Script answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // The script for a path (the target without its query); others get a JSON 404.
  void on(const std::string& path, Script script);
  std::vector<ScriptedRequest> requests() const;
  std::vector<ScriptedRequest> requests_for(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::test_support
