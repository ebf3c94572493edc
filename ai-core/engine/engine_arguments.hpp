#pragma once
// The engine's command line, and how large a context a request gets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The smallest multiple of 512 (at least 512) that holds `required`, cut to
// `maximum`; CONTEXT_EXCEEDED (400) when `required` is above `maximum`.
Result<std::uint32_t> fit_context_window(std::uint64_t required, std::uint32_t maximum);

// What is added to a request that names its output limit, for a count of
// its prompt a little off; and the limit of one that names none.
inline constexpr std::uint64_t context_margin = 128;
inline constexpr std::uint64_t default_output_tokens = 1024;

// The room a request's answer gets in `context` tokens beside a prompt of
// `prompt`: the limit it named (`named`) when prompt, limit and margin fit;
// what the context leaves after the prompt, up to the default, when it named
// none, as the engine itself would end the answer at the context. Else
// CONTEXT_EXCEEDED (400): the named room does not fit, or the prompt leaves
// not one token.
Result<std::uint64_t> output_room(std::uint64_t prompt, std::optional<std::uint64_t> named, std::uint64_t context);

// The tokens an automatic context is sized for: prompt, output (the
// default when none is named) and margin, CONTEXT_EXCEEDED when that sum
// overflows. A request that names no limit asks at most `maximum`, so that
// its prompt alone decides whether it fits.
Result<std::uint64_t> tokens_to_fit(std::uint64_t prompt, std::optional<std::uint64_t> named, std::uint32_t maximum);

// A copy of the target that keeps the running engine's context when that
// engine serves the same configuration and its context is large enough, and
// that asks for `requested` otherwise. The slot's status document and
// identity key as the caller read them under their locks.
InferenceTarget target_for_context(const InferenceTarget& target, const json::Value& engine_status,
                                   std::string_view running_identity_key, std::uint32_t requested);

// `count` plus the message's "image_url" content parts.
std::uint64_t count_image_parts(std::uint64_t count, const json::Value& message);

struct EngineCommandInput {
  std::string weights;       // absolute path text
  std::string alias;         // the model offer's id
  std::uint16_t port = 0;
  std::string api_key_file;  // absolute path text
  Profile profile;
  // The CPUs this process may run on: the threads of a profile that names none.
  std::uint32_t usable_cpus = 1;
  std::string gpu_layers;                    // gpu_layers_argument's text
  std::optional<std::string> projector;      // absolute path text
  std::optional<std::string> chat_template;  // absolute path text
};

// The engine's threads: the profile's, or with 0 there, the CPUs this process
// may run on (at least 1). Left to itself the engine takes every core of the
// machine, however few of them it may use.
std::uint32_t engine_threads(const Profile& profile, std::uint32_t usable_cpus);

// The arguments after the executable. The key travels in a file: a command
// line is readable by every local user. The engine reports its work on
// /metrics and its slots on /slots, which tell a busy engine from a wedged one.
std::vector<std::string> engine_command_arguments(const EngineCommandInput& input);

}  // namespace tavrin
