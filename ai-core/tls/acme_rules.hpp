#pragma once
// The pure rules of talking to an ACME authority: the code an answer's
// problem document maps to, the poll schedule, the reading of Retry-After
// and of RFC 3339 times, the renewal window, and the challenge values.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"

namespace tavrin::acme {

// A problem document as far as the codes read it.
struct Problem {
  std::optional<std::string> type;
  std::optional<std::uint16_t> status;
  std::vector<std::optional<std::string>> subproblem_types;
};

// The code of an exact table type, else by status: 429 rate-limited, 500 and
// above CA unavailable, anything else (or none) ACME_REQUEST_FAILED.
std::string_view problem_type_code(const std::optional<std::string>& type, std::optional<std::uint16_t> status);

// The document's own code; when that is ACME_REQUEST_FAILED, the first
// subproblem whose type is in the table decides.
std::string_view problem_code(const Problem& problem);

// A JSON object read leniently: members of the wrong type count as absent.
// Nothing when the text is no JSON object.
std::optional<Problem> parse_problem(std::string_view json_text);

// The poll of an order: a first wait of 250 ms, doubled after each plain
// wait, within 30 s of the poll's start. Times are offsets on one steady clock.
class PollSchedule {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration first_delay{250};
  static constexpr Duration budget{30'000};

  // Wait until `wait_until`; then fetch the order, or give up when `fetch` is false.
  struct Step {
    Duration wait_until;
    bool fetch = true;
  };

  explicit PollSchedule(Duration start) : deadline_(start + budget) {}

  // The next round. `retry_at`: the moment the previous fetch named, if any;
  // the first round never uses one, and a later one after the deadline ends
  // the poll at once.
  Step next(Duration now, std::optional<Duration> retry_at);

 private:
  Duration deadline_;
  Duration delay_ = first_delay;
  bool first_ = true;
};

// A Retry-After value (delta-seconds or an IMF-fixdate HTTP-date) as Unix
// seconds, given the present; nothing when it is neither.
std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::uint64_t now);

// An RFC 3339 date-time as Unix seconds, its offset applied and its fraction
// dropped; a time before 1970 reads as 0. Nothing when it is malformed.
std::optional<std::uint64_t> parse_rfc3339(std::string_view text);

// The next renewal-information check, `retry_after_seconds` from now kept
// within 60 s and one day.
std::uint64_t renewal_check_delay(std::uint64_t retry_after_seconds);

// `renew_at` from a suggested window: a stored time inside [start, end)
// stays; a window already open gives now; a future one gives `draw`, which
// picks uniformly in [start, end). ACME_INVALID_RENEWAL_WINDOW when end is
// not after start.
template <class Draw>
Result<std::uint64_t> renewal_time(std::uint64_t start, std::uint64_t end, std::optional<std::uint64_t> renew_at,
                                   std::uint64_t now, Draw&& draw) {
  if (end <= start) return fail(503, "ACME_INVALID_RENEWAL_WINDOW");
  if (renew_at && start <= *renew_at && *renew_at < end) return *renew_at;
  if (start <= now) return now;
  return draw(start, end);
}

// The key authorization of a challenge: token, ".", account key thumbprint.
std::string key_authorization(std::string_view token, std::string_view thumbprint);

// The DNS-01 TXT value: unpadded base64url of the SHA-256 of the key authorization.
std::string dns01_value(std::string_view key_authorization);

// "_acme-challenge." and the domain.
std::string dns01_record_name(std::string_view domain);

}  // namespace tavrin::acme
