#include "ai-server/front_door/fixed_headers.hpp"

namespace tavrin::server {

namespace {

constexpr std::pair<std::string_view, std::string_view> fixed_headers[] = {
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"x-frame-options", "DENY"},
    {"content-security-policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"cache-control", "no-store"},
};

}  // namespace

void set_fixed_headers(HttpResponse& response) {
  for (const auto& [name, value] : fixed_headers) response.set_header(std::string(name), std::string(value));
}

}  // namespace tavrin::server
