#pragma once

namespace tavrin::test_support {

// A free TCP port for a server of a test to bind, below the kernel's
// ephemeral range, so that no outgoing connection of a test running beside
// takes it before the server binds it.
unsigned short free_port();

}  // namespace tavrin::test_support
