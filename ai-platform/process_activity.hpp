#pragma once
// What a process, or a job of them, does as the kernel tells it, read without
// waiting on it: the CPU time its threads have used, and what each thread is
// doing now. A process that computes shows one or the other, however long it goes
// without a word; one stuck in a wait of the kernel or its own shows neither.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// One line of /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat: the state
// letter, and the CPU time in clock ticks (user and system, for a process
// the whole of its threads, the ended ones included). The name field is the
// process's own choice and may hold spaces and parentheses: it ends at the
// last ')'. Nothing for a text of another form.
struct ProcessStat {
  char state = '?';
  std::uint64_t cpu_ticks = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

struct ProcessActivity {
  std::chrono::milliseconds cpu_time{0};
  unsigned threads = 0;
  unsigned running = 0;          // on a CPU or waiting for one ('R')
  unsigned uninterruptible = 0;  // in a wait that no signal ends ('D')
  unsigned stopped = 0;          // stopped by a signal ('T')
  unsigned traced = 0;           // held by a tracer, a debugger ('t')
};

// The activity now of the job that `leader` leads: the leader and its
// descendants, whose work counts as the job's (an engine started by a
// wrapper that does not exec it, or one in a PID namespace of its own,
// computes in a descendant while the leader waits). One whose parent ended
// before it is no longer seen. Nothing once the leader is gone (or a zombie).
std::optional<ProcessActivity> read_job_activity(pid_t leader);

// Whether the process computed between two readings `window` apart: it used
// at least `share` of one CPU meanwhile (answering a request now and then
// takes far less), or a thread of it ran at both readings (a thread that
// wants a CPU a loaded machine does not give it).
bool computed_between(const ProcessActivity& before, const ProcessActivity& now, std::chrono::milliseconds window,
                      double share);

}  // namespace tavrin::platform
