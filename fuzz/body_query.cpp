// Request bodies and query strings as the front door decodes them. The input
// is the Content-Type, a line feed, then the body; the whole input is also
// read as a request target with a query.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/config/management_bodies.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/tls/tls_state.hpp"

namespace {

using namespace tavrin;

template <class T>
void check_body(std::optional<std::string_view> content_type, std::string_view body) {
  auto decoded = decode_json_body<T>(content_type, body);
  if (decoded) return;
  (void)decoded.error().api_error();
}

template <class T>
void check_query(std::string_view target) {
  auto decoded = decode_query<T>(target);
  if (!decoded) (void)decoded.error().api_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::optional<std::string_view> content_type =
      line_end == std::string_view::npos ? std::nullopt : std::optional(input.substr(0, line_end));
  const std::string_view body = line_end == std::string_view::npos ? input : input.substr(line_end + 1);

  (void)is_json_media_type(input.substr(0, line_end));
  check_body<Settings>(content_type, body);
  check_body<security::Login>(content_type, body);
  check_body<security::Password>(content_type, body);
  check_body<security::NewClient>(content_type, body);
  check_body<component_storage::Change>(content_type, body);
  check_body<TlsChange>(content_type, body);

  check_query<InferenceModelsQuery>(input);
  check_query<BackendsQuery>(input);
  (void)parse_form_urlencoded(input);
  return 0;
}
