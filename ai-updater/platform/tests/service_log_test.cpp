#include "ai-updater/platform/service_log.hpp"

#include <gtest/gtest.h>

#include "ai-updater/platform/tests/updater_test_support.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;

namespace {

// One entry for each line, filed under the updater's unit: a worker, which
// runs in a scope of its own, writes them there. Where standard error is not
// the journal's stream (a package's script reads it), the lines reach it whole.
TEST(ServiceLog, EachLineIsAnEntryOfTheUpdatersUnit) {
  struct Case {
    std::string label;
    bool named;
    bool in_journal;
  };
  const std::string lines = "The update to 1.0.6 is rolled back to 1.0.5 (UPDATE_HEALTH_TIMEOUT).\n"
                            "Unpacking tavrin-ai-server (1.0.5) over (1.0.6) ...\n"
                            "Setting up tavrin-ai-server (1.0.5) ...\n";
  for (const Case& c : std::vector<Case>{{"the journal's stream", true, true},
                                         {"a stream the journal does not name", false, false}}) {
    SCOPED_TRACE(c.label);
    const JournalWorld world = run_in_journal_world(c.named, [&] {
      log_line("The update to 1.0.6 is rolled back to 1.0.5 (UPDATE_HEALTH_TIMEOUT).");
      log_text("Unpacking tavrin-ai-server (1.0.5) over (1.0.6) ...\nSetting up tavrin-ai-server (1.0.5) ...\n");
    });
    ASSERT_TRUE(world.made);
    if (!c.in_journal) {
      EXPECT_TRUE(world.entries.empty());
      EXPECT_EQ(world.error_output, lines);
      continue;
    }
    EXPECT_EQ(world.error_output, "");
    ASSERT_EQ(world.entries.size(), 3u);
    std::size_t at = 0;
    for (const std::string& entry : world.entries) {
      const std::string line = lines.substr(at, lines.find('\n', at) - at);
      at = lines.find('\n', at) + 1;
      EXPECT_EQ(entry, "MESSAGE=" + line +
                           "\nSYSLOG_IDENTIFIER=tavrin-ai-updater\nPRIORITY=6\n"
                           "OBJECT_SYSTEMD_UNIT=TavrinAIServerUpdater.service\n");
    }
  }
}

}  // namespace
