#pragma once
// What a process, or a job of them, does as the kernel tells it, read without
// waiting on it: the CPU time its threads have used, and what each thread is
// doing now. A process that computes shows one or the other, however long it goes
// without a word; one stuck in a wait of the kernel or its own shows neither.
// Beside them, what it has read in from storage: bytes that reached the
// storage layer and major page faults, which is how a model mapped into
// memory shows its pages being read in, even from a file system that counts
// no bytes (a FUSE mount, a network one). A thread that waits on such a read
// ('D', no CPU) thus shows it moving as each read comes back.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// One line of /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat. The CPU time
// and the major faults count, for a process, the whole of its threads, the
// ended ones included, and its children that it has reaped (cutime, cstime,
// cmajflt), which the kernel moves there as it reaps them. The name field is
// the process's own choice and may hold spaces and parentheses: it ends at
// the last ')'. Nothing for a text of another form.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;                 // its process group
  std::uint64_t major_faults = 0;  // majflt + cmajflt
  std::uint64_t cpu_ticks = 0;     // utime + stime + cutime + cstime, in clock ticks
  std::uint64_t start_ticks = 0;   // when it started, in clock ticks after boot
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// What /proc/<pid>/io tells of bytes read: those that came from storage
// (read_bytes; the reaped children's included). Not its rchar, which counts
// every read call, of sockets and pipes too: an engine reading the server's
// own polls would show it moving. Nor what it writes (write_bytes, wchar):
// an engine writes what it logs, of those polls too, so a wedged one with a
// log file would look at work for ever. Nothing for a text without it.
struct ProcessIo {
  std::uint64_t read_bytes = 0;
};
std::optional<ProcessIo> parse_process_io(std::string_view text);

// How a job's descendants are found: each thread's `children` file, where
// the kernel has them (CONFIG_PROC_CHILDREN), else a scan of every process
// for those whose parent chain leads to the leader or that are of its
// process group (which the launcher gives every job).
enum class DescendantSearch { children, scan };
// The search this kernel allows: `children` where the files are there.
DescendantSearch kernel_descendant_search();
std::string_view search_word(DescendantSearch search);

struct ProcessActivity {
  // Sums over the job's processes, each counted from when it was first seen:
  // they never fall (see JobMeter).
  std::chrono::milliseconds cpu_time{0};
  std::uint64_t major_faults = 0;
  std::uint64_t read_bytes = 0;
  // What its threads do now.
  unsigned threads = 0;
  unsigned running = 0;          // on a CPU or waiting for one ('R')
  unsigned uninterruptible = 0;  // in a wait that no signal ends ('D')
  unsigned stopped = 0;          // stopped by a signal ('T')
  unsigned traced = 0;           // held by a tracer, a debugger ('t')
  DescendantSearch search = DescendantSearch::children;
};

// The readings of one job, one after another: the leader and its
// descendants, whose work counts as the job's (an engine started by a wrapper
// that does not exec it, or one in a PID namespace of its own, computes in a
// descendant while the leader waits). Its sums never fall: what a descendant
// did stays counted after it ends; what it did up to the last reading before
// its end counts once more when its parent reaps it and takes its figures
// (shown as progress, never as less). Nothing once the leader is gone (or a
// zombie).
class JobMeter {
 public:
  explicit JobMeter(pid_t leader, DescendantSearch search = kernel_descendant_search());
  std::optional<ProcessActivity> read();
  pid_t leader() const { return leader_; }

 private:
  struct Figures {
    std::uint64_t cpu_ticks = 0;
    std::uint64_t major_faults = 0;
    std::uint64_t read_bytes = 0;
  };
  struct Seen {
    std::uint64_t start_ticks = 0;
    Figures figures;
  };
  pid_t leader_;
  DescendantSearch search_;
  Figures total_;
  std::map<pid_t, Seen> seen_;
};

// One reading of the job `leader` leads, for what its threads do now.
std::optional<ProcessActivity> read_job_activity(pid_t leader);

// Whether the process computed between two readings `window` apart: it used
// at least `share` of one CPU meanwhile (answering a request now and then
// takes far less), or a thread of it ran at both readings (a thread that
// wants a CPU a loaded machine does not give it).
bool computed_between(const ProcessActivity& before, const ProcessActivity& now, std::chrono::milliseconds window,
                      double share);

// Whether it read from storage between two readings: bytes, or a page read in.
bool read_between(const ProcessActivity& before, const ProcessActivity& now);

}  // namespace tavrin::platform
