/*
 * Gives an answer one fixed set of security and caching headers, which win over whatever values a
 * handler set under the same names.
 */
#include "ai-server/front_door/fixed_headers.hpp"

#include <algorithm>

#include "ai-core/unicode.hpp"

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
  Headers& headers = response.headers;
  headers.reserve(headers.size() + std::size(fixed_headers));
  for (const auto& [name, value] : fixed_headers) {
    // Header names match whatever their case, so "Cache-Control" from a handler is found too.
    const auto same = [name = name](const auto& header) { return ascii_iequals(header.first, name); };
    const auto first = std::find_if(headers.begin(), headers.end(), same);
    if (first == headers.end()) {
      headers.emplace_back(name, value);
      continue;
    }
    first->second.assign(value);
    // Starts after the header just set, so that one stays and its duplicates go: two cache-control
    // fields end as a single "no-store".
    headers.erase(std::remove_if(std::next(first), headers.end(), same), headers.end());
  }
}

}  // namespace tavrin::server
