#include <gtest/gtest.h>

#include "ai-core/updates/release_entry.hpp"

using namespace tavrin;

namespace {

// The fields of a release manifest, as the updater's record holds them.
struct Manifest {
  std::uint32_t schema_version = 1;
  std::string product = "AI-Server";
  std::string version;
  std::string channel;
  std::string target;
  std::string package_format = "deb";
  std::uint64_t size = 0;
};

}  // namespace

TEST(ReleaseEntry, NotesCopiedFromTheDocument) {
  const Manifest release{1, "AI-Server", "1.0.5", "stable", "linux-x86_64-deb", "deb", 73400320};
  struct Case {
    std::string name;
    std::string document;
    std::string notes;
  };
  const std::vector<Case> cases{
      {"object_notes", R"({"version":"1.0.5","notes":{"fr":"Corrections","en":["Fixes",{"b":1,"a":2}]}})",
       R"({"fr":"Corrections","en":["Fixes",{"b":1,"a":2}]})"},
      {"text_notes", R"({"notes":"Fixes"})", R"("Fixes")"},
      {"no_notes", R"({"version":"1.0.5"})", "null"},
      {"notes_null", R"({"notes":null})", "null"},
      {"notes_key_by_case", R"({"Notes":"x"})", "null"},
      {"document_not_an_object", R"(["notes"])", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = json::parse_value(c.document);
    ASSERT_TRUE(document);
    EXPECT_EQ(json::write_compact(release_entry_value(release, *document, "development")),
              R"({"id":"1.0.5","version":"1.0.5","notes":)" + c.notes +
                  R"(,"size":73400320,"target":"linux-x86_64-deb","channel":"development"})");
  }
}
