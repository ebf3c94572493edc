#include "ai-server/tls/tests/tls_management.hpp"

#include <thread>

namespace tavrin::testing {

namespace {

void add_body(std::vector<std::string>& args, const std::string& method, const std::string& body) {
  args.insert(args.end(), {"-X", method});
  if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
}

}  // namespace

std::string error_of(const CurlResult& result) {
  auto value = json::parse_value(result.body);
  if (!value || !value->is_object() || !value->as_object().contains("error")) return "";
  return std::string(value->as_object().at("error").as_object().at("code").as_string());
}

CurlResult TlsManagement::plain(const std::string& method, const std::string& path, const std::string& body,
                                const std::vector<std::string>& headers) const {
  std::vector<std::string> args;
  add_body(args, method, body);
  for (const auto& header : headers) args.insert(args.end(), {"-H", header});
  args.push_back("http://127.0.0.1:" + std::to_string(http_port) + path);
  return run_curl(args);
}

CurlResult TlsManagement::secure(const std::string& version, const std::string& path,
                                 const std::vector<std::string>& extra) const {
  std::vector<std::string> args{version, "--cacert", ca_file.string(), "--resolve",
                                domain + ":" + std::to_string(https_port) + ":127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("https://" + domain + ":" + std::to_string(https_port) + path);
  return run_curl(args);
}

CurlResult TlsManagement::manage(const std::string& method, const std::string& path, const std::string& body) const {
  auto answer = plain(method, path, body);
  if (answer.status != 426) return answer;
  std::vector<std::string> extra;
  add_body(extra, method, body);
  return secure("--http1.1", path, extra);
}

json::Object TlsManagement::await_operation(const std::string& id) const {
  constexpr auto pause = std::chrono::milliseconds(50);
  for (auto waited = std::chrono::milliseconds(0); waited < operation_deadline; waited += pause) {
    auto value = json::parse_value(manage("GET", "/api/v1/operations").body);
    if (value && value->is_object())
      if (const json::Value* list = value->as_object().if_contains("data"); list && list->is_array())
        for (const auto& entry : list->as_array())
          if (entry.as_object().at("id").as_string() == id && entry.as_object().at("status").as_string() != "running")
            return entry.as_object();
    std::this_thread::sleep_for(pause);
  }
  return {};
}

std::string TlsManagement::change(const std::string& body, json::Value* result) const {
  auto answer = manage("PUT", "/api/v1/tls", body);
  if (answer.status != 202) return "HTTP " + std::to_string(answer.status) + " " + error_of(answer);
  const std::string id(json::parse_value(answer.body)->as_object().at("id").as_string());
  auto operation = await_operation(id);
  if (operation.empty()) return "NO OPERATION";
  if (operation.at("status").as_string() == "completed") {
    if (result) *result = operation.at("result");
    return "";
  }
  return std::string(operation.at("error").as_string());
}

}  // namespace tavrin::testing
