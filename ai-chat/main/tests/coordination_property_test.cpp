// The coordination as both sides live it, over random sequences of chat
// programs starting, refusing and ending, other programs locking any of the
// files in any way a reader can, and updates beginning and ending: a chat
// program starts exactly when no update holds the installation, every chat
// program sees a request exactly while one does, no other program's lock
// keeps an update from beginning, and the updater sees the chat programs'
// own state (refused, running, closed) and nothing of the others'.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "ai-chat/main/update_coordination.hpp"
#include "ai-platform/coordination_locks.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

constexpr std::string_view lock_files[] = {platform::chat_entry_lock_name, platform::chat_running_lock_name,
                                           platform::chat_refused_lock_name};

// A child of this process, with nothing of it open but the two pipes given
// (as 3 and 4); ended with the value.
class CoordinatedChild {
 public:
  template <class Body>
  explicit CoordinatedChild(Body body) {
    int to[2];
    int from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(to[0], 3) != 3 || ::dup2(from[1], 4) != 4) ::_exit(126);
      ::close_range(5, ~0U, 0);
      ::_exit(body());
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~CoordinatedChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(to_);
    ::close(from_);
  }
  // One byte each way; 0 when the child has gone.
  char ask(char command) const {
    char answer = 0;
    if (command != 0 && ::write(to_, &command, 1) != 1) return 0;
    return ::read(from_, &answer, 1) == 1 ? answer : 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

char answer_parent(char c) { return ::write(4, &c, 1) == 1 ? c : 0; }

// A chat program: a fork of this test program, which is the installed
// program here. Says 'y' once started, 'n' when the start failed; then
// answers 'p' (probe) with 'r' (requested) or 'f' (free), and 'x' (refuse)
// with 'y' or 'n'.
int coordinated_chat(const fs::path& folder) {
  auto coordination = chat::open_update_coordination(folder);
  if (!coordination || *coordination == nullptr) return answer_parent('n') ? 0 : 1;
  answer_parent('y');
  for (char command = 0; ::read(3, &command, 1) == 1;) {
    if (command == 'p') answer_parent(chat::probe_update_requested(coordination->get()) ? 'r' : 'f');
    if (command == 'x') answer_parent(chat::refuse_update_request(**coordination) ? 'y' : 'n');
  }
  return 0;
}

// Another program (sleep) holding a lock on `file` that a reader can take:
// a shared or exclusive flock or a read record lock, when it can have it.
// Its parent's read ends, with nothing, once it is sleep.
int stranger_holding(const fs::path& file, int how) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  if (how == 0) (void)::flock(fd, LOCK_SH | LOCK_NB);
  if (how == 1) (void)::flock(fd, LOCK_EX | LOCK_NB);
  if (how == 2) {
    struct flock range {};
    range.l_type = F_RDLCK;
    (void)::fcntl(fd, F_OFD_SETLK, &range);
  }
  // The parent's read ends with the exec: then this is sleep, no chat program.
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
  return 127;
}

struct CoordinationOp {
  int kind;   // 0 start a chat, 1 end one, 2 a chat refuses, 3 a stranger locks, 4 one lets go, 5 an update begins, 6 it ends
  int which;  // the chat or stranger, the file
  int how;    // the stranger's kind of lock
};

void showValue(const CoordinationOp& op, std::ostream& out) {
  static constexpr const char* kinds[] = {"chat starts", "chat ends", "chat refuses", "stranger locks",
                                          "stranger lets go", "update begins", "update ends"};
  out << kinds[op.kind] << " " << op.which << "/" << op.how;
}

}  // namespace

namespace rc {
template <>
struct Arbitrary<CoordinationOp> {
  static Gen<CoordinationOp> arbitrary() {
    return gen::build<CoordinationOp>(gen::set(&CoordinationOp::kind, gen::inRange(0, 7)), gen::set(&CoordinationOp::which, gen::inRange(0, 4)),
                          gen::set(&CoordinationOp::how, gen::inRange(0, 3)));
  }
};
}  // namespace rc

namespace {

RC_GTEST_PROP(UpdateCoordinationProperty, OnlyAnUpdateHoldsAChatBackAndOnlyChatProgramsAnUpdate,
              (const std::vector<CoordinationOp>& ops)) {
  const fs::path folder = tavrin::testing::temp_folder("coordination-property");
  for (auto name : lock_files) std::ofstream(folder / name);
  const auto program = platform::chat_program_file(fs::read_symlink("/proc/self/exe")).value();
  struct Chat {
    std::unique_ptr<CoordinatedChild> child;
    bool refused = false;
  };
  std::vector<Chat> chats;
  std::vector<std::unique_ptr<CoordinatedChild>> strangers;
  std::optional<platform::ChatLocks> update;
  const auto chat_holds = [&](const platform::UniqueFd& fd) {
    for (const std::uint32_t pid : platform::lock_holders(fd))
      if (platform::is_chat_process(pid, program)) return true;
    return false;
  };
  for (const CoordinationOp& op : ops) {
    switch (op.kind) {
      case 0: {
        auto child = std::make_unique<CoordinatedChild>([&] { return coordinated_chat(folder); });
        const char started = child->ask(0);
        RC_ASSERT(started == (update ? 'n' : 'y'));
        if (started == 'y') chats.push_back({std::move(child)});
        break;
      }
      case 1:
        if (!chats.empty()) chats.erase(chats.begin() + op.which % chats.size());
        break;
      case 2:
        if (!chats.empty()) {
          Chat& chat = chats[op.which % chats.size()];
          RC_ASSERT(chat.child->ask('x') == 'y');
          if (update) chat.refused = true;
        }
        break;
      case 3: {
        const fs::path file = folder / lock_files[op.which % 3];
        strangers.push_back(std::make_unique<CoordinatedChild>([&] { return stranger_holding(file, op.how); }));
        RC_ASSERT(strangers.back()->ask(0) == 0);
        break;
      }
      case 4:
        if (!strangers.empty()) strangers.erase(strangers.begin() + op.which % strangers.size());
        break;
      case 5:
        if (!update) {
          auto locks = platform::open_chat_lock_files(folder);
          RC_ASSERT(locks.has_value());
          update = std::move(*locks);
        }
        break;
      case 6:
        update.reset();
        break;
    }
    // Each chat program sees the request exactly while an update holds the
    // installation; the probe that sees it gone lets go of a refusal.
    for (Chat& chat : chats) {
      RC_ASSERT(chat.child->ask('p') == (update ? 'r' : 'f'));
      if (!update) chat.refused = false;
    }
    if (update) {
      bool refused = false;
      for (const Chat& chat : chats) refused = refused || chat.refused;
      const auto expected = refused ? platform::ChatState::refused
                                    : chats.empty() ? platform::ChatState::closed : platform::ChatState::running;
      RC_ASSERT(platform::probe_chat_state(*update, chat_holds).value() == expected);
    }
  }
  chats.clear();
  strangers.clear();
  update.reset();
  fs::remove_all(folder);
}

}  // namespace
