#pragma once
// Web addresses as browsers read them (the URL Standard's basic parser for an
// absolute address without base): what the Host and Origin rules compare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct WebAddress {
  std::string scheme;
  std::string username;
  std::string password;
  // Serialized: a lower-case domain, dotted IPv4, bracketed compressed IPv6,
  // or an opaque host of a non-special scheme. Empty for file addresses.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent, or the scheme's default port
  bool opaque_path = false;
  std::vector<std::string> path;  // segments after dot-segment removal
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool path_is_root() const { return !opaque_path && path.size() == 1 && path.front().empty(); }
};

// Nothing when the text is not a valid absolute address.
std::optional<WebAddress> parse_web_address(std::string_view input);

// The address written out again: what a parse of the text gives back.
std::string serialize_web_address(const WebAddress& url);

// A reference ("./", "a/b.json", "/x", "?q", "//host/p" or a whole address)
// read against a base whose path is not opaque; nothing when the result is
// not a valid address.
std::optional<WebAddress> resolve_web_address(const WebAddress& base, std::string_view reference);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tavrin
