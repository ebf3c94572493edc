#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/jobs/job_room.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;

namespace {
namespace room_for_job_test {

using tavrin::test_helpers::parse;

constexpr std::uint64_t now = 10'000;
constexpr std::uint64_t retention = 600;

Job finished(std::string id, JobStatus status = JobStatus::completed) {
  Job job;
  job.metadata.id = std::move(id);
  job.metadata.owner = "key:a";
  job.metadata.status = status;
  job.metadata.completed_at = 9'000;
  // Its end was had: its record may make room.
  job.delivered = true;
  return job;
}

Job with_result(Job job, std::uint64_t bytes, bool delivered, std::uint64_t completed_at = 9'000) {
  job.result = parse("[]");
  job.result_bytes = bytes;
  job.delivered = delivered;
  job.metadata.completed_at = completed_at;
  return job;
}

Job in_progress_job(std::string id, std::uint64_t estimate) {
  Job job = finished(std::move(id), JobStatus::queued);
  job.result_bytes = estimate;
  return job;
}

Job owned(Job job, std::string owner) {
  job.metadata.owner = std::move(owner);
  return job;
}

// The records that go, by id, and the unread results dropped, or the
// refusal with the turn it keeps; asked by the one owner of most tables.
std::string room_text(const JobTable& table, std::uint64_t estimate, std::uint64_t budget, std::size_t cap,
                      std::vector<std::uint64_t> kept = {}, std::string_view owner = "key:a") {
  const auto room = room_for_job(table, owner, estimate, kept, budget, cap, now, retention);
  if (!room) {
    std::string text = api_error_text(room.error().error);
    if (room.error().keeps_turn) text += ", keeps its turn";
    return text;
  }
  std::string text = "room";
  for (const std::size_t position : room->records) text += " " + table[position].metadata.id;
  for (const std::size_t position : room->dropped) text += " -" + table[position].metadata.id;
  return text;
}

std::uint64_t estimate_with(const JobTable& table, std::uint64_t estimate) {
  return queue_memory_estimate(table, estimate);
}

TEST(RoomForJob, RecordsThatMayGoMakeRoomAfterTheDeliveredResults) {
  Job awaiting = finished("awaiting");
  awaiting.awaiting_record = true;
  Job held = finished("held");
  held.holders = 1;
  const JobTable table{with_result(finished("unread"), 1'000, false), held, in_progress_job("active", 100), awaiting,
                       with_result(finished("delivered"), 1'000, true), finished("r5"), finished("r6")};
  const std::uint64_t total = estimate_with(table, 1'000);
  const std::size_t no_cap = 100;
  EXPECT_EQ(room_text(table, 1'000, total, no_cap), "room") << "within the budget";
  EXPECT_EQ(room_text(table, 1'000, total - 1'000, no_cap), "room") << "the delivered result is enough, once durable";
  EXPECT_EQ(room_text(table, 1'000, total - 1'001, no_cap), "room delivered")
      << "a byte more: the oldest record that may go, its result with it";
  EXPECT_EQ(room_text(table, 1'000, total - 1'000 - 2 * 4'096, no_cap), "room delivered r5");
  EXPECT_EQ(room_text(table, 1'000, total - 1'000 - 3 * 4'096, no_cap), "room delivered r5 r6");
  EXPECT_EQ(room_text(table, 1'000, total, table.size()), "room delivered") << "at the cap one goes for the new one";
  EXPECT_EQ(room_text(table, 1'000, total - 1'001, table.size()), "room delivered") << "that one serves both";
}

// Refused, a job is told when room can come: a second, for its turn, where
// work in progress holds enough that its end can make the room; the time
// enough unread results have expired where only they do; past those, the
// time the records of unread ends leave; a day where nothing known is
// enough, for whatever holds it has gone by then.
TEST(RoomForJob, ARefusalSaysWhenRoomCanCome) {
  const JobTable working{in_progress_job("active", 50'000), with_result(finished("unread"), 10'000, false, 9'500)};
  const std::uint64_t total = estimate_with(working, 1'000);
  // The active job's estimate, record and fourfold margin beyond the new job's.
  const std::uint64_t in_progress = 50'000 + 4'096 + 4 * (50'000 - 1'000);
  EXPECT_EQ(room_text(working, 1'000, total - in_progress, 100), "QUEUE_FULL (429) retry after 1 s, keeps its turn");
  EXPECT_EQ(room_text(working, 1'000, total - in_progress - 14'096, 100),
            "QUEUE_FULL (429) retry after 100 s, keeps its turn")
      << "with the unread result's expiry";
  EXPECT_EQ(room_text(working, 1'000, total - in_progress - 14'097, 100), "QUEUE_FULL (429) retry after 86400 s");
  Job failed = finished("failed", JobStatus::failed);
  failed.delivered = false;
  const JobTable left{in_progress_job("active", 50'000), failed};
  EXPECT_EQ(room_text(left, 1'000, estimate_with(left, 1'000) - in_progress - 1, 100),
            "QUEUE_FULL (429) retry after 85400 s")
      << "the failed job's unread end leaves a day after it ended";

  const JobTable unread{with_result(finished("later"), 20'000, false, 9'600),
                        with_result(finished("sooner"), 20'000, false, 9'500)};
  const std::uint64_t held = estimate_with(unread, 1'000);
  EXPECT_EQ(room_text(unread, 1'000, held - 24'096, 100), "QUEUE_FULL (429) retry after 100 s, keeps its turn");
  EXPECT_EQ(room_text(unread, 1'000, held - 24'097, 100), "QUEUE_FULL (429) retry after 200 s, keeps its turn")
      << "both must expire";

  const JobTable empty;
  const std::uint64_t alone = estimate_with(empty, 1'000);
  EXPECT_EQ(room_text(empty, 1'000, alone, 100), "room");
  EXPECT_EQ(room_text(empty, 1'000, alone, 100, {1'000'000}), "QUEUE_FULL (429) retry after 1 s, keeps its turn")
      << "a turn kept before it counts as work in progress";
}

// Four owners' unread results fill the room: a fifth owner's job, within
// its part, takes the oldest results of the owners most over theirs; they
// stay refused themselves, and an unread end is never a record that goes.
TEST(RoomForJob, UnreadResultsOfOwnersOverTheirPartMakeRoomForOneWithin) {
  const std::uint64_t result = 1'000'000;
  JobTable table;
  for (const char* owner : {"key:a", "key:b", "key:c", "key:d"})
    for (int i = 0; i < 3; ++i)
      table.push_back(owned(with_result(finished(std::string(owner) + "-" + std::to_string(i)), result, false,
                                        9'000 + static_cast<std::uint64_t>(i)),
                            owner));
  table.push_back(owned(with_result(finished("b-extra"), result, false, 9'100), "key:b"));
  Job failed_unread = owned(finished("b-failed", JobStatus::failed), "key:b");
  failed_unread.delivered = false;
  table.push_back(failed_unread);
  // Room for what they hold and not a byte more.
  const std::uint64_t budget = queue_memory_estimate(table, std::nullopt);
  EXPECT_EQ(room_text(table, 1'000, budget, 100, {}, "key:e"), "room -key:b-0");
  // Two results' worth: the most over first, then whoever is next most over.
  EXPECT_EQ(room_text(table, 1'000, budget - result, 100, {}, "key:e"), "room -key:b-0 -key:b-1");
  // One of the four, within its part, takes from the one most over it; once
  // the room is so small that it is over its part too, it takes nothing.
  EXPECT_EQ(room_text(table, 1'000, budget, 100, {}, "key:a"), "room -key:b-0");
  EXPECT_EQ(room_text(table, 1'000, budget - 3 * result, 100, {}, "key:a").substr(0, 10), "QUEUE_FULL");
}

// The threshold the order replaced refused a newcomer once the room divided
// among the owners was smaller than one answer: 52, 64 or 500 owners each
// leaving one or two answers of a megabyte unread filled 48 MiB for good.
// In the order, the newcomer's job and its answer take the oldest results
// of those holding the most; so does a chat of one of them, whose answer
// its client waits for, and its own owner's results go first.
TEST(StoreJobResult, ManyOwnersLeavingAnswersUnreadLeaveANewcomerServed) {
  constexpr std::uint64_t megabyte = 1'000'000;
  constexpr std::uint64_t budget = table_base_memory + 48 * 1'048'576;
  for (const std::size_t owners : {52u, 64u, 500u}) {
    SCOPED_TRACE(owners);
    JobTable table;
    std::uint64_t completed = 5'000;
    // One or two each, oldest first, for as long as they fit.
    for (std::size_t i = 0; i < owners; ++i)
      for (std::size_t n = 0; n < 1 + i % 2; ++n) {
        Job job = owned(with_result(finished("r" + std::to_string(table.size())), megabyte, false, completed++),
                        "key:" + std::to_string(i));
        table.push_back(std::move(job));
        if (queue_memory_estimate(table, std::nullopt) > budget) {
          table.erase(table.size() - 1);
          i = owners;
          break;
        }
      }
    for (const auto& [owner, answering] : {std::pair{"key:newcomer", false}, std::pair{"key:1", true}}) {
      const std::string id = std::string(owner) + "-job";
      const auto claim = answering ? FairShare::Claim::answer : FairShare::Claim::share;
      auto room = room_for_job(table, owner, 2'000, {}, budget, 20'000, now, retention, claim);
      ASSERT_TRUE(room) << owner << ": " << api_error_text(room.error().error);
      for (const std::size_t position : room->dropped) drop_unread_result(table[position]);
      (void)table.take(room->records);
      Job job = owned(in_progress_job(id, 2'000), owner);
      job.delivered = false;
      job.answering = job.holders = answering ? 1 : 0;
      table.push_back(std::move(job));
      (void)store_job_result(table, id, json::Value(std::string(megabyte, 'x')), now, budget);
      const Job* stored = table.find(id);
      ASSERT_TRUE(stored) << owner;
      EXPECT_EQ(stored->metadata.status, JobStatus::completed) << owner;
      EXPECT_LE(queue_memory_estimate(table, std::nullopt), budget) << owner;
    }
    std::size_t lost = 0;
    for (const Job& job : table)
      if (job.metadata.result_unavailable) {
        ++lost;
        const int index = std::atoi(job.metadata.owner.c_str() + 4);
        EXPECT_EQ(index % 2, 1) << job.metadata.id << " of " << job.metadata.owner << ": those leaving two give way first";
      }
    EXPECT_GE(lost, 2u);
  }
}

TEST(RoomForJob, AtTheCapWithNoRecordThatMayGo) {
  Job held = finished("held");
  held.holders = 1;
  const JobTable unread{with_result(finished("unread"), 1'000, false, 9'500), in_progress_job("active", 100)};
  EXPECT_EQ(room_text(unread, 100, std::numeric_limits<std::uint64_t>::max(), 2), "QUEUE_FULL (429) retry after 100 s")
      << "the unread result's expiry lets its record go";
  const JobTable busy{held, in_progress_job("active", 100)};
  EXPECT_EQ(room_text(busy, 100, std::numeric_limits<std::uint64_t>::max(), 2), "QUEUE_FULL (429) retry after 85400 s")
      << "the held record leaves a day after its job ended at the latest";
}

// Ends left unread keep their records for a day, and nothing takes them
// back. On a budget of 24 MiB and 48 MiB, one key and then a hundred new
// ones each leave every end unread until refused: the records of the first
// alone filled the memory before the room of unread records, and then every
// caller was refused for a day. Now each is refused by its part of that
// room, which keeps half the memory for the work, and a new key's job is
// admitted beside them.
TEST(RoomForJob, EndsLeftUnreadNeverFillTheMemory) {
  Settings settings = default_settings();
  settings.max_memory_bytes = table_base_memory + 48 * 1'048'576;
  JobTable table;
  JobTurns turns;
  int next = 0;
  const auto ask = [&](const std::string& owner) {
    const std::string submission = "s" + std::to_string(next);
    return admission_room(table, turns, RoomAsk{owner, submission, 1'048'576, false}, settings, 20'000, now);
  };
  const auto leave_unread = [&](const std::string& owner, int ends) {
    for (int end = 0; end < ends; ++end) {
      Job job = owned(finished("u" + std::to_string(next++)), owner);
      job.delivered = false;
      job.metadata.completed_at = now;
      table.push_back(std::move(job));
    }
  };
  // The first key's ends, a batch at a time while it is admitted.
  Result<JobRoom> room = ask("key:first");
  for (; room; room = ask("key:first")) leave_unread("key:first", 64);
  EXPECT_EQ(api_error_text(room.error()), "QUEUE_FULL (429) retry after 86400 s") << "when its first end leaves";
  const std::uint64_t half = (settings.max_memory_bytes - table_base_memory) / 2;
  EXPECT_LE(table.size() * job_record_memory, half + 64 * job_record_memory) << "within a batch of half the memory";
  for (int key = 0; key < 100; ++key) {
    const std::string owner = "key:" + std::to_string(key);
    int admitted = 0;
    for (; ask(owner); ++admitted) leave_unread(owner, 1);
    EXPECT_GE(admitted, 1) << owner;
  }
  const Result<JobRoom> newcomer = ask("key:new");
  EXPECT_TRUE(newcomer.has_value()) << api_error_text(newcomer.error()) << " beside " << table.size() << " ends";
}

// A turn holds room once its caller has come again as told, until the time
// it was told next and the grace pass; one that asks before its time goes to
// the back of the line and holds nothing.
TEST(JobTurns, ATurnHoldsOnlyOnceItsCallerCameAgainAsTold) {
  using Ask = JobTurns::Ask;
  JobTurns turns;
  EXPECT_EQ(turns.asks("key:a", "large", now), Ask::first);
  EXPECT_TRUE(turns.keep("key:a", "large", 8'000, now + 1, now));
  EXPECT_TRUE(turns.keep("key:b", "medium", 2'000, now + 1, now));
  EXPECT_EQ(turns.ahead("key:d", "new", now), std::vector<std::uint64_t>{}) << "nobody has come again yet";
  EXPECT_EQ(turns.asks("key:a", "large", now), Ask::early);
  EXPECT_EQ(turns.asks("key:a", "large", now + 1), Ask::on_time);
  EXPECT_EQ(turns.asks("key:a", "other", now + 1), Ask::first);
  EXPECT_TRUE(turns.keep("key:a", "large", 8'000, now + 2, now + 1));
  EXPECT_TRUE(turns.keep("key:b", "medium", 2'000, now + 3, now + 1));
  EXPECT_EQ(turns.ahead("key:d", "new", now + 1), (std::vector<std::uint64_t>{8'000, 2'000}));
  EXPECT_EQ(turns.ahead("key:b", "medium", now + 1), std::vector<std::uint64_t>{8'000});
  EXPECT_EQ(turns.ahead("key:a", "large", now + 1), std::vector<std::uint64_t>{}) << "the first has nobody before it";
  EXPECT_EQ(turns.ahead("key:a", "other", now + 1), (std::vector<std::uint64_t>{8'000, 2'000}))
      << "another submission of the owner comes after its turn";
  EXPECT_FALSE(turns.keep("key:a", "other", 1'000, now + 2, now + 1)) << "one turn for an owner";
  // It asks again before its time: behind the one it stood before, holding nothing.
  EXPECT_TRUE(turns.keep("key:a", "large", 8'000, now + 4, now + 1));
  EXPECT_EQ(turns.ahead("key:d", "new", now + 1), std::vector<std::uint64_t>{2'000});
  EXPECT_EQ(turns.ahead("key:a", "large", now + 1), std::vector<std::uint64_t>{2'000});
  EXPECT_EQ(turns.ahead("key:d", "new", now + 3 + turn_grace_seconds), std::vector<std::uint64_t>{2'000})
      << "within its grace";
  EXPECT_EQ(turns.ahead("key:d", "new", now + 4 + turn_grace_seconds), std::vector<std::uint64_t>{}) << "lapsed";
  EXPECT_EQ(turns.size(), 1u) << "the one told later";
  turns.forget("key:a");
  EXPECT_EQ(turns.size(), 0u);
}

// Past the bound on turns a new owner's turn is not kept, and no turn kept
// gives way to it: the large job that waits longest keeps its place however
// many cheap owner names come after it. One group's members keep no more
// turns than it would as one caller, and leave a turn for each of the next
// callers up to the room's K.
TEST(JobTurns, PastTheBoundANewOwnersTurnIsRefusedNeverAWaitingOne) {
  const std::size_t bound = share_rooms::job_turns;
  const std::uint64_t kept_callers = share_rooms::job_turns_reserve.callers;
  JobTurns turns;
  ASSERT_TRUE(turns.keep("key:large", "6 MB", 6'000'000, now + 1, now));
  ASSERT_TRUE(turns.keep("key:large", "6 MB", 6'000'000, now + 2, now + 1));
  std::size_t kept = 1;
  for (std::size_t i = 0; i < 5'000; ++i)
    kept += turns.keep("key:" + std::to_string(i), "s", 1, now + 60, now + 1) ? 1 : 0;
  EXPECT_EQ(kept, bound);
  EXPECT_EQ(turns.size(), bound);
  EXPECT_EQ(turns.ahead("key:large", "6 MB", now + 2), std::vector<std::uint64_t>{}) << "still the first";
  EXPECT_EQ(turns.ahead("key:late", "s", now + 2).front(), 6'000'000u);
  EXPECT_TRUE(turns.keep("key:large", "6 MB", 6'000'000, now + 3, now + 2)) << "renewed by its owner";
  EXPECT_TRUE(turns.keep("key:late", "s", 1, now + 200, now + 67)) << "once the others lapsed";

  JobTurns forged;
  for (int i = 0; i < 5'000; ++i) {
    const std::string member = "account:33 via 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    (void)forged.keep(member, "s", 1, now + 60, now);
  }
  EXPECT_EQ(forged.size(), bound - (kept_callers - 1)) << "alone, all but the next ones'";
  for (std::uint64_t other = 1; other < kept_callers; ++other)
    EXPECT_TRUE(forged.keep("2001:db8:" + std::to_string(other) + "::/64", "s", 1, now + 60, now)) << other;
  EXPECT_EQ(forged.size(), bound);
  EXPECT_FALSE(forged.keep("key:other", "s", 1, now + 60, now)) << "the kept callers keep them all";
}

// A full queue of 64 (16 keys holding 4 places each). A caller holding no
// place keeps a turn, and holds the next place once it has come again as
// told: a newcomer that came after it finds the place taken, and is told to
// come again when its own comes; one that holds places keeps no turn; one
// that asks again before its time is told a second more and holds nothing.
TEST(JobTurns, ACallerWithoutAPlaceInAFullQueueHasTheNextPlaceOnceItCameAgainAsTold) {
  JobTable table;
  for (int owner = 0; owner < 16; ++owner)
    for (int job = 0; job < 4; ++job)
      table.push_back(owned(in_progress_job("j" + std::to_string(owner * 4 + job), 2'048), "key:" + std::to_string(owner)));
  Settings settings = default_settings();
  JobTurns turns;
  const auto ask = [&](std::string_view owner, std::string_view submission, std::uint64_t at) {
    const auto room = admission_room(table, turns, RoomAsk{owner, submission, 2'048, true}, settings, 20'000, at);
    return room ? std::string("admitted") : api_error_text(room.error());
  };
  // No job has run: a job's turn at the engine counts 5 s.
  EXPECT_EQ(ask("key:chat", "c1", now), "QUEUE_FULL (429) retry after 5 s");
  EXPECT_EQ(ask("key:0", "more", now), "QUEUE_FULL (429) retry after 5 s");
  EXPECT_EQ(turns.size(), 1u) << "the owner holding places keeps none";
  EXPECT_EQ(ask("key:chat", "c1", now + 5), "QUEUE_FULL (429) retry after 5 s") << "it came as told";
  EXPECT_EQ(ask("key:early", "e1", now + 5), "QUEUE_FULL (429) retry after 10 s") << "behind the chat's turn";
  EXPECT_EQ(ask("key:early", "e1", now + 6), "QUEUE_FULL (429) retry after 11 s") << "a second more";
  finish_job(table[0], json::Value(nullptr), now + 6);
  EXPECT_EQ(ask("key:new", "n1", now + 7), "QUEUE_FULL (429) retry after 10 s") << "the place is the chat's";
  EXPECT_EQ(ask("key:early", "e1", now + 8), "QUEUE_FULL (429) retry after 11 s");
  EXPECT_EQ(ask("key:chat", "c1", now + 10), "admitted");
  EXPECT_EQ(ask("key:new", "n1", now + 17), "admitted") << "its turn was not yet holding: the chat's place went";
}

// One device of a network's /24 holds its sixteen places in the queue and
// asks again from many of its addresses, round robin, twenty times a second
// (an address every 1.6 s on 32 addresses, every 12.25 s on 245), each job
// of its own running a second: a colleague on that /24 that waits as told
// is admitted within three tries, for the device's addresses ask before
// their time or long after it.
TEST(JobTurns, AColleagueWaitingAsToldIsAdmittedBesideADevicesManyAddresses) {
  for (const int addresses : {32, 245}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    const std::string network = "192.168.77.0/24";
    const auto address = [&](int host) { return network + " via 192.168.77." + std::to_string(host); };
    Settings settings = default_settings();
    JobTable table;
    // The last runs took a second each.
    for (int run = 0; run < 16; ++run) {
      Job ran = owned(finished("ran" + std::to_string(run)), address(1 + run));
      ran.metadata.started_at = now - 100 + static_cast<std::uint64_t>(run);
      ran.metadata.completed_at = *ran.metadata.started_at + 1;
      table.push_back(std::move(ran));
    }
    for (int place = 0; place < 16; ++place)
      table.push_back(owned(in_progress_job("d" + std::to_string(place), 2'048), address(1 + place)));
    JobTurns turns;
    int next_job = 16;
    int next_address = 0;
    const std::string colleague = network + " via 192.168.77.200";
    std::uint64_t told = now;
    int tries = 0;
    bool admitted = false;
    // Twenty times a second an address of the device asks; each second one
    // of the device's jobs ends.
    for (std::uint64_t tick = 0; tick < 20 * 60 && !admitted; ++tick) {
      const std::uint64_t at = now + tick / 20;
      if (tick % 20 == 0) {
        for (const std::size_t position : table.active_positions())
          if (table[position].metadata.owner != colleague) {
            finish_job(table[position], json::Value(nullptr), at);
            break;
          }
      }
      if (tick % 20 == 10 && at >= told) {
        ++tries;
        const auto room = admission_room(table, turns, RoomAsk{colleague, "chat", 2'048, true}, settings, 20'000, at);
        if (room) {
          admitted = true;
          break;
        }
        ASSERT_EQ(room.error().code, "QUEUE_FULL");
        told = at + room.error().retry_after.value_or(1);
      }
      const std::string device = address(1 + next_address++ % addresses);
      const std::string submission = "s" + device;
      if (admission_room(table, turns, RoomAsk{device, submission, 2'048, false}, settings, 20'000, at))
        table.push_back(owned(in_progress_job("d" + std::to_string(next_job++), 2'048), device));
    }
    EXPECT_TRUE(admitted);
    EXPECT_LE(tries, 3);
  }
}

// Owners of many groups keep, renew and have their turns while time
// passes, asking again before their time, as told or long after it: a turn
// kept stays until its owner has it or its time and grace have passed,
// however many other owners ask; it holds room once its owner came again as
// told, in the place it has kept since it last asked before its time; a new
// owner is refused a turn only where its group keeps some, or the room's K
// groups do.
RC_GTEST_PROP(JobTurns, NoWaitingTurnIsErasedAndEachHoldsInItsPlace, ()) {
  struct Ask {
    int owner;
    bool redeem;
    std::uint64_t later;
    std::uint64_t wait;
  };
  const int owners = *rc::gen::inRange(1, 6'000);
  const auto asks = *rc::gen::scale(20.0, rc::gen::container<std::vector<Ask>>(rc::gen::build<Ask>(
      rc::gen::set(&Ask::owner, rc::gen::weightedOneOf<int>({{1, rc::gen::inRange(0, std::min(owners, 8))},
                                                             {3, rc::gen::inRange(0, owners)}})),
      rc::gen::set(&Ask::redeem, rc::gen::weightedElement<bool>({{9, false}, {1, true}})),
      rc::gen::set(&Ask::later, rc::gen::weightedElement<std::uint64_t>({{20, 0}, {2, 1}, {1, 3}, {1, 7}})),
      rc::gen::set(&Ask::wait, rc::gen::inRange<std::uint64_t>(1, 4)))));
  const auto name = [](int owner) {
    return owner % 2 ? "key:" + std::to_string(owner)
                     : "net" + std::to_string(owner % 5) + " via 10.0." + std::to_string(owner / 256) + "." +
                           std::to_string(owner % 256);
  };
  JobTurns turns;
  std::uint64_t clock = now;
  // Each kept turn as its owner knows it, in line.
  struct Kept {
    std::string owner;
    std::uint64_t told = 0;
    bool holds = false;
  };
  std::vector<Kept> line;
  for (const Ask& ask : asks) {
    clock += ask.later;
    std::erase_if(line, [&](const Kept& turn) { return turn.told + turn_grace_seconds < clock; });
    const std::string owner = name(ask.owner);
    const auto mine = std::find_if(line.begin(), line.end(), [&](const Kept& turn) { return turn.owner == owner; });
    if (ask.redeem) {
      turns.redeem(owner, "s");
      if (mine != line.end()) line.erase(mine);
    } else if (turns.keep(owner, "s", 1, clock + ask.wait, clock)) {
      if (mine == line.end()) {
        line.push_back(Kept{owner, clock + ask.wait, false});
      } else if (clock < mine->told) {
        line.erase(mine);
        line.push_back(Kept{owner, clock + ask.wait, false});
      } else {
        mine->told = clock + ask.wait;
        mine->holds = true;
      }
    } else {
      RC_ASSERT(mine == line.end());
      // Refused only where its group keeps turns already, or the kept callers do.
      std::set<std::string> groups;
      for (const Kept& turn : line) groups.insert(std::string(share_name(turn.owner).group));
      RC_ASSERT(groups.contains(std::string(share_name(owner).group)) ||
                groups.size() >= share_rooms::job_turns_reserve.callers);
    }
    // Lapsed turns go as turns are next looked at.
    (void)turns.ahead("key:none", "s", clock);
    RC_ASSERT(turns.size() == line.size());
    RC_ASSERT(turns.size() <= share_rooms::job_turns);
  }
  // Every turn still kept sees those holding before it, and only those, ahead of it.
  std::size_t holding = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i % std::max<std::size_t>(1, line.size() / 8) == 0)
      RC_ASSERT(turns.ahead(line[i].owner, "s", clock).size() == holding);
    holding += line[i].holds ? 1 : 0;
  }
  RC_ASSERT(turns.ahead("key:none", "s", clock).size() == holding);
}

}  // namespace room_for_job_test
}  // namespace
