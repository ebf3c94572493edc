// jobs.json as a start reads it, whatever was done to it: the records that
// read, written out again, read back whole to the same records; and with
// any one byte of that text changed, either the file no longer reads whole
// or every record read is one that was written, unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/jobs/job_records.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<KeptJobRecord> records;
  (void)read_job_list(text, records);
  const std::string written = jobs_file_text(records);
  std::vector<KeptJobRecord> again;
  if (!read_job_list(written, again).whole || again != records) fail("written jobs.json does not read back", written);
  if (written.size() <= 2) return 0;
  const std::size_t at = std::hash<std::string_view>{}(text) % written.size();
  std::string changed = written;
  changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) + 1 + (size > 0 ? data[0] % 255 : 0));
  std::vector<KeptJobRecord> read;
  if (!read_job_list(changed, read).whole) return 0;
  std::size_t next = 0;
  for (const KeptJobRecord& record : read) {
    while (next < records.size() && records[next] != record) ++next;
    if (next == records.size()) fail("a changed byte changed a record unnoticed", changed);
    ++next;
  }
  return 0;
}
