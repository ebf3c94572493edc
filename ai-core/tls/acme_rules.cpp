/*
 * Turns what an ACME authority answers into codes, waits and Unix times, and builds the strings a
 * challenge needs. A problem document is parsed first and then mapped to one code, by its own
 * type, its status and its subproblems in that order. Both date readers cut fixed columns out of
 * the text and share the same calendar and clamping helpers; malformed text gives an empty
 * optional. Only PollSchedule keeps state between calls, so one object serves one poll.
 */
#include "ai-core/tls/acme_rules.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "ai-core/json/json.hpp"
#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::acme {

namespace {

constexpr std::string_view problem_prefix = "urn:ietf:params:acme:error:";

// Matched exactly, case included, against what follows the prefix; a type that is not listed
// leaves the decision to the status.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> problem_table{{
    {"rateLimited", "ACME_RATE_LIMITED"},
    {"badCSR", "ACME_CONFIGURATION_INVALID"},
    {"malformed", "ACME_CONFIGURATION_INVALID"},
    {"caa", "ACME_CONFIGURATION_INVALID"},
    {"rejectedIdentifier", "ACME_CONFIGURATION_INVALID"},
    {"unsupportedIdentifier", "ACME_CONFIGURATION_INVALID"},
    {"accountDoesNotExist", "ACME_ACCOUNT_INVALID"},
    {"invalidContact", "ACME_ACCOUNT_INVALID"},
    {"unsupportedContact", "ACME_ACCOUNT_INVALID"},
    {"externalAccountRequired", "ACME_ACCOUNT_INVALID"},
    {"userActionRequired", "ACME_ACCOUNT_INVALID"},
    {"unauthorized", "ACME_VALIDATION_FAILED"},
    {"incorrectResponse", "ACME_VALIDATION_FAILED"},
    {"connection", "ACME_VALIDATION_FAILED"},
    {"tls", "ACME_VALIDATION_FAILED"},
    {"dns", "ACME_DNS_FAILED"},
    {"serverInternal", "ACME_CA_UNAVAILABLE"},
}};

// Also the mark for "nothing more specific known": problem_code compares against it to decide
// whether to look further, so a table row with this code would be passed over there.
constexpr std::string_view request_failed = "ACME_REQUEST_FAILED";

std::optional<std::string_view> table_code(std::string_view type) {
  if (!type.starts_with(problem_prefix)) return std::nullopt;
  type.remove_prefix(problem_prefix.size());
  for (const auto& [suffix, code] : problem_table)
    if (type == suffix) return code;
  return std::nullopt;
}

// The parser may hold a number as signed or unsigned, so both are tried. A value outside 16 bits
// counts as absent; a plain cast would turn 70000 into 4464.
std::optional<std::uint16_t> status_member(const json::Object& object) {
  const auto* value = object.if_contains("status");
  if (value == nullptr) return std::nullopt;
  if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() <= 0xFFFF)
    return static_cast<std::uint16_t>(value->as_int64());
  if (value->is_uint64() && value->as_uint64() <= 0xFFFF) return static_cast<std::uint16_t>(value->as_uint64());
  return std::nullopt;
}

// The number that the `width` digits at `at` write.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t width) {
  // Checked first because substr throws when its start lies past the end.
  if (at + width > text.size()) return std::nullopt;
  const auto value = parse_whole_number(text.substr(at, width));
  if (!value) return std::nullopt;
  // Fits an int because callers ask for at most four digits. Signs and blanks were already
  // refused, so "+7" is no number here.
  return static_cast<int>(*value);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // spares it a special case.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1, which belongs to era
  // -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0, and the fraction gives the days before each: April is (153 + 2)
  // / 5 = 31, May (306 + 2) / 5 = 61.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date is era 4,
  // year 369, day 306: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_date(int year, int month, int day) {
  static constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it is used as an index below.
  if (month < 1 || month > 12 || day < 1) return false;
  const int length = lengths[static_cast<std::size_t>(month - 1)] + (month == 2 && is_leap(year) ? 1 : 0);
  return day <= length;
}

// Seconds since 1970 of a checked date and time of day (a leap second reads as :59).
std::int64_t civil_seconds(int year, int month, int day, int hour, int minute, int second) {
  // days_from_civil returns 64 bits, so the product does not overflow an int for dates after 2038.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + std::min(second, 59);
}

