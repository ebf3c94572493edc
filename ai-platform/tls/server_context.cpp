#include "ai-platform/tls/server_context.hpp"

#include <openssl/ssl.h>

#include <array>

namespace tavrin::platform {

namespace asio = boost::asio;

namespace {

// h2 first: a client that offers both gets HTTP/2.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                    unsigned int offered_length, void*) {
  static constexpr std::array<std::string_view, 2> preferred{"h2", "http/1.1"};
  for (std::string_view wanted : preferred) {
    for (unsigned int at = 0; at < offered_length;) {
      const unsigned int length = offered[at];
      if (at + 1 + length > offered_length) break;
      if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), length) == wanted) {
        *out = offered + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<ServerContext> build_server_context(std::string_view chain_pem, std::string_view key_pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return fail(400, "CERTIFICATE_KEY_MISMATCH");
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2: forward-secret key exchange and AEAD ciphers only; the TLS 1.3
  // suites are all of that kind.
  if (SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
    return fail(400, "CERTIFICATE_KEY_MISMATCH");
  SSL_CTX_set_alpn_select_cb(native, &select_protocol, nullptr);
  // Resumption by stateless tickets only, one per full handshake: a server-side
  // session cache would take a lock on every handshake and grow with every
  // client up to its limit.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 1);
  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) return fail(400, "CERTIFICATE_KEY_MISMATCH");
  context->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(native) != 1) return fail(400, "CERTIFICATE_KEY_MISMATCH");
  return context;
}

}  // namespace tavrin::platform
