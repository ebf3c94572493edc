/*
 * Turns the updater pipe's messages into JSON and back, with a codec of its own for the tagged
 * Command variant. Reading has two stages: one of the two form readers gathers the tag and the
 * undecoded fields, then Codec<Command>::read finds the alternative with that tag and read_variant
 * decodes the fields as its record. Writing puts the tag first and merges the record's fields
 * beside it. Both message writers go through serialize_record, so a text that is not UTF-8 yields
 * no message.
 */
#include "ai-updater/contract/pipe_messages.hpp"

#include <array>
#include <utility>
#include <vector>

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

namespace {

// Indexed by the variant's position, so the order must follow Command's alternatives: Cancel is at
// index 4 and gets "cancel". Reading and writing both depend on this table.
constexpr std::array<std::string_view, std::variant_size_v<Command>> tags{"probe",  "stage",  "status",
                                                                          "reconcile_network", "cancel", "apply"};

}  // namespace

std::string_view command_tag(const Command& command) { return tags[command.index()]; }

std::optional<std::string> write_updater_request(const Request& request) { return serialize_record(request); }

std::expected<Request, json::DecodeFault> parse_ipc_request(std::string_view bytes) {
  return json::read_json<Request>(bytes);
}

std::optional<std::string> write_updater_reply(const Reply& reply) { return serialize_record(reply); }

std::expected<Reply, json::DecodeFault> parse_updater_reply(std::string_view bytes) {
  return json::read_json<Reply>(bytes);
}

}  // namespace tavrin::updater

namespace tavrin::json {

namespace {

using updater::Command;

template <class V>
constexpr bool has_fields = boost::mp11::mp_size<detail::Members<V>>::value > 0;

// The fields gathered beside the tag (an object's members, or the elements
// after the tag in the positional form), decoded as the variant's own record.
template <std::size_t I>
bool read_variant(Cursor& c, Command& out, const std::vector<std::pair<std::string, Value>>& fields, bool positional) {
  using Variant = std::variant_alternative_t<I, Command>;
  // Extra keys are dropped in the object form only: {"command":"status","x":1} is read, while
  // ["status",1] is refused.
  if constexpr (std::is_same_v<Variant, updater::Status>) {
    if (positional && !fields.empty()) return c.fail_data("invalid length, expected the tag alone");
    out = updater::Status{};
    return true;
  } else if constexpr (!has_fields<Variant>) {
    if (!fields.empty()) return c.fail_data("invalid length or unknown field, there are no fields");
    out = Variant{};
    return true;
  } else {
    Value record;
    if (positional) {
      Array array;
      for (const auto& field : fields) array.push_back(field.second);
      record = std::move(array);
    } else {
      Object object;
      for (const auto& [key, value] : fields) {
        // The fields arrive as a list, which still holds repeated keys. The object built here
        // could not show them, so they must be caught before insertion.
        if (object.contains(key)) return c.fail_data(fmt::format("duplicate field `{}`", key));
        object.emplace(key, value);
      }
      record = std::move(object);
    }
    // Goes back through text so that the record decoder applies its own rules on missing, unknown
    // and defaulted fields. Of a fault, only the message is passed on to the cursor.
    auto variant = read_json<Variant>(write_compact(record));
    if (!variant) return c.fail_data(variant.error().message);
    out = std::move(*variant);
    return true;
  }
}

// The object form: "command" anywhere among the keys, exactly once.
bool read_tagged_object(Cursor& c, std::optional<std::string>& tag, std::vector<std::pair<std::string, Value>>& fields) {
  if (!c.begin_object()) return false;
  std::string key;
  for (bool first = true;; first = false) {
    // Negative means a failure, 0 the end of the object, anything else a member whose key is now
    // in `key`.
    const int r = c.next_member(key, first);
    if (r < 0) return false;
    if (r == 0) break;
    c.push_key(key);
    if (key == "command") {
      if (tag) return c.fail_data("duplicate field `command`");
      std::string word;
      if (!c.read_string(word)) return false;
      tag = std::move(word);
    } else {
      // The tag may come after the fields, so their types are not known yet and they are kept as
      // plain values.
      Value value;
      if (!c.read_value(value)) return false;
      fields.emplace_back(std::move(key), std::move(value));
    }
    c.pop();
  }
  if (!tag) return c.fail_data("missing field `command`");
  return true;
}

// The positional form: the tag, then the variant's fields in order.
bool read_tagged_array(Cursor& c, std::optional<std::string>& tag, std::vector<std::pair<std::string, Value>>& fields) {
  if (!c.begin_array()) return false;
  for (std::size_t i = 0;; ++i) {
    const int r = c.next_element(i == 0);
    if (r < 0) return false;
    if (r == 0) break;
    c.push_index(i);
    if (i == 0) {
      std::string word;
      if (!c.read_string(word)) return false;
      tag = std::move(word);
    } else {
      Value value;
      if (!c.read_value(value)) return false;
      // The key stays empty because read_variant uses only the values of positional fields, in
      // their order.
      fields.emplace_back(std::string(), std::move(value));
    }
    c.pop();
  }
  // Reached only for an empty array, since a first element either sets the tag or fails.
  if (!tag) return c.fail_data("invalid length 0, expected a command");
  return true;
}

}  // namespace

bool Codec<Command>::read(Cursor& c, Command& out) {
  const char first = c.peek();
  if (first != '{' && first != '[') return c.fail_type("a command");
  const bool positional = first == '[';
  std::optional<std::string> tag;
  std::vector<std::pair<std::string, Value>> fields;
  if (!(positional ? read_tagged_array(c, tag, fields) : read_tagged_object(c, tag, fields))) return false;
  bool known = false;
  bool ok = false;
  // The loop over the alternatives cannot be left early, so `known` turns the remaining rounds
  // into no-ops. For "stage", index 0 does not match, index 1 decodes, and 2 to 5 return at once.
  // The default-built Command serves only to look up the tag.
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Command>>>([&](auto I) {
    if (known || updater::command_tag(Command(std::in_place_index<I>)) != *tag) return;
    known = true;
    c.push_word(*tag);
    ok = read_variant<I>(c, out, fields, positional);
    if (ok) c.pop();
  });
  // Kept apart from `ok`: when the tag was known but its fields failed, the cursor already holds
  // the fault.
  if (!known) return c.fail_data(fmt::format("unknown variant `{}`", *tag));
  return ok;
}

Value Codec<Command>::write(const Command& command) {
  Object object;
  object.emplace("command", boost::json::string(updater::command_tag(command)));
  std::visit(
      [&](const auto& variant) {
        using Variant = std::remove_cvref_t<decltype(variant)>;
        // Leaves only the lambda; the object then holds the tag alone.
        if constexpr (!has_fields<Variant>) return;
        const Value fields = to_value(variant);
        // emplace keeps an existing key, so a variant field named "command" would be lost to the
        // tag. Apply with id "a" becomes {"command":"apply","id":"a"}.
        for (const auto& member : fields.get_object()) object.emplace(member.key(), member.value());
      },
      command);
  return Value(std::move(object));
}

}  // namespace tavrin::json
