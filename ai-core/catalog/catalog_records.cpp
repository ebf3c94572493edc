/*
 * Converts catalog records to and from JSON through the generic record functions, and names the
 * processor architecture, which is chosen at compile time.
 */
#include "ai-core/catalog/catalog_records.hpp"

namespace tavrin {

std::string_view own_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
  // `__riscv` is also defined for 32-bit targets, so the register width has to be tested too.
  return "riscv64";
#else
#error "unknown processor architecture"
#endif
}

std::expected<Offer, json::DecodeFault> deserialize_offer(std::string_view text) { return json::read_json<Offer>(text); }

json::Value offer_to_json_value(const Offer& offer) { return json::to_value(offer); }

std::expected<Offer, json::DecodeFault> offer_from_json_value(const json::Value& value) {
  return json::from_value<Offer>(value);
}

json::Value catalog_to_json_value(const Catalog& catalog) { return json::to_value(catalog); }

std::string offer_file_text(const Offer& offer) { return json::to_pretty(offer); }

}  // namespace tavrin
