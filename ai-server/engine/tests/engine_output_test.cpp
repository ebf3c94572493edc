/*
 * Checks two consumers of an engine's output pipe: engine_log_reader, which hands lines to a
 * callback, and read_output_capped, which returns the first bytes as one string. FilledPipe feeds
 * them from a separate thread, because output larger than the pipe's buffer would block a writer
 * on the test's own thread. The tests move read_end into the call under test, and the destructor
 * joins the writer if the test has not.
 */
#include "ai-server/engine/engine_output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

using tavrin::testing::run_sync;

// A pipe whose write end a thread fills with `bytes` and then closes, as a
// child writes its output and exits.
struct FilledPipe {
  explicit FilledPipe(std::string bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    read_end = platform::UniqueFd(ends[0]);
    writer = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FilledPipe() {
    if (writer.joinable()) writer.join();
  }
  platform::UniqueFd read_end;
  std::thread writer;
};

TEST(EngineLogReader, HandsOnEveryLineAndThePendingOne) {
  const std::string long_line(100'000, 'a');
  FilledPipe pipe(long_line + "\nload_tensors: offloaded 33/33 layers\r\nno final break");
  std::vector<std::string> lines;
  run_sync(engine_log_reader(std::move(pipe.read_end), [&](std::string_view line) { lines.emplace_back(line); }));
  // Of the 100,000 letters the reader keeps 65,536 and drops the rest up to the break; the
  // carriage return goes with the newline. The empty line marks the end of the stream and comes
  // before the unfinished last line.
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(65'536, 'a'), "load_tensors: offloaded 33/33 layers", "",
                                             "no final break"}));
}

TEST(EngineLogReader, StreamThatCannotBeReadStillEndsWithTheEmptyLine) {
  std::vector<std::string> lines;
  run_sync(engine_log_reader(platform::UniqueFd(), [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_EQ(lines, std::vector<std::string>{""});
}

// The writer of 2 MiB finishes: what is past the cap is read and dropped.
TEST(ReadOutputCapped, KeepsTheFirstBytesAndDrainsTheRest) {
  // The numbered lines make neighbouring blocks differ, so a lost or repeated block shows in the
  // comparison with the prefix.
  std::string flood;
  for (std::size_t i = 0; flood.size() < 2 * 1'048'576; ++i) flood += std::to_string(i) + "\n";
  FilledPipe pipe(flood);
  const std::string kept = run_sync(read_output_capped(std::move(pipe.read_end)));
  pipe.writer.join();
  EXPECT_EQ(kept, flood.substr(0, 1'048'576));

  FilledPipe small("0123456789abcdef");
  EXPECT_EQ(run_sync(read_output_capped(std::move(small.read_end), 10)), "0123456789");
  FilledPipe whole("short");
  EXPECT_EQ(run_sync(read_output_capped(std::move(whole.read_end))), "short");
  EXPECT_EQ(run_sync(read_output_capped(platform::UniqueFd())), "");
}

}  // namespace
}  // namespace tavrin::server
