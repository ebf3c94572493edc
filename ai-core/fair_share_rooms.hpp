#pragma once
// Every room of the server that cannot take back, with its size and what it
// keeps by the one fair-share rule (ai-core/fair_share.hpp): K, the callers
// it serves at once whatever each holds; the unit it keeps free for each of
// them; and the most one group (a network, the proxy's account) holds, as
// one caller or beyond. Each room's header points here; its own sentence
// says what it keeps.
//
// | room | size | K | unit | a group's bound |
// |---|---|---|---|---|
// | active jobs (ai-core/jobs/job_limits.hpp) | `max_queue` (64) | 16 | a job | `max_per_client` (16) |
// | unread records (the same) | 20,000 records but `max_queue`, within half the memory | 256 | a record | its part |
// | job turns (ai-core/jobs/job_room.hpp) | 4,096 | 256 | a turn | its part |
// | upload slots (ai-server/files/file_store.hpp) | 16 | 8 | a slot | its part |
// | streams on own jobs (ai-server/jobs/job_event_streams.hpp) | 128 | 32 | a stream | its part; 8 on one job |
// | streams on others' jobs (the same) | 32 | 8 | a stream | its part; 16 on one job |
// | keyed bodies in flight (ai-server/front_door/body_budget.hpp) | the body budget | 16 | 1/32 of it | its part |
// | keyless bodies in flight (the same) | a quarter of the budget | 16 | 1/32 of that | its part |
// | the places of a body line (the same) | 64 | 16 | a place | its part |
//
// A room keeps a unit for each of the next callers up to its K, at most
// half of it: one too small for K - 1 units in its half serves one more
// caller than the units that fit there. The unread records are at most as
// many as half of `max_memory_bytes` above the job table's base holds, at
// 4 KiB a record (13,312 with the default 128 MiB).
#include <cstddef>
#include <cstdint>

#include "ai-core/fair_share.hpp"

namespace tavrin::share_rooms {

constexpr ShareReserve active_jobs_reserve(std::uint64_t max_per_client) { return {16, 1, max_per_client}; }

inline constexpr ShareReserve unread_records_reserve{256, 1};

inline constexpr std::size_t job_turns = 4096;
inline constexpr ShareReserve job_turns_reserve{256, 1};

inline constexpr unsigned upload_slots = 16;
inline constexpr ShareReserve upload_slots_reserve{8, 1};

inline constexpr std::size_t own_event_streams = 128;
inline constexpr ShareReserve own_event_streams_reserve{32, 1};
inline constexpr std::size_t own_event_streams_per_job = 8;
inline constexpr std::size_t followers_event_streams = 32;
inline constexpr ShareReserve followers_event_streams_reserve{8, 1};
inline constexpr std::size_t followers_event_streams_per_job = 16;

// A room of bodies keeps, for each of its 16 next callers, a unit of a
// thirty-second of its bytes: half of it for all of them.
inline constexpr std::uint64_t body_callers = 16;
constexpr ShareReserve bodies_reserve(std::uint64_t room) {
  const std::uint64_t unit = room / (2 * body_callers);
  return {body_callers, unit == 0 ? 1 : unit};
}
constexpr ShareReserve keyed_bodies_reserve(std::uint64_t budget) { return bodies_reserve(budget); }
constexpr ShareReserve keyless_bodies_reserve(std::uint64_t quarter) { return bodies_reserve(quarter); }
inline constexpr std::size_t body_line_places = 64;
inline constexpr ShareReserve body_line_places_reserve{body_callers, 1};

}  // namespace tavrin::share_rooms
