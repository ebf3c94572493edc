#include "ai-server/front_door/body_budget.hpp"

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "ai-core/fair_share.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// A waiting body looks for its turn this often; its turn is given it as
// soon as the room is there, by whoever makes the room.
constexpr auto turn_poll = std::chrono::milliseconds(10);

}  // namespace

std::size_t default_body_budget_bytes() {
  constexpr std::size_t least = std::size_t{32} << 20;
  constexpr std::size_t most = std::size_t{512} << 20;
  return std::clamp(machine_memory_bytes() / 512, least, most);
}

BodyBudget& server_body_budget() {
  static BodyBudget budget(default_body_budget_bytes());
  return budget;
}

void set_body_budget_bytes(std::size_t bytes) { server_body_budget().set_bytes(bytes); }

std::size_t body_bytes_held() { return server_body_budget().held(); }

// ---------------------------------------------------------------- work on large bodies

namespace {

std::counting_semaphore<>& body_work_turns() {
  static std::counting_semaphore<> turns(std::max<std::ptrdiff_t>(2, std::thread::hardware_concurrency() / 2));
  return turns;
}

}  // namespace

BodyWorkTurn::BodyWorkTurn() { body_work_turns().acquire(); }

BodyWorkTurn::~BodyWorkTurn() { body_work_turns().release(); }

// ---------------------------------------------------------------- holds

BodyHold::~BodyHold() { release(); }

BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(other.budget_), caller_(std::move(other.caller_)), login_(other.login_), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    caller_ = std::move(other.caller_);
    login_ = other.login_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyHold::grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_ || !budget_->grow(caller_, login_, bytes_, bytes)) return false;
  bytes_ = bytes;
  return true;
}

void BodyHold::release() {
  if (bytes_ == 0) return;
  budget_->give_back(caller_, login_, bytes_);
  bytes_ = 0;
}

// ---------------------------------------------------------------- the budget and its lines

struct BodyBudget::State {
  // One body in line. The line owns it until its turn; the hold it is
  // given then waits here for its body to take it.
  struct Waiter {
    std::uint64_t place = 0;
    std::size_t bytes = 0;
    BodyCaller caller;
    std::shared_ptr<BodyHold> hold;
  };
  // A refused body's place, kept for its caller's next try.
  struct Ticket {
    BodyCaller caller;
    std::size_t bytes = 0;
    std::uint64_t place = 0;
    Clock::time_point until;
  };
  // What one caller holds: in all, and of that in logins, which pass beside
  // the budget.
  struct Holding {
    bool keyed = false;
    std::size_t bytes = 0;
    std::size_t login = 0;
    std::size_t in_budget() const { return bytes - login; }
  };
  using Line = std::map<std::uint64_t, std::shared_ptr<Waiter>>;

  State(std::size_t bytes, BodyLine l) : budget(bytes), line(l) {}

  std::atomic<std::size_t> budget;
  BodyLine line;  // under `mutex`
  std::atomic<std::size_t> held{0};
  std::mutex mutex;  // guards what follows, and every change of `held`
  std::size_t keyless_held = 0;
  // Of `held` and `keyless_held`, the logins beside the budget.
  std::size_t login_held = 0;
  std::map<std::string, Holding> holding;  // by caller, keyed and keyless alike
  Line keyed_line;
  Line keyless_line;
  std::vector<Ticket> tickets;
  std::uint64_t next_place = 0;

  Line& line_of(bool keyed) { return keyed ? keyed_line : keyless_line; }
  const Line& line_of(bool keyed) const { return keyed ? keyed_line : keyless_line; }

  Holding held_by(const std::string& name) const {
    const auto found = holding.find(name);
    return found == holding.end() ? Holding{} : found->second;
  }

  // The most `caller` may hold beside the others: keys share the budget,
  // keyless callers the quarter of it kept for them, each by the fair-share
  // rule, so that the callers holding leave the next ones their units.
  std::size_t part_of(const BodyCaller& caller) const {
    const std::size_t bytes = caller.keyed ? budget.load() : budget.load() / 4;
    FairShare room(bytes, share_rooms::bodies_reserve(bytes));
    for (const auto& [name, of_caller] : holding)
      if (of_caller.keyed == caller.keyed) room.add(name, of_caller.in_budget());
    return room.most(caller.name);
  }

  // What bodies hold of the budget (logins aside): in all, and keyless callers'.
  std::size_t in_budget() const { return held.load() - login_held; }
  std::size_t keyless_in_budget() const { return keyless_held - login_held; }

  // Whether a body of `caller` that holds `own` may take `more` within its
  // caller's part, or as the only body of its room (keyed or keyless).
  bool caller_fits(const BodyCaller& caller, std::size_t own, std::size_t more) const {
    const std::size_t of_kind = caller.keyed ? in_budget() - keyless_in_budget() : keyless_in_budget();
    return of_kind == own || held_by(caller.name).in_budget() + more <= part_of(caller);
  }

