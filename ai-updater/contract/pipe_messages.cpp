#include "ai-updater/contract/pipe_messages.hpp"

#include <array>
#include <utility>
#include <vector>

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

namespace {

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

// The fields gathered beside the tag, decoded as the variant's own record.
template <std::size_t I>
bool read_variant(Cursor& c, Command& out, const std::vector<std::pair<std::string, Value>>& fields) {
  using Variant = std::variant_alternative_t<I, Command>;
  if constexpr (std::is_same_v<Variant, updater::Status>) {
    out = updater::Status{};
    return true;
  } else if constexpr (!has_fields<Variant>) {
    if (!fields.empty()) return c.fail_data(fmt::format("unknown field `{}`, there are none", fields.front().first));
    out = Variant{};
    return true;
  } else {
    Object object;
    for (const auto& [key, value] : fields) {
      if (object.contains(key)) return c.fail_data(fmt::format("duplicate field `{}`", key));
      object.emplace(key, value);
    }
    auto variant = read_json<Variant>(write_compact(Value(std::move(object))));
    if (!variant) return c.fail_data(variant.error().message);
    out = std::move(*variant);
    return true;
  }
}

}  // namespace

bool Codec<Command>::read(Cursor& c, Command& out) {
  if (c.peek() != '{') return c.fail_type("a command");
  if (!c.begin_object()) return false;
  std::optional<std::string> tag;
  std::vector<std::pair<std::string, Value>> fields;
  std::string key;
  for (bool first = true;; first = false) {
    const int r = c.next_member(key, first);
    if (r < 0) return false;
    if (r == 0) break;
    if (key == "command") {
      if (tag) return c.fail_data("duplicate field `command`");
      c.push_key(key);
      std::string word;
      if (!c.read_string(word)) return false;
      c.pop();
      tag = std::move(word);
      continue;
    }
    c.push_key(key);
    Value value;
    if (!c.read_value(value)) return false;
    c.pop();
    fields.emplace_back(std::move(key), std::move(value));
  }
  if (!tag) return c.fail_data("missing field `command`");
  bool known = false;
  bool ok = false;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Command>>>([&](auto I) {
    if (known || updater::command_tag(Command(std::in_place_index<I>)) != *tag) return;
    known = true;
    c.push_word(*tag);
    ok = read_variant<I>(c, out, fields);
    if (ok) c.pop();
  });
  if (!known) return c.fail_data(fmt::format("unknown variant `{}`", *tag));
  return ok;
}

Value Codec<Command>::write(const Command& command) {
  Object object;
  object.emplace("command", boost::json::string(updater::command_tag(command)));
  std::visit(
      [&](const auto& variant) {
        using Variant = std::remove_cvref_t<decltype(variant)>;
        if constexpr (!has_fields<Variant>) return;
        const Value fields = to_value(variant);
        for (const auto& member : fields.get_object()) object.emplace(member.key(), member.value());
      },
      command);
  return Value(std::move(object));
}

}  // namespace tavrin::json
