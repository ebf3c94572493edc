#pragma once
// A value kept beside one shared member of the server state, for as long as
// that member lives: each copy of the state reaches the same value. The
// value is made on first use; guarding it is the caller's business.
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::server {

template <class Value, class Owner>
std::shared_ptr<Value> attached_to(const std::shared_ptr<Owner>& owner) {
  struct Entry {
    std::weak_ptr<Owner> owner;
    std::shared_ptr<Value> value;
  };
  static std::mutex mutex;
  static std::map<const Owner*, Entry> entries;
  std::lock_guard lock(mutex);
  // An owner that is gone may have left its address to a new one.
  std::erase_if(entries, [](const auto& entry) { return entry.second.owner.expired(); });
  Entry& entry = entries[owner.get()];
  if (!entry.value) entry = Entry{owner, std::make_shared<Value>()};
  return entry.value;
}

}  // namespace tavrin::server
