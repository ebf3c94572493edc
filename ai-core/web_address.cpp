#include "ai-core/web_address.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "ai-core/json/json.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

constexpr int end_of_input = -1;

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Bytes outside printable ASCII become %XX.
void append_c0_encoded(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (c < 0x20 || c > 0x7E) {
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Saturates far above any valid value, so no overflow can pass a check.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) digit = static_cast<unsigned>(ascii_hex_value(c));
    else if (radix == 10 && is_ascii_digit(c)) digit = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7') digit = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    value = value * radix + digit;
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : end_of_input; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != end_of_input) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(c(p))) {
      value = value * 16 + static_cast<unsigned>(ascii_hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != end_of_input) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(c(p))) return std::nullopt;
        while (is_ascii_digit(c(p))) {
          const unsigned digit = static_cast<unsigned>(c(p) - '0');
          if (!part) part = digit;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      if (c(p) == end_of_input) return std::nullopt;
    } else if (c(p) != end_of_input) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of at least two zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned value = address[i];
    do {
      piece.insert(piece.begin(), digits[value & 0xF]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool needs_idna(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  for (auto label : split(domain, '.'))
    if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
  return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string ascii;
  if (!needs_idna(domain)) {
    ascii = domain;
    for (char& c : ascii) c = ascii_lower(c);
  } else {
    if (!json::is_valid_utf8(domain)) return std::nullopt;
    char* converted = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL) != IDN2_OK || !converted)
      return std::nullopt;
    std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
    ascii = converted;
    for (char& c : ascii) c = ascii_lower(c);
  }
  if (ascii.empty()) return std::nullopt;
  for (char c : ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  return ascii;
}

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (not_special) {
    std::string out;
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
      append_c0_encoded(out, static_cast<unsigned char>(c));
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<WebAddress> parse_web_address(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  WebAddress url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::uint32_t port_value = 0;
  auto special = [&] { return is_special(url.scheme); };

  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const int c = pointer < static_cast<std::ptrdiff_t>(input.size())
                      ? static_cast<unsigned char>(input[static_cast<std::size_t>(pointer)])
                      : end_of_input;
    auto remaining_starts_with = [&](char ch) {
      const auto next = static_cast<std::size_t>(pointer + 1);
      return next < input.size() && input[next] == ch;
    };
    const bool path_end = c == end_of_input || c == '/' || c == '?' || c == '#' || (special() && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return std::nullopt;  // no scheme and no base
        buffer.push_back(ascii_lower(static_cast<char>(c)));
        state = State::scheme;
        break;
      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            url.host = "";
            state = State::file;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path = true;
            url.path.assign(1, "");
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) ++pointer;
        else --pointer;
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;
      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            (password_token_seen ? url.password : url.username).push_back(b);
          }
          buffer.clear();
        } else if (path_end) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (path_end) {
          --pointer;
          if (special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          port_value = std::min<std::uint32_t>(port_value * 10 + static_cast<std::uint32_t>(c - '0'), 1u << 20);
          buffer.push_back(static_cast<char>(c));
        } else if (path_end) {
          if (!buffer.empty()) {
            if (port_value > 65535) return std::nullopt;
            if (default_port(url.scheme) == port_value) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port_value);
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;
      case State::file:
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --pointer;
        }
        break;
      case State::file_host:
        if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_drive_letter(buffer)) {
            state = State::path;
          } else {
            if (!buffer.empty()) {
              auto host = parse_host(buffer, false);
              if (!host) return std::nullopt;
              url.host = *host == "localhost" ? std::string() : std::move(*host);
              buffer.clear();
            }
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::path_start:
        if (special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;
      case State::path:
        if (c == end_of_input || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            const bool drive = url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path.front());
            if (!url.path.empty() && !drive) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_c0_encoded(buffer, static_cast<unsigned char>(c));
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          append_c0_encoded(url.path.front(), static_cast<unsigned char>(c));
        }
        break;
      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          append_c0_encoded(*url.query, static_cast<unsigned char>(c));
        }
        break;
      case State::fragment:
        if (c != end_of_input) append_c0_encoded(*url.fragment, static_cast<unsigned char>(c));
        break;
    }
    // A state that stepped back reads the end once more.
    if (pointer >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

namespace {

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool starts_with_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!is_ascii_alpha(static_cast<unsigned char>(c)) && !is_ascii_digit(static_cast<unsigned char>(c)) && c != '+' &&
        c != '-' && c != '.')
      return false;
  }
  return false;
}

// "scheme://user:pass@host:port", or "scheme:" for an address without host.
std::string authority_prefix(const WebAddress& url) {
  std::string out = url.scheme + ":";
  if (!url.host) return out;
  out += "//";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace

std::string serialize_web_address(const WebAddress& url) {
  std::string out = authority_prefix(url);
  if (url.opaque_path) {
    out += url.path.empty() ? std::string() : url.path.front();
  } else {
    // A path that would read as an authority keeps a "/." in front of it.
    if (!url.host && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::optional<WebAddress> resolve_web_address(const WebAddress& base, std::string_view reference) {
  if (base.opaque_path) return std::nullopt;
  // Tabs, newlines and surrounding controls are stripped by the parser as well.
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  std::string input;
  for (char c : reference)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  if (starts_with_scheme(input)) return parse_web_address(input);
  const bool special = is_special(base.scheme);
  if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special))
    return parse_web_address(base.scheme + ":" + input);
  const std::string origin = authority_prefix(base);
  if (!input.empty() && is_slash(input[0], special)) return parse_web_address(origin + input);
  WebAddress kept = base;
  kept.fragment.reset();
  // Moving the address moves its empty fragment: g++ 12 takes the string of
  // the reset optional for one read uninitialized, which it never is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  if (input.empty()) return kept;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  if (input.front() == '#') return parse_web_address(serialize_web_address(kept) + input);
  kept.query.reset();
  if (input.front() == '?') return parse_web_address(serialize_web_address(kept) + input);
  // The last segment of the base's path gives way to the reference.
  if (!kept.path.empty()) kept.path.pop_back();
  std::string text = serialize_web_address(kept) + "/" + input;
  return parse_web_address(text);
}

}  // namespace tavrin
