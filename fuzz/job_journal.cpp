// The journal beside jobs.json, as a start reads it, torn, damaged or not:
// whatever it applied, written out again as lines, reads back whole to the
// same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JobJournalReplay replay({});
  (void)replay.apply(text);
  const std::vector<Metadata> records = std::move(replay).take();
  std::string lines;
  for (const Metadata& record : records) append_job_entry(lines, record);
  JobJournalReplay again({});
  if (again.apply(lines) != JournalEnd::whole) {
    std::fprintf(stderr, "written journal does not read back: %s\n", lines.c_str());
    std::abort();
  }
  if (jobs_file_text(std::move(again).take()) != jobs_file_text(records)) {
    std::fprintf(stderr, "journal changed on reading back: %s\n", lines.c_str());
    std::abort();
  }
  return 0;
}
