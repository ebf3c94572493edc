#pragma once
// The publicly trusted roots for TLS server authentication, embedded at build
// time from the distribution's bundle (the Mozilla list): the system store
// is never read at run time.
#include <string_view>

namespace tavrin::platform {

std::string_view built_in_public_roots();

}  // namespace tavrin::platform
