/*
 * Pins the exact text of the two journal phases, applying and completed, and what is read back
 * from an earlier journal: its profiles, its program and its authorization. The readers take any
 * JSON value, so a malformed journal yields nothing instead of an error.
 */
#include <gtest/gtest.h>

#include "ai-core/network/firewall_journal.hpp"

namespace {

using namespace tavrin;

json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

TEST(FirewallJournal, BothShapesGolden) {
  JournalEntry entry{{32180, true, std::nullopt, true}, {"Private"}, "/opt/tavrin/tavrin-ai-server", 1750000000, true};
  // With no earlier program, previous_program is written as null, not left out.
  EXPECT_EQ(applying_journal_text(entry, std::nullopt),
            R"({"phase":"applying","target":{"http_port":32180,"http_required":true,"https_port":null,"network":true},)"
            R"("profiles":["Private"],"program":"/opt/tavrin/tavrin-ai-server","previous_program":null,)"
            R"("at":1750000000,"authorized":true})");
  // The completed text has the result in place of previous_program and ends with the observed
  // profiles and the deadline. `at` stays the entry's own 1750000000, while pending_until is the
  // last argument, 1750000300.
  EXPECT_EQ(completed_journal_text(entry, parsed(R"({"applied":true,"ports":[32180]})"),
                                   parsed(R"({"manager":"linux","profiles":[],"zones":null})"), 1750000300),
            R"({"phase":"completed","target":{"http_port":32180,"http_required":true,"https_port":null,"network":true},)"
            R"("profiles":["Private"],"program":"/opt/tavrin/tavrin-ai-server","result":{"applied":true,"ports":[32180]},)"
            R"("at":1750000000,"authorized":true,"observed_profiles":{"manager":"linux","profiles":[],"zones":null},)"
            R"("pending_until":1750000300})");
}

TEST(FirewallJournal, PreviousJournalReadings) {
  using P = std::vector<std::string>;
  struct ProfileCase {
    const char* journal;
    std::optional<P> profiles;
  };
  // The 7 is dropped and the names around it are kept. Repeats stay and count, so four names are
  // refused although only three differ, and an unknown name or an empty list gives no profiles.
  const ProfileCase profile_cases[] = {
      {R"({"profiles":["Public",7,"Private"]})", P{"Public", "Private"}},
      {R"({"profiles":["Public","Public"]})", P{"Public", "Public"}},
      {R"({"profiles":["Domain","Private","Public","Public"]})", std::nullopt},
      {R"({"profiles":["Home"]})", std::nullopt},
      {R"({"profiles":[]})", std::nullopt},
      {R"({"profiles":"Public"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : profile_cases) EXPECT_EQ(journal_profiles(parsed(c.journal)), c.profiles) << c.journal;

  struct ProgramCase {
    const char* journal;
    std::optional<std::string> program;
  };
  // A completed journal yields its program. One still applying, or with no phase, yields
  // previous_program, and a null or a number yields nothing.
  const ProgramCase program_cases[] = {
      {R"({"phase":"completed","program":"/a","previous_program":"/b"})", "/a"},
      {R"({"phase":"applying","program":"/a","previous_program":"/b"})", "/b"},
      {R"({"phase":"applying","program":"/a","previous_program":null})", std::nullopt},
      {R"({"phase":"completed","program":5})", std::nullopt},
      {R"({"program":"/a","previous_program":"/b"})", "/b"},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : program_cases) EXPECT_EQ(journal_previous_program(parsed(c.journal)), c.program) << c.journal;

  EXPECT_TRUE(journal_authorized(parsed(R"({"authorized":true})")));
  // Only the JSON boolean true authorizes; the text "true" and a missing member do not.
  EXPECT_FALSE(journal_authorized(parsed(R"({"authorized":"true"})")));
  EXPECT_FALSE(journal_authorized(parsed(R"({})")));
}

}  // namespace
