#pragma once
// The login's attempt windows (the rate limit of password tries): how many
// passwords each trier may try, and when, as a refusal's Retry-After tells
// it, in a table of bounded size whose fullest groups fold (aggregate) into
// wider networks.
//
// A trier has a window of its own (an address, a local account, a client the
// trusted proxy forwards), within a group it shares with others (its network,
// the network of the proxy's client within the proxy's account). A group
// tracks a bounded number of members; the others share the group's own
// window. A shared window gives its tries one after another over its time,
// each to the address that has waited longest for a turn: one that has had
// none, else the one whose last turn is oldest; among equals, the one that
// has waited longest as it was told (its Retry-After), since an address that
// asks again before the time its refusal named has not waited, and starts
// again. A newcomer that waits as told is therefore answered at the first
// turn after those that asked before it have come again or let their wait
// pass, however many addresses a machine of its network asks from as fast as
// it is answered (within a turn or two where the machine comes again to each
// within a pace), and the network's rate of tries stays bounded. Addresses that
// each wait as told, whoever asks from them, are waiters like it: it takes
// its place behind those that waited longer. Within a shared window an
// address keeps the limit of its own.
//
// A trier that signed in before (an address, or a browser showing the
// server's signature) has a window of its own outside every group, in a
// room of its own beside the table.
//
// Past the table's bound, the entries of the fullest groups fold into their
// group's window, and that into a wider prefix (an IPv4 /24 into its /16
// and /8, an IPv6 /64 into its /56, /48 and /32): counts and limits merge,
// nothing is reset, and no window goes before its time. Folding starts a
// reserve short of the bound, so that a newcomer finds room; at the bound
// itself a newcomer shares the folded window of its nearest group already
// tracked. Only a table at its bound with no window of the newcomer's groups
// refuses it, so that its memory stays bounded.
//
// Every call does a bounded amount of work whatever the table holds: the
// windows are found by key, expired ones go a few at a time, and folding
// merges a few entries per call.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin {

struct LoginWindowLimits {
  std::uint64_t window_seconds = 60;
  // Tries in a trier's own window, and in a group's own window when it
  // opens: one every 2 s for its untracked members in turn.
  std::uint32_t attempts = 10;
  std::uint32_t group_attempts = 30;
  std::size_t members_per_group = 32;
  std::size_t table_bound = 16'384;
  std::size_t reserve = 1'024;
  // An address that waits for a turn keeps its place in a shared window's
  // line while it asks again within this time of its last ask, or of the
  // time it was told to come again.
  std::uint64_t turn_wait_seconds = 10;
  // Places in one shared window's line (room for every address of a /24),
  // and in all lines together.
  std::size_t places_per_line = 256;
  std::size_t place_bound = 16'384;
  // Triers that signed in before, and their windows.
  std::size_t known_bound = 1'024;
  std::uint64_t known_seconds = 30 * 24 * 3600;
  // Work per call: expired entries dropped, entries folded.
  std::size_t steps_per_call = 8;
};

// Who tries, by the keys of its windows: its own, then the coarser ones it
// folds into, finest first (its group, then wider prefixes).
struct LoginTrierKeys {
  std::string caller;
  std::vector<std::string> folds;
  // It showed that it signed in before: its window is its own, in the room of
  // those known.
  bool known = false;
};

class LoginWindows {
 public:
  explicit LoginWindows(LoginWindowLimits limits = {}) : limits_(limits) {}

  struct Judgement {
    enum class Kind { open, limited, full } kind = Kind::open;
    // The window that judges this try and counts it.
    std::string window;
    // That window has no try yet: it opens with this one.
    bool fresh = false;
    // When a refused trier may try again, in seconds.
    std::uint64_t retry_after = 0;
  };

  // The window of this try at `now`; in a shared window, whether it is this
  // address's turn. Counts nothing; a shared window notes that the address
  // asks.
  Judgement judge(const LoginTrierKeys& trier, std::uint64_t now);
  // Counts one try in the judged window, opening it when fresh.
  void count(const LoginTrierKeys& trier, const Judgement& judged, std::uint64_t now);
  // A right password ends the trier's own window and its tries in shared
  // ones (a shared window's count stays), and makes the caller known.
  void signed_in(const LoginTrierKeys& trier, std::uint64_t now);

