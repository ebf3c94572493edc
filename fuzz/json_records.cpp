// The strict JSON reader and the record codec over the state files and
// request bodies: a document either fails cleanly or reads into a value that
// writes out and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/engine/telemetry_records.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_rules.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/operations.hpp"

namespace {

using namespace tavrin;

// The view need not end in a zero byte, so its length goes along as the precision; printing still
// stops at a zero byte inside it.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Text that is refused ends the check; only what was accepted has to survive writing.
void check_strict(std::string_view text) {
  auto value = json::parse_strict_json(text, 1 << 20);
  if (!value) return;
  // The compact form is the yardstick, since the input may differ from it in spacing alone.
  const std::string compact = json::write_compact(*value);
  for (const std::string& written : {compact, json::write_pretty(*value)}) {
    // The figure is twice that of the first read because indentation can make the pretty text
    // longer than the input.
    auto again = json::parse_strict_json(written, 1 << 21);
    if (!again) fail("written document does not read back", written);
    if (json::write_compact(*again) != compact) fail("document changed on reading back", written);
  }
}

// Records are compared through their written text, so T needs no equality operator. The first
// writing is the reference, not the input, which may be spaced differently.
template <class T>
void check_record(std::string_view text) {
  auto record = json::read_json<T>(text);
  // A refusal is a valid result, but its diagnostic is still built so that this code runs on
  // arbitrary input too.
  if (!record) {
    (void)record.error().diagnostic();
    return;
  }
  const std::string written = json::to_compact(*record);
  auto again = json::read_json<T>(written);
  if (!again) fail("written record does not read back", written);
  if (json::to_compact(*again) != written) fail("record changed on reading back", written);
  (void)json::to_pretty(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every reader below gets the same bytes and keeps nothing for the next, so one input may be
  // refused by some and round-trip through others.
  check_strict(text);
  (void)json::parse_value(text);
  check_record<Settings>(text);
  check_record<Profile>(text);
  check_record<Profiles>(text);
  check_record<Security>(text);
  check_record<TlsState>(text);
  check_record<TlsChange>(text);
  check_record<Layout>(text);
  check_record<Catalog>(text);
  // The list itself is the document here, so the top level is an array.
  check_record<std::vector<Metadata>>(text);
  check_record<resource_history::Stored>(text);
  check_record<server::OperationRegistry>(text);
  check_record<security::Password>(text);
  check_record<calibration::Request>(text);
  // The HTTPS rules over whatever configuration a change body carries.
  if (auto change = json::read_json<TlsChange>(text); change && change->config)
    (void)validate_tls_config(*change->config, 32180);
  (void)is_valid_domain_name(text);
  // Reached only when no check failed, as fail() never returns.
  return 0;
}
