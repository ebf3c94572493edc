// The updater's record readers and the generic reader of the server's files:
// a document either fails cleanly or reads into a record that writes out and
// reads back to the same text; the views of the server's files never fail
// on what they are given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-updater/contract/backup_manifests.hpp"
#include "ai-updater/contract/bundle.hpp"
#include "ai-updater/contract/json_rules.hpp"
#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/server_documents.hpp"
#include "ai-updater/contract/transaction.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::updater;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
void check_record(std::string_view text) {
  auto record = decode_record<T>(text);
  if (!record) return;
  const auto written = serialize_record(*record);
  if (!written) return;  // a text that is not UTF-8 cannot be written
  auto again = decode_record<T>(*written);
  if (!again) fail("written record does not read back", *written);
  if (serialize_record(*again) != written) fail("record changed on reading back", *written);
}

void check_server_documents(std::string_view text) {
  auto value = parse_generic_value(text);
  if (!value) return;
  (void)signed_release_from_value(*value);
  (void)health_answer_matches(*value, "1.0.5");
  const json::Value object = value->is_object() ? *value : json::Value(json::Object{});
  (void)health_probe_target(*value, object);
  (void)health_probe_target(object, *value);
  (void)derive_firewall_target(*value, object);
  (void)derive_firewall_target(object, *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_record<Transaction>(text);
  check_record<Release>(text);
  check_record<SignedRelease>(text);
  check_record<Bundle>(text);
  check_record<SnapshotManifest>(text);
  check_record<ChatBackupManifest>(text);
  check_record<std::optional<std::string>>(text);
  check_server_documents(text);
  return 0;
}
