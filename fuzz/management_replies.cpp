// A server's reply to an administration action, and a stored operations
// journal: the first byte picks the action, the rest is the text. A reply
// that passes its check comes back unchanged; a journal that reads is written
// back in the ten-member form and reads again to the same entries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-chat/management/operation_journal.hpp"
#include "ai-chat/management/reply_checks.hpp"
#include "ai-core/json/record.hpp"

namespace {

using namespace tavrin;

constexpr std::array<std::string_view, 10> actions{"health",   "status",    "hardware", "settings",        "installed",
                                                   "catalog",  "profile",   "backends", "refresh_catalog", "preview"};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same_entries(const chat::OperationJournal& a, const chat::OperationJournal& b) {
  return json::to_compact(a) == json::to_compact(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view action = actions[data[0] % actions.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto reply = json::parse_value(text)) {
    auto checked = chat::check_management_reply(action, *reply);
    if (checked && *checked != *reply) fail("a checked reply changed");
    if (checked && !reply->is_object()) fail("a reply that is no object passed");
    if (!checked && checked.error().code != "SERVER_INCOMPATIBLE") fail("an unexpected code");
  }

  if (auto journal = json::read_json<chat::OperationJournal>(text)) {
    const std::string written = chat::write_operation_journal(*journal);
    auto again = json::read_json<chat::OperationJournal>(written);
    if (!again) fail("a written journal does not read");
    if (!same_entries(*journal, *again)) fail("a journal changed through writing");
    if (chat::write_operation_journal(*again) != written) fail("the journal text is not stable");
  }
  return 0;
}
