/*
 * Compares a later capability set with its predecessor and stops at the first broken rule. The
 * link by revision and digest comes first, then the subject, the time of issue and the
 * withdrawals. Times are compared through the key that issued_at_order_key builds for both
 * documents, so an unreadable `issuedAt` on either side also refuses.
 */
#include "ai-core/capabilities/capability_set_succession.hpp"

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"

namespace tavrin::capabilities {

namespace {

// Order and repeats do not matter, and an empty earlier list is kept by any later one.
bool keeps_every_item(const json::Value& earlier, const json::Value& later) {
  for (const auto& item : elements(earlier)) {
    bool kept = false;
    for (const auto& other : elements(later)) kept = kept || other == item;
    if (!kept) return false;
  }
  return true;
}

}  // namespace

// "2025-01-02T03:04:05.5Z" gives "2025-01-02T03:04:05" and a 5 followed by 19 zeros, the same key
// as for ".50Z".
Result<std::pair<std::string, std::string>> issued_at_order_key(const json::Value& capability_set) {
  const auto& issued_at = member(capability_set, "issuedAt");
  if (!issued_at.is_string()) return std::unexpected(invalid_capability_knowledge());
  const std::string_view text = issued_at.get_string();
  constexpr std::size_t head_size = 19;
  // A UTF-8 continuation byte at offset 19 means the cut would split a character.
  if (text.size() < head_size || (text.size() > head_size && (static_cast<unsigned char>(text[head_size]) & 0xC0) == 0x80)) {
    return std::unexpected(invalid_capability_knowledge());
  }
  std::string_view rest = text.substr(head_size);
  while (rest.ends_with('Z')) rest.remove_suffix(1);
  while (rest.starts_with('.')) rest.remove_prefix(1);
  std::string fraction(rest);
  // Without the padding, "5" would sort before "50" though both mean half a second. Longer
  // fractions stay uncut.
  if (fraction.size() < 20) fraction.append(20 - fraction.size(), '0');
  return std::pair{std::string(text.substr(0, head_size)), std::move(fraction)};
}

Result<void> check_capability_set_succession(const json::Value& later, const json::Value& predecessor,
                                             std::string_view predecessor_digest) {
  const auto refuse = [] { return std::unexpected(invalid_capability_knowledge()); };
  const auto& previous = member(later, "previous");
  if (member(previous, "revision") != member(predecessor, "revision")) return refuse();
  const auto& digest = member(previous, "sha256");
  if (!digest.is_string() || std::string_view(digest.get_string()) != predecessor_digest) return refuse();
  const auto& subject = member(later, "subject");
  const auto& earlier_subject = member(predecessor, "subject");
  for (const std::string_view name : {"model", "version", "platform", "architecture"}) {
    if (member(subject, name) != member(earlier_subject, name)) return refuse();
  }
  if (member(member(subject, "manifest"), "sha256") != member(member(earlier_subject, "manifest"), "sha256")) {
    return refuse();
  }
  auto later_key = issued_at_order_key(later);
  if (!later_key) return std::unexpected(later_key.error());
  auto earlier_key = issued_at_order_key(predecessor);
  if (!earlier_key) return std::unexpected(earlier_key.error());
  // Equal times of issue pass.
  if (*later_key < *earlier_key) return refuse();
  const auto& lifecycle = member(later, "lifecycle");
  const auto& earlier_lifecycle = member(predecessor, "lifecycle");
  // The earlier list goes first: swapped, the test would forbid new withdrawals and let old ones
  // vanish.
  if (!keeps_every_item(member(earlier_lifecycle, "withdrawnEvidenceIds"), member(lifecycle, "withdrawnEvidenceIds")) ||
      !keeps_every_item(member(earlier_lifecycle, "withdrawnAssertionIds"), member(lifecycle, "withdrawnAssertionIds"))) {
    return refuse();
  }
  return {};
}

}  // namespace tavrin::capabilities
