// Starts a program stopped at its first instruction, for tests: its exec done
// under ptrace and nothing of it run. Prints "stopped <pid>" once it is, then
// keeps it so until this program ends, when the program ends too.
//   stopped_start <program> [arguments...]
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const pid_t child = ::fork();
  if (child < 0) return 71;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 70;
  // The program goes with this one, whatever ends it.
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_EXITKILL)) != 0) return 70;
  std::printf("stopped %d\n", static_cast<int>(child));
  std::fflush(stdout);
  for (;;) ::pause();
}
