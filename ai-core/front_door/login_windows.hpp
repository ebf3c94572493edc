#pragma once
// The login's attempt windows: how many passwords each trier may try in a
// window, in a table of bounded size.
//
// A trier has a window of its own (an address, a local account, a client
// the trusted proxy forwards), within a group it shares with others (its
// network, the proxy's account). A group tracks a bounded number of members;
// the others share the group's own window, so that a machine taking address
// after address of its network slows that network, while the members it
// already tracks keep their own limit. Past the table's bound, the entries
// of the fullest groups fold into their group's window, and that into a
// wider prefix where there is one (an IPv6 /64 into its /56, a /56 into its
// /48): counts and limits merge, nothing is reset, and no window goes before
// its time. Folding starts a reserve short of the bound, so that a newcomer
// finds room; at the bound itself a newcomer shares the folded window of its
// nearest group already tracked. Only a table at its bound with no window
// of the newcomer's groups (as many IPv4 /24s, IPv6 /48s and local accounts
// trying in one window) refuses it, so that its memory stays bounded.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin {

struct LoginWindowLimits {
  std::uint64_t window_seconds = 60;
  // Tries in one window: a trier's own, or a group's own window when it opens.
  std::uint32_t attempts = 10;
  std::size_t members_per_group = 32;
  std::size_t table_bound = 16'384;
  std::size_t reserve = 1'024;
};

// Who tries, by the keys of its windows: its own, then the coarser ones it
// folds into, finest first (its group, then wider prefixes).
struct LoginTrierKeys {
  std::string caller;
  std::vector<std::string> folds;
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
  };

  // The window of this try at `now`, after dropping the expired ones and
  // folding to keep room. Counts nothing.
  Judgement judge(const LoginTrierKeys& trier, std::uint64_t now);
  // Counts one try in the judged window, opening it when fresh.
  void count(const LoginTrierKeys& trier, const Judgement& judged, std::uint64_t now);
  // A right password ends the trier's own window; a window it shares stays.
  void forget(const std::string& caller);

  struct Window {
    std::uint64_t started = 0;
    std::uint32_t count = 0;
    std::uint32_t limit = 0;
  };
  std::optional<Window> window(const std::string& key) const;
  std::size_t size() const { return windows_.size(); }
  const LoginWindowLimits& limits() const { return limits_; }

 private:
  struct Entry {
    Window window;
    // The coarser keys this entry folds into, finest first.
    std::vector<std::string> folds;
  };

  void expire(std::uint64_t now);
  void erase(const std::string& key);
  void insert(const std::string& key, Entry entry);
  // Folds every entry beneath one coarser key into it: the nearest such
  // keys first, and of those the one that frees most entries. False when
  // no fold frees any.
  bool fold_once();
  // Merges `entries` into the window of `parent`, opened for them when it has none.
  void fold_into(const std::string& parent, const std::vector<std::string>& entries);
  // Folds the entries beneath the trier's nearest coarser key that has any;
  // false when none has.
  bool join_nearest(const LoginTrierKeys& trier);
  void make_room();

  LoginWindowLimits limits_;
  std::unordered_map<std::string, Entry> windows_;
  // The entries by the end of their window.
  std::set<std::pair<std::uint64_t, std::string>> ends_;
  // The live entries that fold into each key next: a group's tracked members.
  std::unordered_map<std::string, std::unordered_set<std::string>> children_;
};

}  // namespace tavrin
