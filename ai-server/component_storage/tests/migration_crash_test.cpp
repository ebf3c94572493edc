// A move, and the recovery of a cut move, killed after every durable step;
// the server then starts on what is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai-core/tokens.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/tests/storage_fixture.hpp"
#include "ai-server/startup/storage.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::read_file;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// Outcome of one child program. A negative status is a signal number, so it cannot be mistaken for
// an exit status, which lies between 0 and 255. The default of -1 is also what a caller gets when
// no pipe could be made.
struct Exit {
  int status = -1;  // exit status, or -signal
  std::string out;
};

// Runs args[0] with its standard output caught in a pipe, and returns once the child has ended.
// execv searches no PATH, so args[0] must be the program's full or relative path. If the exec
// fails, the child leaves through _exit with 127, which keeps it from running the rest of the test
// program a second time. Standard error is not redirected and shows up with the test's own.
Exit run_program(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // argv only borrows the strings of args, which stay in place until execv replaces the process
    // image. The closing null pointer is how execv finds the end of the list.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now; if it were still open, read would never see the
  // end of the output. Reading to the end before waitpid matters too, since a child that fills the
  // pipe would block and never exit.
  Exit exit;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) exit.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives -9, and one that returned 0 gives 0.
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  return exit;
}

// On Linux /dev/shm is normally a memory file system of its own, so a rename from the temporary
// folder cannot reach it and the files have to be copied. Where it is not writable, an ordinary
// temporary folder is used, and the move may then stay on one volume. The process id and random
// part keep parallel runs apart. The tests remove the folder themselves at their end.
fs::path other_volume_base() {
  if (::access("/dev/shm", W_OK) == 0) {
    const fs::path folder = fs::path("/dev/shm") / ("tavrin-crash-" + std::to_string(::getpid()) + "-" +
                                                    random_token().substr(0, 8));
    fs::create_directories(folder);
    return folder;
  }
  return temp_folder("crash-target");
}

// One copy of the world: a data directory with a model and an engine, a
// cache file of the model, foreign files, and a new root on another volume.
struct World {
  fs::path data;
  fs::path new_root;
  std::vector<Offer> offers;
  fs::path cache;

  World(const fs::path& base, const fs::path& target, const std::string& name) {
    data = base / name / "data";
    new_root = target / name / "new";
    for (const char* folder : {"models", "engines", "downloads"}) fs::create_directories(data / folder);
    offers = {make_offer("m1", "model", model_files), make_offer("e1", "engine", engine_files)};
    // The cache stands for a finished download: 4096 bytes, the download_bytes of make_offer, with
    // a matching digest. The digest must be set before install_component, which writes the offer
    // into offer.json, and before the cache path, which contains it.
    const std::string package(4096, 'p');
    offers[0].sha256 = sha256_hex(package);
    install_component(data, offers[0], model_files);
    install_component(data, offers[1], engine_files);
    cache = data / "downloads" / ("m1-" + offers[0].sha256 + ".part");
    write_file(cache, package);
    write_file(data / "downloads" / "foreign.txt", "keep me");
    fs::create_directories(new_root);
    write_file(new_root / "notes.txt", "keep me too");
  }

  // Collects files and folders left under either root whose name starts with ".tavrin-". Both
  // roots must exist, because the iterator throws on a missing one.
  std::vector<std::string> traces() const {
    std::vector<std::string> found;
    for (const fs::path& root : {data, new_root})
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".tavrin-")) found.push_back(entry.path().string());
    return found;
  }

  // Besides the digests, the number of files is compared, so a stray leftover fails as well as a
  // missing file. The model has two files and its offer.json, which makes three.
  void expect_whole(const fs::path& root) const {
    for (const auto& [offer, files] : {std::pair{offers[0], model_files}, std::pair{offers[1], engine_files}}) {
      const fs::path folder = root / component_location_key(offer);
      std::size_t count = 0;
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
      EXPECT_EQ(count, files.size() + 1) << folder;
      for (const auto& [path, content] : files)
        EXPECT_EQ(sha256_hex(read_file(folder / path)), sha256_hex(content)) << folder / path;
      auto stored = json::read_json<Offer>(read_file(folder / "offer.json"));
      EXPECT_TRUE(stored && stored->id == offer.id) << folder;
    }
  }

  // Settled: one root holds every component whole, the other none.
  void expect_settled(const std::string& context) const {
    SCOPED_TRACE(context);
    EXPECT_FALSE(fs::exists(data / journal_file_name));
    // The layout file decides which side is expected: once it exists the new root must hold
    // everything, and without it the data directory must. Both outcomes are valid after a cut, but
    // a mixture is not.
    const bool switched = fs::exists(data / layout_file_name);
    std::error_code error;
    const fs::path canonical_new = fs::canonical(new_root, error);
    if (switched) {
      auto layout = read_layout(read_file(data / layout_file_name));
      ASSERT_TRUE(layout);
      EXPECT_EQ(layout->root, canonical_new.string());
      expect_whole(new_root);
      EXPECT_FALSE(fs::exists(data / "models/m1"));
      EXPECT_FALSE(fs::exists(data / "engines/e1"));
      // The cache file shares the fate of its component: it is gone after a switch and still there
      // when the move was taken back.
      EXPECT_FALSE(fs::exists(cache));
    } else {
      expect_whole(data);
      EXPECT_FALSE(fs::exists(new_root / "models/m1"));
      EXPECT_FALSE(fs::exists(new_root / "engines/e1"));
      EXPECT_TRUE(fs::exists(cache));
    }
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // leftover paths.
    EXPECT_EQ(traces(), std::vector<std::string>{});
    EXPECT_EQ(read_file(data / "downloads" / "foreign.txt"), "keep me");
    EXPECT_EQ(read_file(new_root / "notes.txt"), "keep me too");
  }
};

