#pragma once
// Request bodies and query strings into their targets: media type, size,
// one-pass decoding and trailing text, each fault with its own status.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin {

inline constexpr std::size_t body_limit_bytes = 33'554'432;

struct BodyRejection {
  enum class Kind { media_type, too_large, unreadable, syntax, data, query };
  Kind kind = Kind::syntax;
  std::string diagnostic;  // plain text, never sent to the client

  std::uint16_t status() const;
  // What the client receives once the front door has replaced the plain answer.
  ApiError api_error() const;
};

// `application/json`, or `application/<x>+json`, well formed, parameters ignored.
bool is_json_media_type(std::string_view content_type);

BodyRejection rejection_from_fault(const json::DecodeFault& fault);

// Steps 1, 3 and 4 on a body already read whole (step 2 belongs to the
// transport, which refuses a longer body as `too_large` before it is read).
template <class T>
std::expected<T, BodyRejection> decode_json_body(std::optional<std::string_view> content_type,
                                                 std::string_view body) {
  if (!content_type || !is_json_media_type(*content_type))
    return std::unexpected(BodyRejection{BodyRejection::Kind::media_type, "Expected request with `Content-Type: application/json`"});
  if (body.size() > body_limit_bytes)
    return std::unexpected(BodyRejection{BodyRejection::Kind::too_large, "Failed to buffer the request body: length limit exceeded"});
  auto value = json::read_json<T>(body);
  if (!value) return std::unexpected(rejection_from_fault(value.error()));
  return std::move(*value);
}

// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// A query record: optional text members, and optional unsigned 32-bit
// members written in decimal digits with an optional leading "+".
template <json::Described T>
std::expected<T, BodyRejection> decode_query(std::string_view target) {
  using Members = json::detail::Members<T>;
  constexpr std::size_t count = boost::mp11::mp_size<Members>::value;
  const auto question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  T out{};
  std::bitset<count + 1> seen;
  auto reject = [](std::string text) {
    return std::unexpected(BodyRejection{BodyRejection::Kind::query, "Failed to deserialize query string: " + std::move(text)});
  };
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    std::size_t index = count;
    bool ok = true;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto I) {
      using D = boost::mp11::mp_at_c<Members, I>;
      if (index != count || json::detail::json_name(D::name) != name) return;
      index = I;
      auto& member = out.*D::pointer;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        member = value;
      } else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) {
        std::string_view digits = value;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        // Leading zeros are digits like any other: only the value is bounded.
        std::uint64_t n = 0;
        ok = !digits.empty();
        for (char c : digits) {
          if (c < '0' || c > '9' || n > 0xFFFF'FFFFull) {
            ok = false;
            break;
          }
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        ok = ok && n <= 0xFFFF'FFFFull;
        if (ok) member = static_cast<std::uint32_t>(n);
      } else {
        static_assert(sizeof(M) == 0, "query members are optional text or optional unsigned 32-bit");
      }
    });
    if (index == count) return reject("unknown field `" + name + "`");
    if (seen[index]) return reject("duplicate field `" + name + "`");
    seen.set(index);
    if (!ok) return reject(name + ": invalid value");
  }
  return out;
}

}  // namespace tavrin
