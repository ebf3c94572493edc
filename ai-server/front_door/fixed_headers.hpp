#pragma once
// The five headers every answer carries, the transport's own failures included.
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// Sets each fixed header, replacing a value of the same name.
void set_fixed_headers(HttpResponse& response);

}  // namespace tavrin::server