// Cast directly, a negative time would become one in the far future.
std::uint64_t clamp_epoch(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::uint64_t> parse_imf_fixdate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> days{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps every fixed index and substr below within the text.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  bool known_day = false;
  for (auto name : days) known_day = known_day || text.substr(0, 3) == name;
  int month = 0;
  for (std::size_t i = 0; i < months.size(); ++i)
    if (text.substr(8, 3) == months[i]) month = static_cast<int>(i) + 1;
  const auto day = digits_at(text, 5, 2);
  const auto year = digits_at(text, 12, 4);
  const auto hour = digits_at(text, 17, 2);
  const auto minute = digits_at(text, 20, 2);
  const auto second = digits_at(text, 23, 2);
  if (!known_day || month == 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
  if (!valid_date(*year, month, *day) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return clamp_epoch(civil_seconds(*year, month, *day, *hour, *minute, *second));
}

}  // namespace

std::string_view problem_type_code(const std::optional<std::string>& type, std::optional<std::uint16_t> status) {
  // A listed type wins over the status: the type for dns with status 500 gives ACME_DNS_FAILED,
  // not ACME_CA_UNAVAILABLE.
  if (type)
    if (auto code = table_code(*type)) return *code;
  if (!status) return request_failed;
  if (*status == 429) return "ACME_RATE_LIMITED";
  if (*status >= 500) return "ACME_CA_UNAVAILABLE";
  return request_failed;
}

std::string_view problem_code(const Problem& problem) {
  const std::string_view own = problem_type_code(problem.type, problem.status);
  if (own != request_failed) return own;
  for (const auto& type : problem.subproblem_types)
    if (auto code = problem_type_code(type, std::nullopt); code != request_failed) return code;
  return request_failed;
}

std::optional<Problem> parse_problem(std::string_view json_text) {
  auto value = json::parse_value(json_text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  Problem problem;
  problem.type = json::text_member(object, "type");
  problem.status = status_member(object);
  if (const auto* subproblems = object.if_contains("subproblems"); subproblems && subproblems->is_array())
    for (const auto& entry : subproblems->as_array())
      problem.subproblem_types.emplace_back(json::text_member(entry, "type"));
  return problem;
}

PollSchedule::Step PollSchedule::next(Duration now, std::optional<Duration> retry_at) {
  // Clears the flag on every call, whichever branch returns, so that only the first round ignores
  // retry_at.
  const bool first = std::exchange(first_, false);
  if (!first && retry_at && *retry_at > now) {
    // A moment exactly on the deadline is still fetched. This branch leaves delay_ alone, so a
    // later plain wait goes on from where the doubling stood.
    if (*retry_at > deadline_) return Step{now, false};
    return Step{*retry_at, true};
  }
  const Duration until = now + delay_;
  delay_ *= 2;
  // delay_ is already doubled here, so fetch is true only if the following wait would also end by
  // the deadline. From 0 with instant fetches the waits end at 250, 750, 1750, 3750, 7750 and
  // 15750 ms; the last has fetch false, as 15750 + 16000 exceeds 30000.
  return Step{until, until + delay_ <= deadline_};
}

std::optional<std::uint64_t> parse_retry_after(std::string_view text, std::uint64_t now) {
  if (all_digits(text)) {
    std::uint64_t delta = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), delta);
    // Too many digits still form a valid delay, so the result is the largest time instead of
    // nothing, which parse_whole_number would have given.
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Compared by subtraction because now + delta could wrap round to a time in the past.
    return delta > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now + delta;
  }
  return parse_imf_fixdate(text);
}

// Twenty characters are the 19 of date and time plus a one-letter zone, so text[19] exists after
// the length check.
std::optional<std::uint64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!valid_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  // Empty when a fraction runs to the end of the text; that matches neither form below, so a time
  // without a zone is refused.
  const std::string_view zone = text.substr(at);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto offset_hour = digits_at(zone, 1, 2);
    const auto offset_minute = digits_at(zone, 4, 2);
    if (!offset_hour || !offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset = (*offset_hour * 3600 + *offset_minute * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  return clamp_epoch(civil_seconds(*year, *month, *day, *hour, *minute, *second) - offset);
}

std::uint64_t renewal_check_delay(std::uint64_t retry_after_seconds) {
  // A value of 0 becomes 60, and 100000 becomes 86400.
  return std::clamp<std::uint64_t>(retry_after_seconds, 60, 86400);
}

std::string key_authorization(std::string_view token, std::string_view thumbprint) {
  std::string text(token);
  text += '.';
  text += thumbprint;
  return text;
}

std::string dns01_value(std::string_view key_authorization) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(), digest);
  // The length is given explicitly because the digest is raw bytes and may contain zeros; its 32
  // bytes become 43 characters.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string dns01_record_name(std::string_view domain) { return "_acme-challenge." + std::string(domain); }

}  // namespace tavrin::acme
