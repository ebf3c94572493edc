#include "ai-core/front_door/login_windows.hpp"

#include <algorithm>

#include "ai-core/saturating.hpp"

namespace tavrin {

namespace {

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

}  // namespace

void LoginWindows::insert(const std::string& key, Entry entry) {
  ends_.emplace(saturating_add(entry.window.started, limits_.window_seconds), key);
  if (!entry.folds.empty()) children_[entry.folds.front()].insert(key);
  windows_.insert_or_assign(key, std::move(entry));
}

void LoginWindows::erase(const std::string& key) {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return;
  ends_.erase({saturating_add(found->second.window.started, limits_.window_seconds), key});
  if (!found->second.folds.empty()) {
    const auto parent = children_.find(found->second.folds.front());
    if (parent != children_.end()) {
      parent->second.erase(key);
      if (parent->second.empty()) children_.erase(parent);
    }
  }
  windows_.erase(found);
}

void LoginWindows::expire(std::uint64_t now) {
  while (!ends_.empty() && ends_.begin()->first <= now) erase(std::string(ends_.begin()->second));
}

bool LoginWindows::fold_once() {
  // Every coarser key, with the entries beneath it and how many coarser
  // keys are left above it (2 for an IPv6 /64, 0 for a /48 or an IPv4 /24).
  struct Beneath {
    std::vector<std::string> entries;
    std::size_t above = 0;
  };
  std::unordered_map<std::string, Beneath> beneath;
  for (const auto& [key, entry] : windows_) {
    for (std::size_t at = 0; at < entry.folds.size(); ++at) {
      Beneath& under = beneath[entry.folds[at]];
      under.entries.push_back(key);
      under.above = entry.folds.size() - at - 1;
    }
  }
  // The finest folds first (addresses into their network, a /64 into its
  // /56 before a /56 into its /48), and of those the one that frees most.
  const std::string* best = nullptr;
  std::size_t best_above = 0, best_freed = 0;
  for (const auto& [key, under] : beneath) {
    const std::size_t freed = under.entries.size() - (windows_.contains(key) ? 0 : 1);
    if (freed == 0) continue;
    if (best && (under.above < best_above ||
                 (under.above == best_above && (freed < best_freed || (freed == best_freed && key > *best)))))
      continue;
    best = &key;
    best_above = under.above;
    best_freed = freed;
  }
  if (!best) return false;
  const std::string parent = *best;
  fold_into(parent, beneath.at(parent).entries);
  return true;
}

void LoginWindows::fold_into(const std::string& parent, const std::vector<std::string>& entries) {
  Entry merged;
  if (const auto found = windows_.find(parent); found != windows_.end()) {
    merged = found->second;
  } else {
    const auto& folds = windows_.at(entries.front()).folds;
    merged.folds.assign(std::find(folds.begin(), folds.end(), parent) + 1, folds.end());
  }
  // The merged window ends with the last of its parts: no count goes early.
  for (const auto& key : entries) {
    const Window& part = windows_.at(key).window;
    merged.window.started = std::max(merged.window.started, part.started);
    merged.window.count = add_u32(merged.window.count, part.count);
    merged.window.limit = add_u32(merged.window.limit, part.limit);
  }
  for (const auto& key : entries) erase(key);
  erase(parent);
  insert(parent, std::move(merged));
}

bool LoginWindows::join_nearest(const LoginTrierKeys& trier) {
  for (const auto& fold : trier.folds) {
    std::vector<std::string> entries;
    for (const auto& [key, entry] : windows_)
      if (std::find(entry.folds.begin(), entry.folds.end(), fold) != entry.folds.end()) entries.push_back(key);
    if (entries.empty()) continue;
    fold_into(fold, entries);
    return true;
  }
  return false;
}

void LoginWindows::make_room() {
  const std::size_t fold_at = limits_.table_bound > limits_.reserve ? limits_.table_bound - limits_.reserve : 0;
  while (windows_.size() >= fold_at && fold_once()) {
  }
}

LoginWindows::Judgement LoginWindows::judge(const LoginTrierKeys& trier, std::uint64_t now) {
  expire(now);
  const auto lookup = [&]() -> const std::string* {
    if (windows_.contains(trier.caller)) return &trier.caller;
    for (const auto& fold : trier.folds)
      if (windows_.contains(fold)) return &fold;
    return nullptr;
  };
  const std::string* found = lookup();
  if (!found) {
    make_room();
    found = lookup();
  }
  if (found) {
    const Window& window = windows_.at(*found).window;
    return {window.count >= window.limit ? Judgement::Kind::limited : Judgement::Kind::open, *found, false};
  }
  // At the bound, a newcomer shares the window of its nearest group already
  // tracked, folded for it; without one, it is refused.
  if (windows_.size() >= limits_.table_bound) {
    if (!join_nearest(trier)) return {Judgement::Kind::full, {}, true};
    found = lookup();
    const Window& window = windows_.at(*found).window;
    return {window.count >= window.limit ? Judgement::Kind::limited : Judgement::Kind::open, *found, false};
  }
  if (!trier.folds.empty()) {
    const auto members = children_.find(trier.folds.front());
    if (members != children_.end() && members->second.size() >= limits_.members_per_group)
      return {Judgement::Kind::open, trier.folds.front(), true};
  }
  return {Judgement::Kind::open, trier.caller, true};
}

void LoginWindows::count(const LoginTrierKeys& trier, const Judgement& judged, std::uint64_t now) {
  if (judged.kind == Judgement::Kind::full) return;
  if (judged.fresh && !windows_.contains(judged.window)) {
    Entry entry{Window{now, 0, limits_.attempts}, {}};
    if (judged.window == trier.caller) {
      entry.folds = trier.folds;
    } else if (const auto at = std::find(trier.folds.begin(), trier.folds.end(), judged.window); at != trier.folds.end()) {
      entry.folds.assign(at + 1, trier.folds.end());
    }
    insert(judged.window, std::move(entry));
  }
  const auto found = windows_.find(judged.window);
  if (found != windows_.end()) found->second.window.count = add_u32(found->second.window.count, 1);
}

void LoginWindows::forget(const std::string& caller) { erase(caller); }

std::optional<LoginWindows::Window> LoginWindows::window(const std::string& key) const {
  const auto found = windows_.find(key);
  if (found == windows_.end()) return std::nullopt;
  return found->second.window;
}

}  // namespace tavrin
