#include "ai-core/updates/release_entry.hpp"

namespace tavrin {

json::Value release_notes(const json::Value& document) {
  const auto* object = document.if_object();
  if (!object) return nullptr;
  const auto* notes = object->if_contains("notes");
  return notes ? *notes : json::Value(nullptr);
}

}  // namespace tavrin
