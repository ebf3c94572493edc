#pragma once
// The server's one error value: a stable code and the HTTP status it is answered with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin {

// A job that a failure leaves in the job table, named so that its caller
// can follow it through the jobs API.
struct ApiErrorJob {
  std::string id;
  std::string receipt;

  friend bool operator==(const ApiErrorJob&, const ApiErrorJob&) = default;
};

struct ApiError {
  std::string code;
  std::uint16_t status = 500;
  // When to try again, in seconds, where the refusal knows it: answered as
  // Retry-After.
  std::optional<std::uint64_t> retry_after;
  std::optional<ApiErrorJob> job;
  // The request member at fault, where one is: answered as `param` and in
  // the message, as the OpenAI API names it.
  std::optional<std::string> param;
  // What the code alone does not tell a client; the message is the code,
  // then this.
  std::optional<std::string> hint;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// "CODE (status)", and when to try again, for test output and logs that
// name an error.
std::string api_error_text(const ApiError& error);

template <class T>
using Result = std::expected<T, ApiError>;

// The verdict of a core validator; the message never leaves the server,
// the member at fault does.
struct ValidationError {
  std::string code;
  std::string message;
  std::optional<std::string> param;
};

inline ValidationError validation_error(std::string_view code) {
  return ValidationError{std::string(code), std::string(code), std::nullopt};
}

inline ValidationError validation_error(std::string_view code, std::string param) {
  return ValidationError{std::string(code), std::string(code), std::move(param)};
}

inline std::unexpected<ApiError> fail(std::uint16_t status, std::string_view code) {
  return std::unexpected(ApiError{std::string(code), status});
}

ApiError api_error_bad_request(std::string_view code);
ApiError api_error_conflict(std::string_view code);
ApiError api_error_unavailable(std::string_view code);
ApiError api_error_with_status(std::uint16_t status, std::string_view code);
ApiError storage_unavailable_error();
ApiError invalid_keldo_catalog_error();
ApiError api_error_from_validation(ValidationError verdict);
// A refusal of the request member `param`.
ApiError api_error_bad_param(std::string_view code, std::string param);
// The member path of an element: "tools" and 2 give "tools[2]".
std::string param_at(std::string_view list, std::size_t index);
// A refusal (4xx) with its member named inside `path`: "input[2]" and
// "role" give "input[2].role"; the path alone when it named none. Other
// errors stay as they are.
ApiError api_error_within(ApiError error, std::string_view path);

// The outcome of a non-waiting attempt on the process-wide lock of
// server-folder creation: its guard, or SERVER_FOLDER_BUSY while another
// creation holds it. There is no queueing and no retry.
template <class Guard>
Result<Guard> server_folder_guard_or_busy(std::optional<Guard> attempt) {
  if (!attempt) return std::unexpected(ApiError{"SERVER_FOLDER_BUSY", 409});
  return std::move(*attempt);
}

// An I/O failure: disk full (no space, quota exceeded) is 507, anything else 500.
ApiError storage_io_error(std::error_code error);
bool is_disk_full(std::error_code error);

// "rate_limit_error", "invalid_request_error" or "server_error" by status.
std::string_view api_error_type(std::uint16_t status);
// The compact JSON body {"error":{"code","message","type"}}, then "param"
// and "job" {"id","receipt"} where the error names them. The message is the
// code, followed by ": " and the hint, else the member at fault.
std::string api_error_body(const ApiError& error);

}  // namespace tavrin
