#pragma once
// The request body bytes that the whole server holds in memory at once, over
// every listener and protocol: bodies in flight, small ones included, hold
// at most the budget in all, callers without a key a quarter of it
// together, and each caller its part by the fair-share rule as a room that
// cannot take back (a non-preemptible pool, shared max-min fairly), which
// keeps a unit of a thirty-second of its room free for each of the next 16
// callers (ai-core/fair_share_rooms.hpp), so that at least 16 callers' bodies
// of that size are read at once whatever each of them holds, and a caller
// alone holds at least half its room; keyless login bodies pass beside it,
// 64 KiB a caller and a sixteenth of the budget in all. A body takes its
// share before it is read. A small body within its caller's part goes at
// once, before any that waits; any other that finds no room waits its turn
// in a short line (a wait queue), first come first served, and is refused
// on its head, told when to come again, when its turn does not come in time.
// A body whose caller holds its part waits without holding up other
// callers'. A body on its own always passes (up to the body limit), so that
// a flood of large bodies, or of small ones from one caller, leaves ordinary
// requests and the administrator's login their room.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-platform/blocking_pool.hpp"

namespace tavrin::server {

// A small body: one that goes at once, before those that wait, while its
// caller is within its part.
inline constexpr std::size_t small_body_bytes = 64 * 1024;
// A keyless caller's bodies of at most this many bytes (a login's) pass
// beside the budget while that caller holds less than `small_body_bytes` of
// them and all of them less than a sixteenth of the budget.
inline constexpr std::size_t keyless_small_body_bytes = 8 * 1024;

// 1/512 of the machine's memory, between 32 MiB and 512 MiB. A handler
// holds several copies of a body it decodes (a chat request about five, text
// and tree and the queue's forms of it), so bodies in flight hold about 1%.
std::size_t default_body_budget_bytes();

// The server's budget from now on; start-up keeps the default, tests shorten it.
void set_body_budget_bytes(std::size_t bytes);
// What the holds of every body count together now.
std::size_t body_bytes_held();

// Whose body it is: the subject of its key, or for a caller without one who
// calls (`keyless_caller`). Each has its part, and finds a refused body its
// place in line when it comes again.
struct BodyCaller {
  bool keyed = false;
  std::string name;
};

class BodyBudget;

// A body's share of a budget, given back when it goes.
class BodyHold {
 public:
  BodyHold() = default;
  ~BodyHold();
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Takes `bytes` in all, for a body that grows as it comes; false, and
  // unchanged, when its budget has no room for it now.
  bool grow_to(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  friend class BodyBudget;
  BodyHold(BodyBudget& budget, BodyCaller caller, bool login, std::size_t bytes)
      : budget_(&budget), caller_(std::move(caller)), login_(login), bytes_(bytes) {}

  BodyBudget* budget_ = nullptr;
  BodyCaller caller_;
  bool login_ = false;  // a keyless login's, beside the budget
  std::size_t bytes_ = 0;
};

// How long a body waits in line at most, and how many may wait in each
// line (keyed, keyless) before a new one is refused at once; the places of
// a line are shared by the fair-share rule among the callers waiting in it.
struct BodyLine {
  std::chrono::milliseconds wait = std::chrono::seconds(5);
  std::size_t places = share_rooms::body_line_places;
};

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes, BodyLine line = {});
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  void set_bytes(std::size_t bytes);
  // For bodies that come from now on; tests shorten it.
  void set_line(BodyLine line);
  std::size_t bytes() const;
  std::size_t held() const;
  // What callers without a key hold, and the most they may hold together
  // (a lone body of theirs passes it).
  std::size_t keyless_held() const;
  std::size_t keyless_share() const { return bytes() / 4; }
  // What one caller holds, and the most it may hold beside those holding now
  // (a lone body of its own passes it): its part.
  std::size_t caller_held(const std::string& name) const;
  std::size_t caller_part(const BodyCaller& caller) const;

  // A body's turn: its hold, or none and when to come again.
  struct Turn {
    std::shared_ptr<BodyHold> hold;
    std::chrono::seconds retry_after{0};
  };
  // `bytes` for a body of `caller`: at once while there is room and nobody
  // waits before it (keyed callers before keyless ones, but for the bodies
  // of callers that hold their part), or for a small body while there is
  // room, else in its line until there is. Refused when its line is full,
  // with the line's time as Retry-After, or when the line's time passes,
  // with a second: either way the place is kept that long, and the same
  // caller's body of the same size coming again in time takes it, before
  // everyone who came after.
  boost::asio::awaitable<Turn> take(std::size_t bytes, BodyCaller caller);

 private:
  friend class BodyHold;
  struct State;
  void give_back(const BodyCaller& caller, bool login, std::size_t bytes);
  // A login's body past its size is one like any other from then on: `login` says which.
  bool grow(const BodyCaller& caller, bool& login, std::size_t own, std::size_t bytes);

  std::unique_ptr<State> state_;
};

// The budget of the whole server, every listener's.
BodyBudget& server_body_budget();

// ---------------------------------------------------------------- work on large bodies

// Bodies longer than this are decoded on the blocking pool, and so is the
// rest of the work that goes through a request's every byte (its admission,
// the engine's forms of it), so that the connection threads serve their
// other clients meanwhile.
inline constexpr std::size_t pooled_decoding_bytes = 256 * 1024;

// A turn at the work on large bodies, held on a pool thread while it does
// that work: as many at once as the server has connection threads, the
// others wait on theirs. The connection threads keep cores of their own, and
// only so many requests have their copies made at once.
class BodyWorkTurn {
 public:
  BodyWorkTurn();
  ~BodyWorkTurn();
  BodyWorkTurn(const BodyWorkTurn&) = delete;
  BodyWorkTurn& operator=(const BodyWorkTurn&) = delete;
};

// `work`, which owns what it works on, on the blocking pool in its turn.
template <class F>
auto run_body_work(F work) {
  return platform::run_blocking([work = std::move(work)]() mutable {
    const BodyWorkTurn turn;
    return work();
  });
}

// `work` on the blocking pool in its turn, working on the caller's own values
// (captured by reference): its result, or what it threw. Should the awaiting
// coroutine be destroyed unfinished (its runtime shut down), it waits for the
// work to be done with them.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_body_work_in_place(F work) {
  std::promise<void> done;
  struct AwaitWork {
    std::future<void> finished;
    ~AwaitWork() { finished.wait(); }
  } const await_work{done.get_future()};
  auto pooled = run_body_work([work = std::move(work), done = std::move(done)]() mutable {
    struct Done {
      std::promise<void>& promise;
      ~Done() { promise.set_value(); }
    } const signal{done};
    return work();
  });
  auto outcome = co_await std::move(pooled);
  if (!outcome) std::rethrow_exception(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace tavrin::server
