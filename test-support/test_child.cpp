// tavrin-test-child COMMAND [ARGS...]
//   env                  prints its environment, one entry a line
//   cwd                  prints its working directory
//   fds                  prints each open descriptor and what it refers to
//   flood                writes to standard output until killed
//   copy FILE            shrinks its standard-output pipe to one page, then
//                        writes FILE to it (a reader must drain it as it goes)
//   launch PROGRAM ARGS  starts PROGRAM through the launcher from a thread that
//                        then ends, prints the child's pid and waits forever
//   launch-without-cgroups PROGRAM ARGS
//                        the same where no cgroup2 mount can be seen (a mount
//                        namespace of its own); prints "unavailable" and
//                        exits when it cannot hide them
//   emit COUNT [CODE]    writes COUNT bytes of "x" and exits with CODE (0)
//   bad-utf8             writes bytes that are not UTF-8
//   echo-stdin           copies its standard input to its standard output
//   sleep                waits forever
//   cgroup-child FILE    makes two nested cgroups below its own, writes "made"
//                        to FILE and waits forever (FILE says "none" where it
//                        cannot make them)
//   cpu-quota CPUS       in a mount namespace of its own, mounts the version 1
//                        hierarchy of the cpu controller at a folder of its own
//                        and unmounts /sys/fs/cgroup, runs in a new cgroup below its
//                        own with a quota of CPUS and on at most three CPUs,
//                        prints the CPUs it may use and those of its affinity,
//                        then leaves and removes that cgroup; prints
//                        "unavailable" without such a hierarchy
//   page FILE            maps FILE and reads a byte of each page in turn, over
//                        and over, as an engine reads its mapped weights
//   family FILE [session]
//                        starts a grandchild that waits forever (in a session
//                        of its own when asked), writes its pid to FILE and
//                        waits forever
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/process_launcher.hpp"

extern char** environ;

namespace {

int print_environment() {
  for (char** entry = environ; *entry != nullptr; ++entry) std::cout << *entry << '\n';
  return 0;
}

int print_working_directory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return 1;
  std::cout << buffer << '\n';
  return 0;
}

int print_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  std::vector<std::string> lines;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    lines.push_back(name + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?")));
  }
  ::closedir(dir);
  for (const auto& line : lines) std::cout << line << '\n';
  return 0;
}

int flood() {
  const std::string chunk(65536, 'x');
  for (;;) {
    if (::write(1, chunk.data(), chunk.size()) < 0) return 1;
  }
}

int copy_through_small_pipe(const char* file) {
  if (::fcntl(1, F_SETPIPE_SZ, 4096) < 0) return 2;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int launch_and_wait(int argc, char** argv) {
  const std::string program = argv[0];
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  tavrin::platform::JobChild child;
  bool started = false;
  std::thread([&] {
    auto launched = tavrin::platform::spawn_in_job(program, arguments, true);
    if (launched) {
      child = std::move(*launched);
      started = true;
    }
  }).join();
  if (!started) return 1;
  // Long enough for a death signal tied to the ended thread to have struck.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::cout << child.pid() << std::endl;
  for (;;) ::pause();
}

int launch_without_cgroups(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/sys/fs/cgroup", "tmpfs", 0, nullptr) != 0) {
    std::cout << "unavailable" << std::endl;
    return 2;
  }
  return launch_and_wait(argc, argv);
}

int start_family(const std::string& file, bool own_session) {
  const pid_t grandchild = ::fork();
  if (grandchild < 0) return 1;
  if (grandchild == 0) {
    if (own_session && ::setsid() < 0) ::_exit(1);
    for (;;) ::pause();
  }
  // Written whole or not at all: the test reads it as soon as it appears.
  const std::string temporary = file + ".tmp";
  std::ofstream(temporary) << grandchild;
  if (std::rename(temporary.c_str(), file.c_str()) != 0) return 1;
  for (;;) ::pause();
}

// Written whole or not at all: the test reads it as soon as it appears.
void write_whole(const std::string& file, const std::string& text) {
  const std::string temporary = file + ".tmp";
  std::ofstream(temporary) << text;
  std::rename(temporary.c_str(), file.c_str());
}

