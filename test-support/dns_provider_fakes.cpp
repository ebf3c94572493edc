/*
 * Turns HTTP requests into changes of a DnsProviderRecords and into JSON answers in each
 * provider's shape. Both responders hold the records by reference, so these must outlive them, and
 * lock the mutex before touching records or the id counter. A POST stores the parsed body under a
 * fresh id, which a later GET or DELETE cuts out of the target. Every path returns a resource, if
 * only a 404, so the service's fixed resources are never asked.
 */
#include "test-support/dns_provider_fakes.hpp"

namespace tavrin::test_support {

namespace {

Resource json_answer(unsigned status, const json::Value& value) { return Resource{status, json::write_compact(value), {}}; }

// A body that is no object, a missing member and a member that is no string all give "", so
// callers need no checks of their own.
std::string text_member(const json::Value& body, const char* name) {
  const json::Value* member = body.is_object() ? body.as_object().if_contains(name) : nullptr;
  return member && member->is_string() ? std::string(member->as_string()) : "";
}

// An OVH target is the TXT value in double quotes.
std::string unquoted(std::string target) {
  // The size check keeps a lone quote as it is, since there front and back are the same character.
  if (target.size() >= 2 && target.front() == '"' && target.back() == '"') return target.substr(1, target.size() - 2);
  return target;
}

}  // namespace

Responder cloudflare_api(DnsProviderRecords& provider, const std::string& zone_id) {
  const std::string prefix = "/client/v4/zones/" + zone_id + "/dns_records";
  return [&provider, prefix](const LoggedRequest& request) -> std::optional<Resource> {
    if (!request.target.starts_with(prefix)) return Resource{404, "", {}};
    std::lock_guard lock(provider.mutex);
    if (request.method == "POST") {
      auto body = json::parse_value(request.body);
      if (!body) return Resource{400, R"({"success":false})", {}};
      const std::string id = "cf" + std::to_string(provider.next_id++);
      provider.records[id] = *body;
      if (provider.dns) provider.dns->set_txt(text_member(*body, "name"), text_member(*body, "content"));
      // The id is only "cf" and digits, so it can be pasted in without escaping: the first answer
      // carries "cf7".
      return json_answer(200, json::parse_value(R"({"success":true,"result":{"id":")" + id + R"("}})").value());
    }
    // The extra 1 skips the slash before the id. The min keeps substr from throwing when the
    // target ends at the prefix; the id is then empty and gets the 404 below.
    const std::string id = request.target.substr(std::min(request.target.size(), prefix.size() + 1));
    auto found = provider.records.find(id);
    if (found == provider.records.end()) return Resource{404, R"({"success":false})", {}};
    json::Object answer;
    answer.emplace("success", true);
    // Copied before the erase below, so a DELETE can still answer with the record it removed.
    answer.emplace("result", found->second);
    if (request.method == "DELETE") {
      if (provider.dns) provider.dns->clear_txt(text_member(found->second, "name"));
      provider.records.erase(found);
    }
    return json_answer(200, answer);
  };
}

Responder ovh_api(DnsProviderRecords& provider, const std::string& zone, const std::string& time_reply) {
  const std::string prefix = "/1.0/domain/zone/" + zone + "/";
  return [&provider, prefix, zone, time_reply](const LoggedRequest& request) -> std::optional<Resource> {
    if (request.target == "/1.0/auth/time") return Resource{200, time_reply, {}};
    if (request.target == prefix + "refresh") return Resource{200, "null", {}};
    if (!request.target.starts_with(prefix + "record")) return Resource{404, "", {}};
    std::lock_guard lock(provider.mutex);
    auto txt_name = [&](const json::Value& record) { return text_member(record, "subDomain") + "." + zone; };
    if (request.method == "POST") {
      auto body = json::parse_value(request.body);
      if (!body) return Resource{400, "{}", {}};
      const int id = provider.next_id++;
      provider.records[std::to_string(id)] = *body;
      if (provider.dns) provider.dns->set_txt(txt_name(*body), unquoted(text_member(*body, "target")));
      return Resource{200, R"({"id":)" + std::to_string(id) + "}", {}};
    }
    // 7 is the length of "record/", so a target ending in "record/12" looks up "12".
    auto found = provider.records.find(request.target.substr(std::min(request.target.size(), prefix.size() + 7)));
    if (found == provider.records.end()) return Resource{404, "", {}};
    // A copy, because the erase destroys the stored record.
    const json::Value record = found->second;
    if (request.method == "DELETE") {
      if (provider.dns) provider.dns->clear_txt(txt_name(record));
      provider.records.erase(found);
    }
    return json_answer(200, request.method == "DELETE" ? json::Value(nullptr) : record);
  };
}

}  // namespace tavrin::test_support
