/*
 * Turns each kind of ACME client failure into an error code, with ACME_REQUEST_FAILED for failures
 * that have no closer one.
 */
#include "ai-server/tls/acme/acme_errors.hpp"

namespace tavrin::server {

ApiError acme_error_code(const platform::AcmeFailure& failure) {
  using Kind = platform::AcmeFailure::Kind;
  switch (failure.kind) {
    // A failure of this kind may carry no problem document, and then there is nothing to derive a
    // code from.
    case Kind::problem: return api_error_unavailable(failure.problem ? acme::problem_code(*failure.problem) : "ACME_REQUEST_FAILED");
    case Kind::account_key: return api_error_unavailable("ACME_ACCOUNT_INVALID");
    case Kind::connection: return api_error_unavailable("ACME_CONNECTION_FAILED");
    case Kind::timeout: return api_error_unavailable("ACME_REQUEST_TIMEOUT");
    case Kind::other: break;
  }
  return api_error_unavailable("ACME_REQUEST_FAILED");
}

}  // namespace tavrin::server
