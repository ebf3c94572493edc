#pragma once
// The TLS server side of the HTTPS listeners: a context built from a PEM
// chain and key (TLS 1.2 and 1.3, ECDHE with AEAD only, no renegotiation,
// ALPN "h2" before "http/1.1"), and the slot that listeners read it from
// at each accept, so that a reload reaches new connections only.
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin::platform {

using ServerContext = std::shared_ptr<boost::asio::ssl::context>;

// CERTIFICATE_KEY_MISMATCH (400) when no usable certificate or key is
// there, or the key does not belong to the first certificate.
Result<ServerContext> build_server_context(std::string_view chain_pem, std::string_view key_pem);

class ServerContextSlot {
 public:
  explicit ServerContextSlot(ServerContext context) : context_(std::move(context)) {}
  ServerContext current() const { return context_.load(std::memory_order_acquire); }
  void replace(ServerContext context) { context_.store(std::move(context), std::memory_order_release); }

 private:
  std::atomic<ServerContext> context_;
};

}  // namespace tavrin::platform
