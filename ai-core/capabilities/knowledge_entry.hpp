#pragma once
// The capability knowledge the server holds for one installed model: the
// cache record as fetched and the verified root document with its state.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

struct CapabilityCache {
  json::Value descriptor;  // the revision descriptor as received
  std::string root;        // the root document's bytes, standard base64
  // Lower-case hex SHA-256 of each referenced document to its bytes, standard base64.
  std::map<std::string, std::string, std::less<>> references;
  std::optional<std::string> etag;
};

struct KnowledgeEntry {
  std::optional<std::uint64_t> observed_at;
  CapabilityCache cache;
  std::optional<std::string> refresh_error;
  json::Value root;
  json::Value availability;
  std::string freshness = "unknown";
};

// By the installed model offer's `id`.
using KnowledgeMap = std::map<std::string, KnowledgeEntry, std::less<>>;

}  // namespace tavrin::capabilities
