// Linked into a test program whose cases look at every process on the
// machine (the updater's search for running chat programs, the holders of
// its locks): the program runs in a PID namespace of its own, with its own
// /proc in a mount namespace of its own, so that a chat program of another
// account, another checkout's tests or a container is not among what its
// cases see. Its PID 1 reaps what the cases leave behind and ends them all
// when the program ends; the first process waits for it and returns its
// status. Where the namespaces cannot be made (not root), the cases run here.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for `pid`, retrying through interruptions; its exit status.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_status(status);
}

}  // namespace

// -1 in the process that runs the cases; else the status to exit with.
extern "C" int tavrin_test_enter_process_world() {
  if (::getenv("TAVRIN_TEST_PROCESS_WORLD") != nullptr) return -1;
  ::setenv("TAVRIN_TEST_PROCESS_WORLD", "1", 1);
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "no process world of its own (%s): the cases see every process\n", std::strerror(errno));
    return -1;
  }
  const pid_t init = ::fork();
  if (init < 0) return 1;
  // This process ends without its exit handlers: the namespace is gone with
  // its PID 1, and a leak check at exit would need a child there.
  if (init > 0) ::_exit(wait_for(init));
  // PID 1 of the new namespace; it goes when the first process goes.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "no /proc of its own: %s\n", std::strerror(errno));
    ::_exit(1);
  }
  const pid_t cases = ::fork();
  if (cases < 0) ::_exit(1);
  if (cases == 0) return -1;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == cases) ::_exit(exit_status(status));
    if (ended < 0 && errno != EINTR) ::_exit(1);
  }
}
