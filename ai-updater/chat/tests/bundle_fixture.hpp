/*
 * Builds program files and their manifest from the same texts, so that the two agree until a test
 * alters one. write_bundle writes each program, hashes the text it wrote and passes the digests to
 * bundle_json_of.
 */
#pragma once
// An installation folder's bundle for tests: the three program files with
// contents of one version and bundle.json naming them with their digests.
#include <filesystem>
#include <fstream>
#include <string>

#include "ai-core/tokens.hpp"

namespace tavrin::updater::testing {

inline std::string bundle_component_text(const std::string& name, const std::string& version) {
  return name + " " + version + "\n";
}

// Digests are taken as given, and nothing is escaped: arguments must hold no quotes or
// backslashes.
inline std::string bundle_json_of(const std::string& version, const std::string& server_digest,
                                  const std::string& chat_digest, const std::string& updater_digest) {
  auto component = [&](const std::string& name, const std::string& digest) {
    return R"({"name":")" + name + R"(","version":")" + version + R"(","filename":")" + name +
           R"(","sha256":")" + digest + R"("})";
  };
  return R"({"schema_version":1,"version":")" + version + R"(","history_schema":1,"components":[)" +
         component("tavrin-ai-server", server_digest) + "," + component("tavrin-ai-chat", chat_digest) + "," +
         component("tavrin-ai-updater", updater_digest) + "]}";
}

// Overwrites files of an earlier version, so a second call acts as an upgrade. Other files in the
// folder stay.
inline void write_bundle(const std::filesystem::path& folder, const std::string& version) {
  std::filesystem::create_directories(folder);
  std::string digests[3];
  // The order must match the digest parameters of bundle_json_of, which are filled by index.
  const char* names[3] = {"tavrin-ai-server", "tavrin-ai-chat", "tavrin-ai-updater"};
  for (int i = 0; i < 3; ++i) {
    const std::string text = bundle_component_text(names[i], version);
    std::ofstream(folder / names[i], std::ios::binary | std::ios::trunc) << text;
    digests[i] = sha256_hex(text);
  }
  std::ofstream(folder / "bundle.json", std::ios::binary | std::ios::trunc)
      << bundle_json_of(version, digests[0], digests[1], digests[2]);
}

}  // namespace tavrin::updater::testing