  // Whether `more` bytes fit beside what is held, for a body that holds
  // `own` already: within the budget, or alone, and within its caller's
  // part; for a keyless caller also within the keyless share, or the only
  // keyless body.
  bool fits(const BodyCaller& caller, std::size_t own, std::size_t more) const {
    const std::size_t now = in_budget();
    const bool room = (now + more <= budget.load() || now == own) && caller_fits(caller, own, more);
    if (caller.keyed) return room;
    return room && (keyless_in_budget() + more <= budget.load() / 4 || keyless_in_budget() == own);
  }

  // Whether a keyless caller's login-sized body that holds `own` passes
  // beside the budget at `bytes`, whatever else is held or waits.
  bool passes_login(const BodyCaller& caller, std::size_t own, std::size_t bytes) const {
    const std::size_t more = bytes - own;
    return !caller.keyed && bytes <= keyless_small_body_bytes &&
           held_by(caller.name).login + more <= small_body_bytes && login_held + more <= budget.load() / 16;
  }

  void take_bytes(const BodyCaller& caller, bool login, std::size_t more) {
    held.fetch_add(more);
    Holding& of_caller = holding[caller.name];
    of_caller.keyed = caller.keyed;
    of_caller.bytes += more;
    if (!caller.keyed) keyless_held += more;
    if (login) {
      of_caller.login += more;
      login_held += more;
    }
  }

  void give_bytes(const BodyCaller& caller, bool login, std::size_t bytes) {
    held.fetch_sub(bytes);
    if (!caller.keyed) keyless_held -= bytes;
    if (login) login_held -= bytes;
    const auto found = holding.find(caller.name);
    if (found == holding.end()) return;
    if (login) found->second.login -= bytes;
    if ((found->second.bytes -= bytes) == 0) holding.erase(found);
  }

  std::shared_ptr<BodyHold> hold_for(BodyBudget& owner, const BodyCaller& caller, bool login, std::size_t bytes) {
    take_bytes(caller, login, bytes);
    return std::shared_ptr<BodyHold>(new BodyHold(owner, caller, login, bytes));
  }

  // The places of a caller's line are shared by the fair-share rule among
  // the callers waiting in it: the caller's part, as one holding none of
  // them beside the others, and at least one.
  std::size_t places_part(const BodyCaller& caller) const {
    FairShare places(line.places, share_rooms::body_line_places_reserve);
    for (const auto& [place, waiter] : line_of(caller.keyed))
      if (waiter->caller.name != caller.name) places.add(waiter->caller.name, 1);
    return std::max<std::size_t>(places.most(caller.name), 1);
  }
  std::size_t places_held(const BodyCaller& caller) const {
    const Line& waiting = line_of(caller.keyed);
    return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [&](const auto& entry) {
      return entry.second->caller.name == caller.name;
    }));
  }

  // Gives each line's first bodies their turn while they fit, keyed ones
  // first: a keyless body goes only while no keyed one waits for room. A
  // body whose caller holds its part waits without holding up other
  // callers'.
  void serve(BodyBudget& owner) {
    for (const bool keyed : {true, false}) {
      Line& waiting = line_of(keyed);
      for (auto next = waiting.begin(); next != waiting.end();) {
        Waiter& first = *next->second;
        if (!caller_fits(first.caller, 0, first.bytes)) {
          ++next;
          continue;
        }
        if (!fits(first.caller, 0, first.bytes)) {
          if (keyed) return;
          break;
        }
        first.hold = hold_for(owner, first.caller, false, first.bytes);
        next = waiting.erase(next);
      }
    }
  }

  void forget_tickets(Clock::time_point now) {
    std::erase_if(tickets, [now](const Ticket& ticket) { return ticket.until <= now; });
  }

  // The place kept for this caller's body of this size, taken back.
  std::optional<std::uint64_t> redeem(const BodyCaller& caller, std::size_t bytes) {
    const auto found = std::find_if(tickets.begin(), tickets.end(), [&](const Ticket& ticket) {
      return ticket.caller.keyed == caller.keyed && ticket.bytes == bytes && ticket.caller.name == caller.name;
    });
    if (found == tickets.end()) return std::nullopt;
    const std::uint64_t place = found->place;
    tickets.erase(found);
    return place;
  }

  void keep_place(const BodyCaller& caller, std::size_t bytes, std::uint64_t place, Clock::time_point until) {
    const auto kept = std::count_if(tickets.begin(), tickets.end(),
                                    [&](const Ticket& ticket) { return ticket.caller.keyed == caller.keyed; });
    if (static_cast<std::size_t>(kept) >= line.places) return;
    tickets.push_back(Ticket{caller, bytes, place, until});
  }
};

BodyBudget::BodyBudget(std::size_t bytes, BodyLine line) : state_(std::make_unique<State>(bytes, line)) {}

BodyBudget::~BodyBudget() = default;

void BodyBudget::set_bytes(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->budget.store(bytes);
  state_->serve(*this);
}

void BodyBudget::set_line(BodyLine line) {
  std::lock_guard lock(state_->mutex);
  state_->line = line;
}

