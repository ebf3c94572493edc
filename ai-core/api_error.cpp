/*
 * Builds the server's error values and renders them for clients and for logs. Factories pair a
 * code with a status, api_error_within completes the member path as an error passes outward, and
 * the two renderers only read the finished value. No state is shared.
 */
#include "ai-core/api_error.hpp"

#include <cerrno>

#include "ai-core/json/json.hpp"

namespace tavrin {

ApiError api_error_bad_request(std::string_view code) { return {std::string(code), 400}; }
ApiError api_error_conflict(std::string_view code) { return {std::string(code), 409}; }
ApiError api_error_unavailable(std::string_view code) { return {std::string(code), 503}; }
ApiError api_error_with_status(std::uint16_t status, std::string_view code) {
  return {std::string(code), status};
}
ApiError storage_unavailable_error() { return {"STORAGE_UNAVAILABLE", 500}; }
ApiError invalid_keldo_catalog_error() { return {"INVALID_KELDO_CATALOG", 503}; }
ApiError api_error_from_validation(ValidationError verdict) {
  ApiError error{std::move(verdict.code), 400};
  error.param = std::move(verdict.param);
  return error;
}

ApiError api_error_bad_param(std::string_view code, std::string param) {
  ApiError error{std::string(code), 400};
  error.param = std::move(param);
  return error;
}

std::string param_at(std::string_view list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

ApiError api_error_within(ApiError error, std::string_view path) {
  // Only a refusal names a member at fault.
  if (error.status < 400 || error.status > 499) return error;
  // Paths grow from the inside out. A param that starts with an index joins without a dot, so
  // "[2]" inside "input" gives "input[2]", while "role" inside "input[2]" needs one.
  if (!error.param) {
    error.param = std::string(path);
  } else if (!error.param->starts_with('[')) {
    error.param = std::string(path) + "." + *error.param;
  } else {
    error.param = std::string(path) + *error.param;
  }
  return error;
}

bool is_disk_full(std::error_code error) {
  if (error == std::errc::no_space_on_device) return true;
  // EDQUOT is an errno number and means a quota failure only in these two categories; elsewhere
  // the same value could stand for something else.
  return error.category() == std::generic_category() || error.category() == std::system_category()
             ? error.value() == EDQUOT
             : false;
}

ApiError storage_io_error(std::error_code error) {
  if (is_disk_full(error)) return {"STORAGE_SPACE_EXHAUSTED", 507};
  return storage_unavailable_error();
}

std::string_view api_error_type(std::uint16_t status) {
  // Must come before the 4xx range, which also contains 429.
  if (status == 429) return "rate_limit_error";
  if (status >= 400 && status <= 499) return "invalid_request_error";
  return "server_error";
}

std::string api_error_body(const ApiError& error) {
  std::string message = error.code;
  // The hint takes the place of the param in the message, but the param still gets its own member
  // below.
  if (error.hint)
    message += ": " + *error.hint;
  else if (error.param)
    message += ": " + *error.param;
  json::Object inner;
  inner["code"] = error.code;
  inner["message"] = std::move(message);
  inner["type"] = api_error_type(error.status);
  // Absent parts are left out of the body, not written as null.
  if (error.param) inner["param"] = *error.param;
  if (error.job) {
    json::Object job;
    job["id"] = error.job->id;
    job["receipt"] = error.job->receipt;
    inner["job"] = std::move(job);
  }
  json::Object outer;
  outer["error"] = std::move(inner);
  return json::write_compact(json::Value(std::move(outer)));
}

// Leaves out the hint and the job.
std::string api_error_text(const ApiError& error) {
  std::string text = error.code + " (" + std::to_string(error.status) + ")";
  if (error.param) text += " param " + *error.param;
  if (error.retry_after) text += " retry after " + std::to_string(*error.retry_after) + " s";
  return text;
}

}  // namespace tavrin
