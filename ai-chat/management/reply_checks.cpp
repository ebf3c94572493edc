/*
 * Decides whether a server's reply has the members and types expected for a read action.
 * check_management_reply asks reply_fits, which picks the rule by action name. The rules work from
 * the outside in, from the object to its members and then to list entries, and a single misfit
 * refuses the whole reply.
 */
#include "ai-chat/management/reply_checks.hpp"

#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/transport/server_discovery.hpp"

namespace tavrin::chat {

namespace {

// A missing member reads as null, which neither rule used here accepts, so the listed names are
// all required.
bool all_of_members(const json::Value& object, std::initializer_list<std::string_view> names,
                    bool (*rule)(const json::Value&)) {
  for (const auto name : names)
    if (!rule(json_member(object, name))) return false;
  return true;
}

bool is_text(const json::Value& value) { return value.is_string(); }

// The version may be missing or null, but a number is refused.
bool health_fits(const json::Value& reply) {
  const json::Value& version = json_member(reply, "version");
  return version.is_null() || version.is_string();
}

// Covers the members that save_server_settings compares or sets.
bool settings_fit(const json::Value& reply) {
  return all_of_members(reply, {"revision", "idle_timeout_seconds"}, is_non_negative_integer) &&
         json_member(reply, "diagnostic_logs").is_bool();
}

// The values must sit inside a "profile" object; the same members at the top of the reply do not
// count.
bool profile_fits(const json::Value& reply) {
  const json::Value& profile = json_member(reply, "profile");
  return profile.is_object() &&
         all_of_members(profile, {"revision", "context", "threads", "batch", "gpu_layers"}, is_non_negative_integer) &&
         all_of_members(profile, {"backend", "engine"}, is_text);
}

// An empty device list passes, and so do 256 devices; 257 refuse the entry.
bool backend_entry_fits(const json::Value& entry) {
  if (!entry.is_object() || !all_of_members(entry, {"backend", "availability"}, is_text)) return false;
  const json::Value& devices = json_member(entry, "devices");
  if (!devices.is_array() || devices.as_array().size() > max_backend_devices) return false;
  for (const auto& device : devices.as_array())
    if (!device.is_string()) return false;
  return true;
}

// The count is tested before the entries, which bounds the loop: 16 entries are looked at, 17 are
// not.
bool backends_fit(const json::Value& reply) {
  const json::Value& backends = json_member(reply, "backends");
  if (!backends.is_array() || backends.as_array().size() > max_listed_backends) return false;
  for (const auto& entry : backends.as_array())
    if (!backend_entry_fits(entry)) return false;
  return true;
}

// The object test comes first because as_object needs it. A license may be missing, null, text, a
// number or a boolean, just not a nested value.
bool offer_entry_fits(const json::Value& entry) {
  if (!entry.is_object() || !all_of_members(entry, {"id", "name", "kind", "version"}, is_text)) return false;
  const json::Value* license = entry.as_object().if_contains("license");
  return !license || (!license->is_object() && !license->is_array());
}

bool offer_entries_fit(const json::Value& offers) {
  if (!offers.is_array() || offers.as_array().size() > max_offer_entries) return false;
  for (const auto& entry : offers.as_array())
    if (!offer_entry_fits(entry)) return false;
  return true;
}

bool catalog_fits(const json::Value& reply) {
  const json::Value& catalog = json_member(reply, "catalog");
  return catalog.is_object() && offer_entries_fit(json_member(catalog, "offers"));
}

// Installed components follow the same entry rule and limit as catalog offers, but their list is
// the top-level "data".
bool installed_fits(const json::Value& reply) { return offer_entries_fit(json_member(reply, "data")); }

bool reply_fits(std::string_view action, const json::Value& reply) {
  if (!reply.is_object()) return false;
  if (action == "health") return health_fits(reply);
  if (action == "settings") return settings_fit(reply);
  if (action == "profile") return profile_fits(reply);
  if (action == "backends") return backends_fit(reply);
  if (action == "catalog" || action == "refresh_catalog") return catalog_fits(reply);
  if (action == "installed") return installed_fits(reply);
  // Reached by "status", "hardware" and "component_storage", which only have to be objects. A new
  // read action also ends here until it gets a rule.
  return true;
}

}  // namespace

ChatResult<json::Value> check_management_reply(std::string_view action, json::Value reply) {
  if (!reply_fits(action, reply)) return chat_failure("SERVER_INCOMPATIBLE");
  return reply;
}

}  // namespace tavrin::chat
