/*
 * Judges whether a content type means JSON, turns decoding faults into rejections, and splits
 * form-encoded text into decoded pairs. The templates in the header build on it: decode_json_body
 * asks for the media type before it parses and maps a fault afterwards, and decode_query walks the
 * pairs. Both fail with a BodyRejection, whose kind alone decides the status and the code a client
 * gets.
 */
#include "ai-core/front_door/body_decoding.hpp"

#include "ai-core/unicode.hpp"

namespace tavrin {

std::uint16_t BodyRejection::status() const {
  switch (kind) {
    case Kind::media_type: return 415;
    case Kind::too_large: return 413;
    case Kind::data: return 422;
    // Takes in unreadable, syntax and query, and any kind added later without a case of its own.
    default: return 400;
  }
}

ApiError BodyRejection::api_error() const {
  // The diagnostic is left out, and all kinds but too_large share one code, so a client tells them
  // apart by status only.
  return ApiError{kind == Kind::too_large ? "BODY_TOO_LARGE" : "INVALID_REQUEST", status()};
}

bool is_json_media_type(std::string_view content_type) {
  for (char c : content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  const auto semicolon = content_type.find(';');
  const std::string_view essence = trim_spaces_and_tabs(content_type.substr(0, semicolon));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : type)
    if (!is_token_char(c)) return false;
  for (char c : subtype)
    if (!is_token_char(c)) return false;
  if (!ascii_iequals(type, "application")) return false;
  // The size test also keeps size() - 5 from wrapping on a short subtype. "problem+json" passes,
  // "jsonp" does not.
  const bool json = ascii_iequals(subtype, "json") ||
                    (subtype.size() >= 5 && ascii_iequals(subtype.substr(subtype.size() - 5), "+json"));
  if (!json) return false;
  // Parameters: each `name=value`, the value a token or a quoted string.
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view{} : content_type.substr(semicolon);
  // At the top of each round rest starts with the ";" of the next parameter. A trailing ";" leaves
  // an empty parameter, which has no "=" and fails the whole type.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    const auto next = rest.find(';');
    std::string_view parameter = trim_spaces_and_tabs(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    for (char c : parameter.substr(0, equals))
      if (!is_token_char(c)) return false;
    const std::string_view value = parameter.substr(equals + 1);
    if (value.empty()) return false;
    if (value.front() == '"') {
      // A lone quote is both front and back, so the length has to be checked as well.
      if (value.size() < 2 || value.back() != '"') return false;
    } else {
      for (char c : value)
        if (!is_token_char(c)) return false;
    }
  }
  return true;
}

BodyRejection rejection_from_fault(const json::DecodeFault& fault) {
  // Only a data fault becomes 422; any other category is answered as a syntax error with 400.
  if (fault.category == json::FaultCategory::data)
    return {BodyRejection::Kind::data, "Failed to deserialize the JSON body into the target type: " + fault.diagnostic()};
  return {BodyRejection::Kind::syntax, "Failed to parse the request body as JSON: " + fault.diagnostic()};
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Works in two passes, since one character can be spread over several escapes: "%C3%A9" has to
  // be two bytes before it can be checked as UTF-8.
  auto decode = [&](std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                 hex(text[i + 2]) >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". A "%" without two hex digits after it, as in "%4" or
        // "%zz", is kept as it stands.
        bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    // Bytes that are not UTF-8 become U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
      const std::size_t start = i;
      const auto b = static_cast<unsigned char>(bytes[i]);
      // The length follows from the lead byte, 0 for a byte that cannot start a sequence. For E2
      // 82 41 it is 3, the check fails, one U+FFFD is written, 82 is skipped as a continuation
      // byte, and 41 is read afresh as "A".
      std::size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
      if (n > 0 && start + n <= bytes.size() && json::is_valid_utf8(std::string_view(bytes).substr(start, n))) {
        out.append(bytes, start, n);
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        // Skip the longest prefix of a sequence, as decoders do.
        ++i;
        while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 && n > 1 && i - start < n) ++i;
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Pairs are split before they are decoded, so "%26" and "%3D" stay inside their name or value.
  // "a=1&&b" gives a with "1" and b with an empty value, the empty pair being skipped; "a=b=c"
  // gives a with "b=c". After a trailing "&" start equals the size, which is still a valid place
  // to cut.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos)
        pairs.emplace_back(decode(pair), std::string{});
      else
        pairs.emplace_back(decode(pair.substr(0, equals)), decode(pair.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace tavrin
