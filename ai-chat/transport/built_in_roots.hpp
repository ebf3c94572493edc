#pragma once
// The public roots the chat program trusts, embedded at build time from the
// distribution's bundle (the Mozilla list): never the system store at run time.
#include <string_view>

namespace tavrin::chat {

std::string_view built_in_roots();

}  // namespace tavrin::chat