// kill_at counts durable steps from 1. When it lies beyond the last step, the program runs to its
// end and exits with 0, which is how both tests know that they have covered the whole move.
Exit migrate(const World& world, int kill_at) {
  return run_program({TAVRIN_STORAGE_CRASH, "migrate", world.data.string(), world.new_root.string(),
                      std::to_string(kill_at)});
}

Exit recover(const World& world, int kill_at) {
  return run_program({TAVRIN_STORAGE_CRASH, "recover", world.data.string(), std::to_string(kill_at)});
}

// The start-up as the server runs it; stderr names a failed recovery.
void start_server_on(const World& world) {
  tavrin::testing::ServerProcess server(
      {"--data-dir", world.data.string(), "--port", std::to_string(tavrin::testing::free_port())});
  auto ready = server.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(ready && ready->starts_with("SERVER_READY")) << server.stderr_text();
  // The server has to be gone before the caller inspects the data directory, and its standard
  // error is searched after the wait so that late messages count too.
  server.signal(SIGTERM);
  server.wait(std::chrono::seconds(60));
  EXPECT_EQ(server.stderr_text().find("COMPONENT_MIGRATION_RECOVERY_REQUIRED"), std::string::npos)
      << server.stderr_text();
}

// Each cut restarts a program: under the sanitizers every third one, since
// the Release run takes them all.
#if TAVRIN_SANITIZED
constexpr int cut_stride = 3;
#else
constexpr int cut_stride = 1;
#endif

// Tries the cut points in rising order, each on a fresh World because the previous one has already
// been moved or restored. The loop ends at the first point the move outlives; the limit of 500
// stops a move that never finishes.
TEST(MigrationCrash, EveryCutMoveSettlesAtTheNextStart) {
  const fs::path base = temp_folder("crash");
  const fs::path target = other_volume_base();
  for (int point = 1;; point += cut_stride) {
    ASSERT_LT(point, 500) << "the move never ends";
    World world(base, target, "move-" + std::to_string(point));
    const Exit cut = migrate(world, point);
    if (cut.status == 0) {
      EXPECT_TRUE(cut.out.starts_with("DONE ")) << cut.out;
      world.expect_settled("a move that ran to its end");
      // expect_settled accepts either side, so the layout file is checked separately to prove that
      // a complete move did switch.
      EXPECT_TRUE(fs::exists(world.data / layout_file_name));
      // Guards against a hollow pass: if the kill never fired, point 1 would already exit with 0
      // and no cut would have been tested.
      EXPECT_GT(point, 20) << "a move of two components has more steps than that";
      break;
    }
    ASSERT_EQ(cut.status, -SIGKILL) << "point " << point << ": " << cut.out;
    start_server_on(world);
    world.expect_settled("killed after step " + std::to_string(point));
  }
  fs::remove_all(target);
}

// Here no server is started: the recover program alone must bring the data directory to a settled
// state, however often it is interrupted itself.
TEST(MigrationCrash, EveryCutRecoveryIsFinishedByTheNext) {
  const fs::path base = temp_folder("crash-recovery");
  const fs::path target = other_volume_base();
  for (int point = 1;; point += cut_stride) {
    ASSERT_LT(point, 500) << "the move never ends";
    World world(base, target, "recovery-" + std::to_string(point));
    const Exit cut = migrate(world, point);
    if (cut.status == 0) break;
    ASSERT_EQ(cut.status, -SIGKILL) << cut.out;
    // Each recovery is killed after its first step, until one has none left.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 500) << "the recovery never ends";
      // The kill comes after step 1 every time, so the loop can end only if each run builds on the
      // step that the previous one made durable. A recovery that started over would hit the limit
      // of 500.
      const Exit again = recover(world, 1);
      if (again.status == 0) break;
      ASSERT_EQ(again.status, -SIGKILL) << "point " << point << ", attempt " << attempt << ": " << again.out;
    }
    world.expect_settled("move killed after step " + std::to_string(point) + ", its recoveries after each step");
  }
  fs::remove_all(target);
}

}  // namespace
}  // namespace tavrin::server