std::size_t BodyBudget::bytes() const { return state_->budget.load(); }

std::size_t BodyBudget::held() const { return state_->held.load(); }

std::size_t BodyBudget::keyless_held() const {
  std::lock_guard lock(state_->mutex);
  return state_->keyless_held;
}

std::size_t BodyBudget::caller_part(const BodyCaller& caller) const {
  std::lock_guard lock(state_->mutex);
  return state_->part_of(caller);
}

std::size_t BodyBudget::caller_held(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->held_by(name).bytes;
}

void BodyBudget::give_back(const BodyCaller& caller, bool login, std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->give_bytes(caller, login, bytes);
  state_->serve(*this);
}

bool BodyBudget::grow(const BodyCaller& caller, bool& login, std::size_t own, std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  const std::size_t more = bytes - own;
  if (login && state_->passes_login(caller, own, bytes)) {
    state_->take_bytes(caller, true, more);
    return true;
  }
  // Past a login's size it needs room as any other body does.
  if (!state_->fits(caller, login ? 0 : own, login ? bytes : more)) return false;
  if (login) {
    state_->give_bytes(caller, true, own);
    state_->take_bytes(caller, false, bytes);
    login = false;
  } else {
    state_->take_bytes(caller, false, more);
  }
  return true;
}

asio::awaitable<BodyBudget::Turn> BodyBudget::take(std::size_t bytes, BodyCaller caller) {
  using Waiter = State::Waiter;
  State& state = *state_;
  Turn turn;
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  waiter->caller = caller;
  std::chrono::milliseconds wait{0};
  {
    const std::lock_guard lock(state.mutex);
    wait = state.line.wait;
    if (state.passes_login(caller, 0, bytes)) {
      // A keyless caller's login within its few passes beside the budget.
      turn.hold = state.hold_for(*this, caller, true, bytes);
      co_return turn;
    }
    if (bytes <= small_body_bytes && state.fits(caller, 0, bytes)) {
      // A small body within its caller's part goes before those that wait.
      turn.hold = state.hold_for(*this, caller, false, bytes);
      co_return turn;
    }
    const auto now = Clock::now();
    state.forget_tickets(now);
    const auto kept = state.redeem(caller, bytes);
    State::Line& line = state.line_of(caller.keyed);
    const std::size_t places = state.line.places;
    // A caller's part of the line's places, and its first place whatever
    // others wait.
    const std::size_t callers_places = state.places_part(caller);
    const std::size_t of_caller = state.places_held(caller);
    const bool line_full = line.size() >= places || of_caller >= callers_places;
    // A kept place comes in past a full line, but a line holds no more than
    // its places and as many kept ones, and a caller twice its part: the
    // programs of one caller redeem each other's places, and would otherwise
    // make it as long as they like.
    const bool overfull = line.size() >= 2 * places || of_caller >= 2 * callers_places;
    // A body that has its turn at once takes it, however full the line is
    // of bodies whose callers hold their part.
    waiter->place = kept ? *kept : state.next_place++;
    line.emplace(waiter->place, waiter);
    state.serve(*this);
    if (waiter->hold) {
      turn.hold = std::move(waiter->hold);
      co_return turn;
    }
    if (overfull || (!kept && line_full)) {
      // A place after everyone waiting now, kept for when they have had their time.
      line.erase(waiter->place);
      turn.retry_after = std::chrono::ceil<std::chrono::seconds>(wait);
      state.keep_place(caller, bytes, waiter->place, now + turn.retry_after + wait);
      co_return turn;
    }
  }

  // In line. A waiter that goes before its turn leaves the line, and a
  // hold given it that it never took goes back.
  struct Leave {
    State& state;
    const std::shared_ptr<Waiter>& waiter;
    ~Leave() {
      std::shared_ptr<BodyHold> untaken;  // given back once the lock is released
      const std::lock_guard lock(state.mutex);
      untaken = std::move(waiter->hold);
      State::Line& line = state.line_of(waiter->caller.keyed);
      if (const auto found = line.find(waiter->place); found != line.end() && found->second == waiter) line.erase(found);
    }
  };
  const Leave leave{state, waiter};
  const auto deadline = Clock::now() + wait;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    timer.expires_at(std::min(deadline, Clock::now() + turn_poll));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Each release serves the line: a look at its own hold is enough.
    const std::lock_guard lock(state.mutex);
    if (waiter->hold) {
      turn.hold = std::move(waiter->hold);
      co_return turn;
    }
    const auto now = Clock::now();
    if (now < deadline) continue;
    // Its time in line is up: refused, its place kept for a second and the line's time.
    state.line_of(caller.keyed).erase(waiter->place);
    turn.retry_after = std::chrono::seconds(1);
    state.keep_place(caller, bytes, waiter->place, now + turn.retry_after + wait);
    // Whoever waited behind it may fit now.
    state.serve(*this);
    co_return turn;
  }
}

}  // namespace tavrin::server
