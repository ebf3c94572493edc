// The event stream of a streamed answer, fed in pieces cut where the input's
// first byte says: the text handed out never passes the cap, and a stream
// read whole or in pieces ends the same way (with the same deltas when clean).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-chat/transport/responses_stream.hpp"

namespace {

struct Outcome {
  std::string text;
  std::string failure;
  bool finished = false;
};

Outcome read_stream(std::string_view input, std::size_t piece) {
  tavrin::chat::ResponsesStreamReader reader;
  Outcome outcome;
  while (!input.empty()) {
    const auto part = input.substr(0, piece);
    input.remove_prefix(part.size());
    auto deltas = reader.feed(part);
    if (!deltas) {
      outcome.failure = deltas.error().code;
      return outcome;
    }
    for (const auto& delta : *deltas) outcome.text += delta;
  }
  auto final_response = reader.finish();
  outcome.finished = final_response.has_value();
  if (final_response) (void)tavrin::chat::parse_response_output(*final_response);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read_stream(input, input.size() + 1);
  const Outcome cut = read_stream(input, piece);
  if (whole.text.size() > tavrin::chat::max_streamed_text_bytes) std::abort();
  // A failure drops the deltas of the piece it came in, so only clean reads compare their text.
  const bool text_differs = whole.failure.empty() && whole.text != cut.text;
  if (text_differs || whole.failure != cut.failure || whole.finished != cut.finished) {
    std::fprintf(stderr, "pieces of %zu read differently\n", piece);
    std::abort();
  }
  return 0;
}