// Empty cgroups left below a job's own, as a program that made some leaves them.
int make_child_cgroups(const std::string& file) {
  std::ifstream membership("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(membership, line);)
    if (line.starts_with("0::")) own = line.substr(3);
  bool made = false;
  for (const std::string mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    const std::string left = mount + own + "/left";
    if (own.empty() || ::access((mount + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
    made = ::mkdir(left.c_str(), 0755) == 0 && ::mkdir((left + "/deeper").c_str(), 0755) == 0;
    break;
  }
  write_whole(file, made ? "made" : "none");
  for (;;) ::pause();
}

bool write_text(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

int run_under_cpu_quota(unsigned cpus) {
  char mount_point[] = "/tmp/tavrin-cpu-v1-XXXXXX";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkdtemp(mount_point) == nullptr) {
    std::cout << "unavailable" << std::endl;
    return 2;
  }
  const std::string root = mount_point;
  // A v1 hierarchy mounts again only with the controllers it holds.
  if (::mount("cgroup", mount_point, "cgroup", 0, "cpu,cpuacct") != 0 &&
      ::mount("cgroup", mount_point, "cgroup", 0, "cpu") != 0) {
    ::rmdir(mount_point);
    std::cout << "unavailable" << std::endl;
    return 2;
  }
  ::umount2("/sys/fs/cgroup", MNT_DETACH);
  std::ifstream membership("/proc/self/cgroup");
  std::string own;
  for (std::string line; std::getline(membership, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos) own = line.substr(second + 1);
  }
  if (own == "/") own.clear();
  const std::string home = root + own;
  const std::string cgroup = home + "/tavrin-quota-" + std::to_string(::getpid());
  const std::string self = std::to_string(::getpid());
  if (::mkdir(cgroup.c_str(), 0755) != 0) return 1;
  const bool joined = write_text(cgroup + "/cpu.cfs_period_us", "100000") &&
                      write_text(cgroup + "/cpu.cfs_quota_us", std::to_string(cpus * 100000)) &&
                      write_text(cgroup + "/cgroup.procs", self);
  cpu_set_t allowed;
  cpu_set_t three;
  CPU_ZERO(&three);
  int taken = 0;
  if (joined && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &three), ++taken;
  const bool placed = taken > 0 && ::sched_setaffinity(0, sizeof three, &three) == 0;
  if (placed) std::cout << tavrin::platform::usable_cpu_count() << ' ' << taken << std::endl;
  write_text(home + "/cgroup.procs", self);
  ::rmdir(cgroup.c_str());
  ::umount(mount_point);
  ::rmdir(mount_point);
  return placed ? 0 : 1;
}

}  // namespace

int emit(std::size_t count, int code) {
  const std::string chunk(count, 'x');
  for (std::size_t done = 0; done < chunk.size();) {
    const ssize_t n = ::write(1, chunk.data() + done, chunk.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return code;
}

int page_through(const char* file) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size == 0) return 1;
  const auto size = static_cast<std::size_t>(info.st_size);
  const auto* pages = static_cast<const volatile char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  if (pages == MAP_FAILED) return 1;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (;;) {
    for (std::size_t at = 0; at < size; at += page) static_cast<void>(pages[at]);
    // A pass over cached pages costs little; the next one a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int echo_stdin() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) return 1;
    if (n == 0) return 0;
    if (::write(1, buffer, static_cast<std::size_t>(n)) != n) return 1;
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "env") return print_environment();
  if (command == "cwd") return print_working_directory();
  if (command == "fds") return print_descriptors();
  if (command == "flood") return flood();
  if (command == "emit" && (argc == 3 || argc == 4))
    return emit(std::stoul(argv[2]), argc == 4 ? std::stoi(argv[3]) : 0);
  if (command == "bad-utf8") return emit(0, 0) + (::write(1, "\xff\xfe", 2) == 2 ? 0 : 1);
  if (command == "echo-stdin") return echo_stdin();
  if (command == "sleep") {
    for (;;) ::pause();
  }
  if (command == "copy" && argc == 3) return copy_through_small_pipe(argv[2]);
  if (command == "launch" && argc >= 3) return launch_and_wait(argc - 2, argv + 2);
  if (command == "launch-without-cgroups" && argc >= 3) return launch_without_cgroups(argc - 2, argv + 2);
  if (command == "cgroup-child" && argc == 3) return make_child_cgroups(argv[2]);
  if (command == "cpu-quota" && argc == 3) return run_under_cpu_quota(static_cast<unsigned>(std::stoul(argv[2])));
  if (command == "page" && argc == 3) return page_through(argv[2]);
  if (command == "family" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "session")))
    return start_family(argv[2], argc == 4);
  return 64;
}