  struct Window {
    std::uint64_t started = 0;
    std::uint32_t count = 0;
    std::uint32_t limit = 0;
  };
  std::optional<Window> window(const std::string& key) const;
  // Windows in the table, beside those of the known.
  std::size_t size() const { return windows_.size() - known_windows_; }
  std::size_t known_windows() const { return known_windows_; }
  std::size_t known_callers() const { return known_.size(); }
  std::size_t places() const { return places_; }
  const LoginWindowLimits& limits() const { return limits_; }

 private:
  struct Entry {
    Window window;
    // The coarser keys this entry folds into, finest first.
    std::vector<std::string> folds;
    // A window shared by those beneath it, rather than a trier's own.
    bool shared = false;
    bool known = false;
  };
  // One address's turns in a shared window's line.
  struct Place {
    std::string key;
    std::uint64_t since = 0;  // since when it asks without pausing for a wait
    std::uint64_t last_ask = 0;
    std::uint32_t asks = 0;
    bool had_turn = false;
    std::uint64_t last_turn = 0;
    // Its own limit within the line: tries since `started`.
    std::uint64_t started = 0;
    std::uint32_t count = 0;
    // When its last refusal told it to come again.
    std::uint64_t due = 0;
    bool before(const Place& other) const;
  };
  struct Line {
    std::vector<Place> places;
    std::uint64_t end = 0;  // when its last place goes
  };
  // The first asks of addresses that found a line full.
  struct AskMarks {
    static constexpr std::size_t words = 8'192;
    std::vector<std::uint64_t> bits[2];
    std::uint64_t started = 0;
    void roll(std::uint64_t now, std::uint64_t wait);
    static std::pair<std::size_t, std::size_t> slots(std::string_view line, std::string_view key);
    bool seen(std::string_view line, std::string_view key) const;
    void mark(std::string_view line, std::string_view key);
  };
  // Beneath a coarser key: the entries that fold into it.
  struct Beneath {
    std::unordered_set<std::string> keys;
    std::size_t members = 0;  // those whose group it is
    std::size_t above = 0;    // coarser keys above it
    bool ranked = false;      // among the candidates, as freeing `ranked_freed`
    std::size_t ranked_freed = 0;
  };
  // What folding a coarser key frees: the finest first, then the most.
  struct Candidate {
    std::size_t above = 0;
    std::size_t freed = 0;
    std::string key;
    bool operator<(const Candidate& other) const;
  };

  std::uint64_t end_of(const Window& window) const;
  Entry* live(const std::string& key, std::uint64_t now);
  void insert(const std::string& key, Entry entry);
  void erase(const std::string& key);
  void expire(const std::string& key, std::uint64_t now);
  void carry(const std::string& line_key, Place place, std::uint64_t now);
  void rank(const std::string& parent);
  void tidy(std::uint64_t now);
  void make_room(std::uint64_t now);
  // Merges up to a call's steps of the entries beneath `parent` into its
  // window, opened for them when it has none.
  void fold(const std::string& parent, std::uint64_t now);
  bool join_nearest(const LoginTrierKeys& trier, std::uint64_t now);

  Judgement own(const std::string& key, const Entry& entry, std::uint64_t now) const;
  Judgement shared(const std::string& key, const Entry* entry, const std::string& asker, std::uint64_t now);
  bool is_known(const LoginTrierKeys& trier, std::uint64_t now);
  Place* place_of(Line& line, const std::string& key, std::uint64_t now);
  Place* take_place(const std::string& line_key, Line& line, const Place& asking, std::uint64_t now);
  // Whether an address still waits for a turn in its line.
  bool waits(const Place& place, std::uint64_t now) const;
  void line_until(const std::string& key, Line& line, std::uint64_t end);
  void drop_line(const std::string& key);
  std::uint64_t place_end(const Place& place) const;

  LoginWindowLimits limits_;
  std::unordered_map<std::string, Entry> windows_;
  std::size_t known_windows_ = 0;
  // The windows by their end.
  std::set<std::pair<std::uint64_t, std::string>> ends_;
  std::unordered_map<std::string, Beneath> beneath_;
  std::set<Candidate> candidates_;
  // The shared windows' lines, kept across their windows' ends.
  std::unordered_map<std::string, Line> lines_;
  std::set<std::pair<std::uint64_t, std::string>> line_ends_;
  std::size_t places_ = 0;
  AskMarks marks_;
  // The callers that signed in, until when they are known.
  std::unordered_map<std::string, std::uint64_t> known_;
  std::set<std::pair<std::uint64_t, std::string>> known_ends_;
};

}  // namespace tavrin
