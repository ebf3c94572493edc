#pragma once
// A system library opened at its first use instead of linked: a program pays
// for loading it, and everything it pulls in, only when it needs it.
#include <dlfcn.h>

#include <string>

namespace tavrin::platform {

// The library, opened for the life of the process, or null with the loader's
// reason in `error`.
inline void* open_shared_library(const char* name, std::string& error) {
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    error = why ? why : std::string(name) + ": cannot be loaded";
  }
  return library;
}

// One function of an opened library into `slot`; false when it has none such.
template <typename Function>
bool resolve_function(void* library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  return slot != nullptr;
}

}  // namespace tavrin::platform
