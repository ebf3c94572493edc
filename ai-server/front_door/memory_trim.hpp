#pragma once
// Freed heap memory goes back to the system. The C library keeps what a
// burst of requests took, in holes between blocks still in use, until it is
// told to give it back. So every release of request or connection memory is
// noted; once a megabyte has been noted since the last trim, however many
// small buffers made it up, one trim runs a moment later. Trims are at least
// a second apart: a flood pays for one a second at most.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace tavrin::server {

// `bytes` of heap memory were freed; a trim that is due runs on `executor`.
void note_memory_freed(const boost::asio::any_io_executor& executor, std::size_t bytes);

// A connection ended: what it held besides its read buffer of `buffer_bytes`
// (its record, parser and coroutine frames, or its HTTP/2 session; and its
// TLS session on top when `secure`) is noted as freed with the buffer.
void note_connection_freed(const boost::asio::any_io_executor& executor, bool secure, std::size_t buffer_bytes);

// Fixes the allocator's thresholds, once at start: blocks of 256 KiB and
// more are mapped on their own and unmapped when freed, and a heap's free
// top past 128 KiB goes back at once. Left to itself, glibc raises both
// after a large block is freed (to 32 MiB and 64 MiB): a burst of large
// bodies then leaves tens of MiB at the top of each thread's heap, which
// no trim takes back.
void fix_allocator_thresholds();

}  // namespace tavrin::server
