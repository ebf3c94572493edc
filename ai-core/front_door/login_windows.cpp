#include "ai-core/front_door/login_windows.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "ai-core/saturating.hpp"

namespace tavrin {

namespace {

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

std::uint64_t at_least_one(std::uint64_t seconds) { return std::max<std::uint64_t>(1, seconds); }

std::string known_key(const std::string& caller) { return "known:" + caller; }

}  // namespace

// Who goes first in a line: an address without a turn, else the one whose
// last turn is oldest; then the one that has waited longest as it was told;
// then the one that has asked least often.
bool LoginWindows::Place::before(const Place& other) const {
  if (had_turn != other.had_turn) return !had_turn;
  if (had_turn && last_turn != other.last_turn) return last_turn < other.last_turn;
  if (since != other.since) return since < other.since;
  if (asks != other.asks) return asks < other.asks;
  return key < other.key;
}

bool LoginWindows::Candidate::operator<(const Candidate& other) const {
  if (above != other.above) return above > other.above;
  if (freed != other.freed) return freed > other.freed;
  return key < other.key;
}

std::uint64_t LoginWindows::end_of(const Window& window) const {
  return saturating_add(window.started, limits_.window_seconds);
}

// The first asks of addresses without a place, in two generations of a
// line's wait each: an address that asks again within the wait is seen to
// come back, which an address used once never does.
void LoginWindows::AskMarks::roll(std::uint64_t now, std::uint64_t wait) {
  if (bits[0].empty()) {
    bits[0].assign(words, 0);
    bits[1].assign(words, 0);
    started = now;
  }
  if (now < saturating_add(started, wait)) return;
  const bool both = now >= saturating_add(started, 2 * wait);
  std::swap(bits[0], bits[1]);
  std::fill(bits[0].begin(), bits[0].end(), 0);
  if (both) std::fill(bits[1].begin(), bits[1].end(), 0);
  started = now;
}

std::pair<std::size_t, std::size_t> LoginWindows::AskMarks::slots(std::string_view line, std::string_view key) {
  std::string joined;
  joined.reserve(line.size() + key.size() + 1);
  joined.append(line).push_back('\n');
  joined.append(key);
  const std::uint64_t hash = std::hash<std::string>{}(joined);
  const std::size_t bits_count = words * 64;
  return {static_cast<std::size_t>(hash % bits_count), static_cast<std::size_t>((hash >> 32) * 0x9E3779B1u % bits_count)};
}

bool LoginWindows::AskMarks::seen(std::string_view line, std::string_view key) const {
  if (bits[0].empty()) return false;
  const auto [a, b] = slots(line, key);
  for (const auto& generation : bits)
    if ((generation[a / 64] >> (a % 64) & 1) && (generation[b / 64] >> (b % 64) & 1)) return true;
  return false;
}

void LoginWindows::AskMarks::mark(std::string_view line, std::string_view key) {
  const auto [a, b] = slots(line, key);
  bits[0][a / 64] |= std::uint64_t{1} << (a % 64);
  bits[0][b / 64] |= std::uint64_t{1} << (b % 64);
}

LoginWindows::Entry* LoginWindows::live(const std::string& key, std::uint64_t now) {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return nullptr;
  if (end_of(found->second.window) > now) return &found->second;
  expire(key, now);
  return nullptr;
}

// A member whose own window ended has had its turns: in its group's line it
// goes behind those who have had none.
void LoginWindows::expire(const std::string& key, std::uint64_t now) {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return;
  const Entry& entry = found->second;
  if (!entry.shared && !entry.known && !entry.folds.empty() && entry.window.count > 0)
    carry(entry.folds.front(), Place{key, 0, 0, 0, true, end_of(entry.window) - 1, 0, 0}, now);
  erase(key);
}

// Gives a place that had a turn to its address in a line, unless the
// address has one there or the line has no room.
void LoginWindows::carry(const std::string& line_key, Place place, std::uint64_t now) {
  if (place_end(place) <= now || places_ >= limits_.place_bound) return;
  Line& line = lines_[line_key];
  if (!place_of(line, place.key, now) && line.places.size() < limits_.places_per_line) {
    line.places.push_back(std::move(place));
    ++places_;
    line_until(line_key, line, place_end(line.places.back()));
  }
  if (line.places.empty()) drop_line(line_key);
}

void LoginWindows::insert(const std::string& key, Entry entry) {
  erase(key);
  ends_.emplace(end_of(entry.window), key);
  if (entry.known) ++known_windows_;
  const auto& folds = windows_.emplace(key, std::move(entry)).first->second.folds;
  for (std::size_t at = 0; at < folds.size(); ++at) {
    Beneath& under = beneath_[folds[at]];
    under.keys.insert(key);
    if (at == 0) ++under.members;
    under.above = folds.size() - at - 1;
    rank(folds[at]);
  }
  if (beneath_.contains(key)) rank(key);
}

void LoginWindows::erase(const std::string& key) {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return;
  const Entry entry = std::move(found->second);
  windows_.erase(found);
  ends_.erase({end_of(entry.window), key});
  if (entry.known) --known_windows_;
  for (std::size_t at = 0; at < entry.folds.size(); ++at) {
    const auto under = beneath_.find(entry.folds[at]);
    if (under == beneath_.end()) continue;
    under->second.keys.erase(key);
    if (at == 0) --under->second.members;
    rank(entry.folds[at]);
  }
  if (beneath_.contains(key)) rank(key);
}

// Keeps the one candidate of `parent` in step with what folding it frees;
// a coarser key with nothing beneath it goes.
void LoginWindows::rank(const std::string& parent) {
  const auto under = beneath_.find(parent);
  if (under == beneath_.end()) return;
  Beneath& beneath = under->second;
  if (beneath.ranked) candidates_.erase({beneath.above, beneath.ranked_freed, parent});
  beneath.ranked = false;
  if (beneath.keys.empty()) {
    beneath_.erase(under);
    return;
  }
  const std::size_t freed = beneath.keys.size() - (windows_.contains(parent) ? 0 : 1);
  if (freed == 0) return;
  candidates_.insert({beneath.above, freed, parent});
  beneath.ranked = true;
  beneath.ranked_freed = freed;
}

void LoginWindows::tidy(std::uint64_t now) {
  for (std::size_t step = 0; step < limits_.steps_per_call && !ends_.empty() && ends_.begin()->first <= now; ++step)
    expire(std::string(ends_.begin()->second), now);
  for (std::size_t step = 0; step < limits_.steps_per_call && !line_ends_.empty() && line_ends_.begin()->first <= now;
       ++step)
    drop_line(std::string(line_ends_.begin()->second));
  for (std::size_t step = 0; step < limits_.steps_per_call && !known_ends_.empty() && known_ends_.begin()->first <= now;
       ++step) {
    known_.erase(known_ends_.begin()->second);
    known_ends_.erase(known_ends_.begin());
  }
}

void LoginWindows::make_room(std::uint64_t now) {
  const std::size_t fold_at = limits_.table_bound > limits_.reserve ? limits_.table_bound - limits_.reserve : 0;
  if (size() < fold_at) return;
  // Ended windows go first; a table with none folds its best candidate.
  for (std::size_t step = 0; step < limits_.steps_per_call; ++step) {
    if (ends_.empty() || ends_.begin()->first > now) break;
    expire(std::string(ends_.begin()->second), now);
  }
  if (size() < fold_at || (!ends_.empty() && ends_.begin()->first <= now) || candidates_.empty()) return;
  fold(std::string(candidates_.begin()->key), now);
}

void LoginWindows::fold(const std::string& parent, std::uint64_t now) {
  const auto under = beneath_.find(parent);
  if (under == beneath_.end()) return;
  std::vector<std::string> parts;
  for (const auto& key : under->second.keys) {
    if (parts.size() == limits_.steps_per_call) break;
    parts.push_back(key);
  }
  Entry merged;
  if (const Entry* existing = live(parent, now)) {
    merged = *existing;
  } else {
    const auto& folds = windows_.at(parts.front()).folds;
    merged.folds.assign(std::find(folds.begin(), folds.end(), parent) + 1, folds.end());
  }
  merged.shared = true;
  // The merged window ends with the last of its parts: no count goes early.
  // An address's own tries go on counting against its own limit in the line.
  for (const auto& key : parts) {
    const Entry& part = windows_.at(key);
    merged.window.started = std::max(merged.window.started, part.window.started);
    merged.window.count = add_u32(merged.window.count, part.window.count);
    merged.window.limit = add_u32(merged.window.limit, part.window.limit);
    if (!part.shared)
      carry(parent, Place{key, 0, 0, 0, true, part.window.started, part.window.started, part.window.count}, now);
  }
  for (const auto& key : parts) erase(key);
  insert(parent, std::move(merged));
}

bool LoginWindows::join_nearest(const LoginTrierKeys& trier, std::uint64_t now) {
  for (const auto& group : trier.folds) {
    const auto under = beneath_.find(group);
    if (under == beneath_.end() || under->second.keys.empty()) continue;
    fold(group, now);
    return true;
  }
  return false;
}

bool LoginWindows::waits(const Place& place, std::uint64_t now) const {
  return saturating_add(std::max(place.last_ask, place.due), limits_.turn_wait_seconds) > now;
}

std::uint64_t LoginWindows::place_end(const Place& place) const {
  std::uint64_t end = saturating_add(std::max(place.last_ask, place.due), limits_.turn_wait_seconds);
  if (place.had_turn) end = std::max(end, saturating_add(place.last_turn, limits_.window_seconds));
  if (place.count > 0) end = std::max(end, saturating_add(place.started, limits_.window_seconds));
  return end;
}

void LoginWindows::line_until(const std::string& key, Line& line, std::uint64_t end) {
  if (end <= line.end) return;
  if (line.end != 0) line_ends_.erase({line.end, key});
  line.end = end;
  line_ends_.emplace(end, key);
}

void LoginWindows::drop_line(const std::string& key) {
  const auto found = lines_.find(key);
  if (found == lines_.end()) return;
  places_ -= found->second.places.size();
  if (found->second.end != 0) line_ends_.erase({found->second.end, key});
  lines_.erase(found);
}

LoginWindows::Place* LoginWindows::place_of(Line& line, const std::string& key, std::uint64_t now) {
  const std::size_t before = line.places.size();
  std::erase_if(line.places, [&](const Place& place) { return place_end(place) <= now; });
  places_ -= before - line.places.size();
  for (auto& place : line.places)
    if (place.key == key) return &place;
  return nullptr;
}

// A place for `asking` in a full line: one that no longer asks gives way,
// else the latest of those that asked once and let the time they were told
// pass (a newcomer that has not yet had the time to come back keeps its
// place), else the last in turn when the asker goes before it.
LoginWindows::Place* LoginWindows::take_place(const std::string& line_key, Line& line, const Place& asking,
                                              std::uint64_t now) {
  const bool line_full = line.places.size() >= limits_.places_per_line;
  if (line_full || places_ >= limits_.place_bound) {
    auto& places = line.places;
    auto victim = places.end();
    for (auto at = places.begin(); at != places.end(); ++at)
      if (!waits(*at, now) && (victim == places.end() || at->last_ask < victim->last_ask)) victim = at;
    if (victim == places.end())
      for (auto at = places.begin(); at != places.end(); ++at)
        if (at->asks == 1 && at->due < now && (victim == places.end() || at->since > victim->since)) victim = at;
    if (victim == places.end()) {
      const auto last = std::max_element(places.begin(), places.end(),
                                         [](const Place& a, const Place& b) { return a.before(b); });
      if (last != places.end() && asking.before(*last)) victim = last;
    }
    if (victim == places.end()) return nullptr;
    *victim = std::move(places.back());
    places.pop_back();
    --places_;
  }
  line.places.push_back(asking);
  ++places_;
  line_until(line_key, line, place_end(line.places.back()));
  return &line.places.back();
}

LoginWindows::Judgement LoginWindows::own(const std::string& key, const Entry& entry, std::uint64_t now) const {
  if (entry.window.count >= entry.window.limit)
    return {Judgement::Kind::limited, key, false, at_least_one(end_of(entry.window) - now)};
  return {Judgement::Kind::open, key, false, 0};
}

// A shared window's try goes to the address whose turn it is, once the
// window's pace has let it out: one try every window ÷ limit.
LoginWindows::Judgement LoginWindows::shared(const std::string& key, const Entry* entry, const std::string& asker,
                                             std::uint64_t now) {
  Judgement verdict{Judgement::Kind::open, key, entry == nullptr, 0};
  const std::uint64_t window = limits_.window_seconds;
  const std::uint64_t limit = std::max<std::uint64_t>(1, entry ? entry->window.limit : limits_.group_attempts);
  const std::uint64_t pace = at_least_one(window / limit);

  Line& line = lines_[key];
  Place* mine = place_of(line, asker, now);
  Place asking{asker, now, now, 1, false, 0, 0, 0};
  if (mine) {
    // One that stopped asking, or asks again before the time it was told,
    // has not waited: its wait starts again.
    if (!waits(*mine, now) || now < mine->due) mine->since = now;
    mine->last_ask = now;
    mine->asks = add_u32(mine->asks, 1);
    line_until(key, line, place_end(*mine));
    asking = *mine;
  } else if (line.places.size() < limits_.places_per_line && places_ < limits_.place_bound) {
    mine = take_place(key, line, asking, now);
  } else {
    // A full line takes in only those that come back: within the wait of
    // the time they were told, a pace at most from now.
    const std::uint64_t told = at_least_one(window / std::max<std::uint64_t>(1, limits_.group_attempts));
    marks_.roll(now, saturating_add(limits_.turn_wait_seconds, told));
    if (marks_.seen(key, asker)) {
      asking.asks = 2;  // its first ask, marked
      // Its wait began at that ask, a pace ago at least when it came as
      // told; the marks keep no time. Counted from now, it would go before
      // no place whose wait began a second earlier, and a line whose
      // addresses all asked within the last second or two kept it out.
      asking.since = now > pace ? now - pace : 0;
      mine = take_place(key, line, asking, now);
    } else {
      marks_.mark(key, asker);
    }
  }

  // Whether an address that waits goes before it; one at its own limit
  // cannot take the turn.
  const bool behind = std::any_of(line.places.begin(), line.places.end(), [&](const Place& place) {
    return &place != mine && waits(place, now) && place.before(asking) &&
           !(place.count >= limits_.attempts && saturating_add(place.started, window) > now);
  });
  if (asking.count >= limits_.attempts && saturating_add(asking.started, window) > now) {
    verdict = {Judgement::Kind::limited, key, false, at_least_one(asking.started + window - now)};
  } else {
    // Its turn comes with the next try the window lets out, and a pace
    // from now at the soonest when another goes before it.
    std::uint64_t wait = 0;
    if (entry) {
      const std::uint64_t elapsed = now > entry->window.started ? now - entry->window.started : 0;
      const std::uint64_t released = std::min(limit, 1 + elapsed * limit / window);
      if (entry->window.count >= released) {
        const std::uint64_t next =
            entry->window.count < limit ? (entry->window.count * window + limit - 1) / limit : window;
        wait = at_least_one(next > elapsed ? next - elapsed : 1);
      }
    }
    if (behind) wait = std::max(wait, pace);
    if (wait > 0) verdict = {Judgement::Kind::limited, key, false, wait};
  }
  if (mine && verdict.kind == Judgement::Kind::limited) {
    mine->due = saturating_add(now, verdict.retry_after);
    line_until(key, line, place_end(*mine));
  }
  if (line.places.empty()) drop_line(key);
  return verdict;
}

bool LoginWindows::is_known(const LoginTrierKeys& trier, std::uint64_t now) {
  if (trier.known) return true;
  const auto found = known_.find(trier.caller);
  return found != known_.end() && found->second > now;
}

LoginWindows::Judgement LoginWindows::judge(const LoginTrierKeys& trier, std::uint64_t now) {
  tidy(now);
  // The known have windows apart from any a stranger of the same name had,
  // so that neither goes before its time.
  if (is_known(trier, now)) {
    const std::string key = known_key(trier.caller);
    if (const Entry* own_window = live(key, now)) return own(key, *own_window, now);
    if (known_windows_ < limits_.known_bound) return {Judgement::Kind::open, key, true, 0};
  }
  if (const Entry* own_window = live(trier.caller, now)) return own(trier.caller, *own_window, now);
  const auto in_a_fold = [&]() -> std::optional<Judgement> {
    for (const auto& fold : trier.folds)
      if (const Entry* entry = live(fold, now)) return shared(fold, entry, trier.caller, now);
    return std::nullopt;
  };
  if (auto judged = in_a_fold()) return *judged;
  make_room(now);
  if (auto judged = in_a_fold()) return *judged;
  // At the bound, a newcomer shares the window of its nearest group already
  // tracked, folded for it; without one, it is refused.
  if (size() >= limits_.table_bound) {
    if (join_nearest(trier, now))
      if (auto judged = in_a_fold()) return *judged;
    const std::uint64_t first_end = ends_.empty() ? now + 1 : ends_.begin()->first;
    return {Judgement::Kind::full, {}, true, at_least_one(first_end > now ? first_end - now : 1)};
  }
  if (!trier.folds.empty()) {
    const auto under = beneath_.find(trier.folds.front());
    const std::size_t members = under == beneath_.end() ? 0 : under->second.members;
    if (members >= limits_.members_per_group) return shared(trier.folds.front(), nullptr, trier.caller, now);
  }
  return {Judgement::Kind::open, trier.caller, true, 0};
}

void LoginWindows::count(const LoginTrierKeys& trier, const Judgement& judged, std::uint64_t now) {
  if (judged.kind == Judgement::Kind::full) return;
  const bool known = judged.window == known_key(trier.caller);
  const bool own_window = known || judged.window == trier.caller;
  if (judged.fresh && !windows_.contains(judged.window)) {
    Entry entry{Window{now, 0, own_window ? limits_.attempts : limits_.group_attempts}, {}, !own_window, known};
    if (own_window) {
      if (!known) entry.folds = trier.folds;
    } else if (const auto at = std::find(trier.folds.begin(), trier.folds.end(), judged.window); at != trier.folds.end()) {
      entry.folds.assign(at + 1, trier.folds.end());
    }
    insert(judged.window, std::move(entry));
  }
  const auto found = windows_.find(judged.window);
  if (found == windows_.end()) return;
  found->second.window.count = add_u32(found->second.window.count, 1);
  if (own_window) return;
  const auto line = lines_.find(judged.window);
  if (line == lines_.end()) return;
  Place* mine = place_of(line->second, trier.caller, now);
  if (!mine) return;
  mine->had_turn = true;
  mine->last_turn = now;
  if (mine->count == 0 || saturating_add(mine->started, limits_.window_seconds) <= now) {
    mine->started = now;
    mine->count = 0;
  }
  mine->count = add_u32(mine->count, 1);
  line_until(judged.window, line->second, place_end(*mine));
}

void LoginWindows::signed_in(const LoginTrierKeys& trier, std::uint64_t now) {
  erase(trier.caller);
  erase(known_key(trier.caller));
  for (const auto& fold : trier.folds) {
    const auto line = lines_.find(fold);
    if (line == lines_.end()) continue;
    const std::size_t before = line->second.places.size();
    std::erase_if(line->second.places, [&](const Place& place) { return place.key == trier.caller; });
    places_ -= before - line->second.places.size();
    if (line->second.places.empty()) drop_line(fold);
  }
  if (trier.known) return;
  if (const auto found = known_.find(trier.caller); found != known_.end()) {
    known_ends_.erase({found->second, trier.caller});
    known_.erase(found);
  }
  if (known_.size() >= limits_.known_bound && !known_ends_.empty()) {
    known_.erase(known_ends_.begin()->second);
    known_ends_.erase(known_ends_.begin());
  }
  const std::uint64_t until = saturating_add(now, limits_.known_seconds);
  known_.emplace(trier.caller, until);
  known_ends_.emplace(until, trier.caller);
}

std::optional<LoginWindows::Window> LoginWindows::window(const std::string& key) const {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return std::nullopt;
  return found->second.window;
}

}  // namespace tavrin
