/*
 * Decides from a firewall report whether the ports a target needs are open, blocked or undecided.
 * `parse_firewall_inspection` takes the ports from `inspection_ports` and, for each active profile
 * and port, lets `examine_rule` fold the rules into one `PairState`. The pairs are then reduced to
 * two flags, all allowed and all blocked, and a chain of checks in fixed priority turns these and
 * the report's other members into `state` and `reason`. The small readers at the top turn missing
 * or mistyped members into empty values, so a malformed report leads to a weaker verdict, not an
 * error.
 */
#include "ai-core/network/firewall_inspection.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

using json::member;

// An unsigned value above the signed range wraps to a negative one; a profile mask survives this,
// because `examine_rule` casts it back to unsigned before testing bits.
std::optional<std::int64_t> integer_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// Empty means missing or not a boolean. Callers choose what that counts as: `!= true` treats it
// like false, `== false` insists on an explicit false.
std::optional<bool> bool_of(const json::Value* value) {
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

// "All" counts only where `all_too` is set, for addresses and interface types. In a port list it
// is an unrecognised item, and as a service it names another service.
bool is_any_word(std::string_view text, bool all_too) {
  return text.empty() || text == "*" || text == "Any" || (all_too && text == "All");
}

// The bits combine in a rule's `profiles` mask: 6 covers Private and Public. An unknown name gives
// 0, which no mask matches.
int profile_bit(const json::Value* name) {
  if (name == nullptr || !name->is_string()) return 0;
  const std::string_view text = name->get_string();
  if (text == "Domain") return 1;
  if (text == "Private") return 2;
  if (text == "Public") return 4;
  return 0;
}


// One to five digits after an optional plus sign, at most 65535.
std::optional<std::uint32_t> port_bound(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed here; a second one still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text such as "80x", and the last test removes 65536 to 99999, which five
  // digits can still express.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return value;
}

// Both flags can be set at once: "80,x" matches port 80 and still holds an unrecognised item.
struct PortMatch {
  bool matches = false;
  bool unrecognised = false;
};

// Reads the list to its end even after a match, so that an unreadable later item is noticed. For
// port 8080, "443, 8000-8100" fails on the first item and matches on the range.
PortMatch match_port_list(std::string_view list, std::uint16_t port) {
  PortMatch result;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = trim_spaces_and_tabs(list.substr(0, comma));
    const auto hyphen = item.find('-');
    // A stray comma gives an empty item: "80," has a second, empty one. A leading hyphen, as in
    // "-80", has no lower bound.
    if (item.empty() || hyphen == 0) {
      result.unrecognised = true;
    } else if (hyphen == std::string_view::npos) {
      const auto value = port_bound(item);
      if (!value) result.unrecognised = true;
      else if (*value == port) result.matches = true;
    } else {
      const auto low = port_bound(trim_spaces_and_tabs(item.substr(0, hyphen)));
      const auto high = port_bound(trim_spaces_and_tabs(item.substr(hyphen + 1)));
      // A reversed range such as "90-80" is unrecognised, not empty.
      if (!low || !high || *high < *low) result.unrecognised = true;
      else if (*low <= port && port <= *high) result.matches = true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return result;
}

// A block outranks an allow, as the caller tests it. `unrecognised` spoils only an allowed result;
// a blocked pair stays blocked.
struct PairState {
  bool blocked = false;
  bool allowed = false;
  bool unrecognised = false;
};

// One rule against one profile and port; a rule that does not concern the
// pair changes nothing.
void examine_rule(const json::Object& rule, int bit, std::uint16_t port, PairState& pair) {
  if (bool_of(member(rule, "matches_program")) != true && bool_of(member(rule, "any_program")) != true) return;
  const auto profiles = integer_of(member(rule, "profiles"));
  if (!profiles || (static_cast<std::uint64_t>(*profiles) & static_cast<std::uint64_t>(bit)) == 0) return;
  if (const json::Value* service = member(rule, "service"); service != nullptr && service->is_string()) {
    const std::string_view text = service->get_string();
    if (!is_any_word(text, false) && text != "TavrinAIServer") return;
  }
  if (const json::Value* ports = member(rule, "local_ports"); ports != nullptr && ports->is_string()) {
    const std::string_view text = ports->get_string();
    if (!is_any_word(text, false)) {
      const PortMatch match = match_port_list(text, port);
      if (match.unrecognised) pair.unrecognised = true;
      // The action has not been looked at yet, so an unreadable port list marks the pair whether
      // the rule allows or blocks.
      if (match.unrecognised || !match.matches) return;
    }
  }
  // A missing or empty list means no restriction, as do null and "*" entries. A named interface
  // limits the rule in a way that is not evaluated here.
  if (const json::Value* interfaces = member(rule, "interfaces");
      interfaces != nullptr && interfaces->is_array() && !interfaces->get_array().empty()) {
    for (const json::Value& entry : interfaces->get_array()) {
      if (!entry.is_null() && !(entry.is_string() && entry.get_string() == "*")) {
        pair.unrecognised = true;
        return;
      }
    }
  }
  // Unlike the service and port fields, these must be present as text; a missing one makes the
  // pair unrecognised.
  for (std::string_view key : {"local_addresses", "remote_addresses", "interface_types"}) {
    const json::Value* value = member(rule, key);
    if (value == nullptr || !value->is_string() || !is_any_word(value->get_string(), true)) {
      pair.unrecognised = true;
      return;
    }
  }
  // Reached only when the rule applies without restriction. 1 allows, 0 blocks, and other numbers
  // change nothing.
  if (const auto action = integer_of(member(rule, "action"))) {
    if (*action == 1) pair.allowed = true;
    if (*action == 0) pair.blocked = true;
  }
}

// The policy values are compared as the text "False"; a JSON boolean false does not count.
bool has_false_policy(const json::Object& report) {
  const json::Value* profiles = member(report, "effective_profiles");
  if (profiles == nullptr || !profiles->is_array()) return false;
  for (const json::Value& entry : profiles->get_array()) {
    const json::Object* profile = entry.if_object();
    if (profile == nullptr) continue;
    for (std::string_view key : {"allow_local", "allow_inbound"}) {
      const json::Value* value = member(*profile, key);
      if (value != nullptr && value->is_string() && value->get_string() == "False") return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::uint16_t> inspection_ports(const FirewallTarget& target) {
  std::vector<std::uint16_t> ports;
  if (!target.network) return ports;
  if (target.http_required) ports.push_back(target.http_port);
  if (target.https_port) ports.push_back(*target.https_port);
  return ports;
}

json::Object invalid_target_inspection() {
  return json::Object{{"manager", "unknown"}, {"state", "unknown"}, {"reason", "INVALID_FIREWALL_TARGET"}};
}

json::Object unavailable_inspection(std::string_view manager) {
  return json::Object{{"manager", manager}, {"state", "unknown"}, {"reason", "FIREWALL_INSPECTION_UNAVAILABLE"}};
}

json::Object parse_firewall_inspection(const FirewallTarget& target, json::Object report) {
  const std::vector<std::uint16_t> ports = inspection_ports(target);
  // Stands in for a missing list, so that `active` and `rules` can be references without copying.
  static const json::Array no_entries;
  const json::Value* active_value = member(report, "active_profiles");
  const json::Array& active = active_value != nullptr && active_value->is_array() ? active_value->get_array() : no_entries;
  const json::Value* rules_value = member(report, "rules");
  const json::Array& rules = rules_value != nullptr && rules_value->is_array() ? rules_value->get_array() : no_entries;

  // Without active profiles neither verdict can hold. With profiles but no ports both flags stay
  // true, which is why `with_ports` is tested later.
  bool all_allowed = !active.empty();
  bool all_blocked = !active.empty();
  bool any_disabled = false;
  for (const json::Value& entry : active) {
    const json::Object* profile = entry.if_object();
    static const json::Object empty;
    // An entry that is not an object is judged as one without fields: bit 0 and no `enabled`.
    const json::Object& fields = profile != nullptr ? *profile : empty;
    const int bit = profile_bit(member(fields, "name"));
    const std::optional<bool> enabled = bool_of(member(fields, "enabled"));
    if (enabled == false) any_disabled = true;
    for (const std::uint16_t port : ports) {
      PairState pair;
      pair.blocked = bool_of(member(fields, "block_all")).value_or(false);
      for (const json::Value& rule : rules) {
        if (const json::Object* fields_of_rule = rule.if_object()) examine_rule(*fields_of_rule, bit, port, pair);
      }
      // One allowed and one blocked pair clear both flags. A disabled or unknown profile does so
      // too, since a verdict needs `enabled` to be true.
      if (pair.allowed && !pair.blocked && !pair.unrecognised && enabled) {
        all_allowed = all_allowed && *enabled;
        all_blocked = false;
      } else if (pair.blocked && enabled) {
        all_blocked = all_blocked && *enabled;
        all_allowed = false;
      } else {
        all_allowed = false;
        all_blocked = false;
      }
    }
  }

  const bool with_ports = target.network && !ports.empty();
  const auto modify_state = integer_of(member(report, "local_modify_state"));
  const json::Value* third_party = member(report, "third_party");
  std::string_view state = "unknown";
  std::string_view reason;
  // Tested first, so a complete block is reported even for a partial or policy-managed report. The
  // opposite verdict has to pass the checks in between.
  if (with_ports && all_blocked) {
    state = "blocked";
    reason = "FIREWALL_EXPLICIT_BLOCK";
  } else if ((modify_state && *modify_state != 0) || has_false_policy(report)) {
    reason = "FIREWALL_POLICY_MANAGED";
  } else if (bool_of(member(report, "complete")) != true) {
    reason = "FIREWALL_INSPECTION_PARTIAL";
  } else if (third_party != nullptr && third_party->is_array() && !third_party->get_array().empty()) {
    reason = "FIREWALL_THIRD_PARTY";
  } else if (with_ports && all_allowed) {
    state = "verified_local";
    reason = "FIREWALL_LOCAL_RULES_PRESENT";
  } else if (any_disabled) {
    reason = "FIREWALL_INACTIVE";
  } else {
    reason = "FIREWALL_ALLOW_RULE_MISSING";
  }
  // Written last, because `active`, `rules` and `third_party` point into `report` and adding
  // members may move its storage.
  report["state"] = state;
  report["reason"] = reason;
  return report;
}

}  // namespace tavrin
