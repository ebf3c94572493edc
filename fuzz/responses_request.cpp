// A Responses body (and an input-token body) as a client sends it, read
// strictly and translated against a state with one installed model. No input
// may crash the translation, and an accepted one must come out as a chat
// request whose echo stands last, whose tool calls all pair and whose tools
// each say whether they are strict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/inference/responses_request.hpp"
#include "ai-server/startup/state.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

[[noreturn]] void fail(const char* what, const json::Value& request) {
  std::fprintf(stderr, "%s: %s\n", what, json::write_compact(request).c_str());
  std::abort();
}

const AppState& fuzz_state() {
  static const AppState state = [] {
    AppState built;
    built.shared = std::make_shared<Locked<SharedData>>();
    built.paths = std::make_shared<DataPaths>();
    built.paths->data_dir = "/nonexistent/tavrin-fuzz";
    built.clock = [] { return std::uint64_t{1'700'000'000}; };
    Offer engine;
    engine.id = "standin";
    engine.kind = "engine";
    engine.version = "1.0.0";
    engine.platform = "linux";
    engine.backend = "cpu";
    engine.executable = "runtime/llama-server";
    Offer model;
    model.id = "m1";
    model.kind = "model";
    model.version = "1.0.0";
    model.weights = "model.gguf";
    model.compatible_engines = {"standin"};
    model.context = 8192;
    built.shared->value.installed = {engine, model};
    return built;
  }();
  return state;
}

void check_accepted(const json::Value& request, const json::Value& chat) {
  const json::Object* object = chat.if_object();
  if (!object || object->empty()) fail("not an object", request);
  if ((object->end() - 1)->key() != "_tavrin_responses") fail("the echo is not last", request);
  if (object->begin()->key() != "model" || !object->begin()->value().is_string()) fail("no model first", request);
  const json::Value* messages = object->if_contains("messages");
  if (!messages || !messages->is_array() || messages->get_array().empty()) fail("no messages", request);
  const json::Array& list = messages->get_array();
  if (!check_tool_call_sequence(std::span<const json::Value>(list.data(), list.size())))
    fail("unpaired tool calls accepted", request);
  // Strict or not, every tool says which, to the engine and in the echo.
  if (const json::Value* tools = object->if_contains("tools"))
    for (const json::Value& tool : tools->as_array()) {
      const json::Value* strict = json::member(json::member_or_null(tool, "function"), "strict");
      if (!strict || !strict->is_bool()) fail("a tool without a settled strict", request);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = json::parse_strict_json(text, 1 << 20);
  if (!request) return 0;
  const Auth client{.subject = "key:k1", .scopes = {"inference"}, .authenticated = true};
  if (auto chat = translate_responses_request(fuzz_state(), client, *request)) check_accepted(*request, *chat);
  if (auto chat = translate_input_tokens_request(fuzz_state(), client, *request)) check_accepted(*request, *chat);
  return 0;
}
