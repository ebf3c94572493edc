#pragma once
// What the HTTPS side takes from its surroundings: the roots a server
// certificate must chain to, and the pause between maintenance passes. The
// shipped program has the built-in public roots and ten seconds; the test
// build of the server adds roots of its own and may shorten the pause.
#include <chrono>
#include <memory>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-platform/tls/certificate_chain.hpp"

namespace tavrin::server {

struct TlsEnvironment {
  std::shared_ptr<const platform::RootStore> roots;
  std::chrono::milliseconds maintenance_pause = std::chrono::seconds(10);
};

// The built-in public roots, read once per process.
std::shared_ptr<const TlsEnvironment> built_tls_environment();

// The built-in roots and those of `extra_roots_pem`; INVALID_CERTIFICATE
// when that text does not read as certificates.
Result<std::shared_ptr<const TlsEnvironment>> tls_environment_with(std::string_view extra_roots_pem,
                                                                   std::chrono::milliseconds maintenance_pause);

}  // namespace tavrin::server
