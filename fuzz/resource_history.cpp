// `resource-history.json` as the loader takes it, then the same bytes as a
// hardware snapshot recorded into what was loaded: the minutes must stay in
// order and within their bounds, and the document must be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/engine/resource_history.hpp"
#include "ai-core/json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rh = tavrin::resource_history;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t now = 200000;
  rh::ResourceHistoryState history;
  if (auto stored = rh::read_stored(text)) {
    auto loaded = rh::history_from_stored(std::move(*stored), now);
    if (loaded) history = std::move(*loaded);
  }
  if (auto snapshot = tavrin::json::parse_value(text)) {
    rh::record_sample(history, *snapshot);
    rh::roll_minute(history, now + 120);
  }
  for (std::size_t i = 0; i < history.minutes.size(); ++i) {
    if (!rh::minute_is_valid(history.minutes[i])) std::abort();
    if (i > 0 && history.minutes[i].at <= history.minutes[i - 1].at) std::abort();
  }
  if (history.current && !rh::minute_is_valid(*history.current)) std::abort();
  (void)tavrin::json::to_compact(rh::resource_history_document(history, now + 120));
  (void)rh::stored_file_text(rh::stored_copy(history));
  return 0;
}
