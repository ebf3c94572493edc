#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <limits>
#include <map>
#include <set>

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
    if (room.error().turn_due) text += ", turn due at " + std::to_string(*room.error().turn_due);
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
// enough unread results have expired where only they do; nothing where
// neither is enough.
TEST(RoomForJob, ARefusalSaysWhenRoomCanCome) {
  const JobTable working{in_progress_job("active", 50'000), with_result(finished("unread"), 10'000, false, 9'500)};
  const std::uint64_t total = estimate_with(working, 1'000);
  // The active job's estimate, record and fourfold margin beyond the new job's.
  const std::uint64_t in_progress = 50'000 + 4'096 + 4 * (50'000 - 1'000);
  EXPECT_EQ(room_text(working, 1'000, total - in_progress, 100), "QUEUE_FULL (429) retry after 1 s, turn due at 10000");
  EXPECT_EQ(room_text(working, 1'000, total - in_progress - 14'096, 100),
            "QUEUE_FULL (429) retry after 100 s, turn due at 10100")
      << "with the unread result's expiry";
  EXPECT_EQ(room_text(working, 1'000, total - in_progress - 14'097, 100), "QUEUE_FULL (429)");

  const JobTable unread{with_result(finished("later"), 20'000, false, 9'600),
                        with_result(finished("sooner"), 20'000, false, 9'500)};
  const std::uint64_t held = estimate_with(unread, 1'000);
  EXPECT_EQ(room_text(unread, 1'000, held - 24'096, 100), "QUEUE_FULL (429) retry after 100 s, turn due at 10100");
  EXPECT_EQ(room_text(unread, 1'000, held - 24'097, 100), "QUEUE_FULL (429) retry after 200 s, turn due at 10200")
      << "both must expire";

  const JobTable empty;
  const std::uint64_t alone = estimate_with(empty, 1'000);
  EXPECT_EQ(room_text(empty, 1'000, alone, 100), "room");
  EXPECT_EQ(room_text(empty, 1'000, alone, 100, {1'000'000}), "QUEUE_FULL (429) retry after 1 s, turn due at 10000")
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
  EXPECT_EQ(room_text(busy, 100, std::numeric_limits<std::uint64_t>::max(), 2), "QUEUE_FULL (429)");
}

TEST(MemoryTurns, TurnsKeepTheirOrderUntilTheyLapse) {
  MemoryTurns turns;
  EXPECT_TRUE(turns.keep("key:a", "large", 8'000, now, now + 6, now));
  EXPECT_TRUE(turns.keep("key:b", "medium", 2'000, now, now + 6, now));
  EXPECT_TRUE(turns.keep("key:c", "later", 500, now + 100, now + 105, now));
  EXPECT_EQ(turns.ahead("key:a", "large", now), std::vector<std::uint64_t>{}) << "the first has nobody before it";
  EXPECT_EQ(turns.ahead("key:b", "medium", now), std::vector<std::uint64_t>{8'000});
  EXPECT_EQ(turns.ahead("key:d", "new", now), (std::vector<std::uint64_t>{8'000, 2'000})) << "a turn not yet due keeps nothing";
  EXPECT_EQ(turns.ahead("key:a", "other", now), (std::vector<std::uint64_t>{8'000, 2'000}))
      << "another submission of the owner comes after its turn";
  EXPECT_FALSE(turns.keep("key:a", "other", 1'000, now, now + 6, now)) << "one turn for an owner";
  EXPECT_TRUE(turns.keep("key:a", "large", 8'000, now + 3, now + 10, now)) << "renewed in its place";
  EXPECT_EQ(turns.ahead("key:b", "medium", now + 3), std::vector<std::uint64_t>{8'000});
  turns.redeem("key:a", "large");
  EXPECT_EQ(turns.ahead("key:d", "new", now + 3), std::vector<std::uint64_t>{2'000});
  EXPECT_EQ(turns.ahead("key:d", "new", now + 100), std::vector<std::uint64_t>{500}) << "the second lapsed, the third is due";
  EXPECT_EQ(turns.size(), 1u);
}

// Past the bound on memory a new owner's turn is not kept, and no turn
// kept gives way to it: the large job that waits longest keeps its place
// however many cheap owner names come after it. One group's members keep
// no more turns than it would as one caller, and leave a turn for each of
// the next 255 callers.
TEST(MemoryTurns, PastTheBoundANewOwnersTurnIsRefusedNeverAWaitingOne) {
  MemoryTurns turns;
  ASSERT_TRUE(turns.keep("key:large", "6 MB", 6'000'000, now, now + 6, now));
  std::size_t kept = 1;
  for (std::size_t i = 0; i < 5'000; ++i)
    kept += turns.keep("key:" + std::to_string(i), "s", 1, now, now + 60, now) ? 1 : 0;
  EXPECT_EQ(kept, memory_turns_limit);
  EXPECT_EQ(turns.size(), memory_turns_limit);
  EXPECT_EQ(turns.ahead("key:large", "6 MB", now + 5), std::vector<std::uint64_t>{}) << "still the first";
  EXPECT_EQ(turns.ahead("key:late", "s", now + 5).front(), 6'000'000u);
  EXPECT_TRUE(turns.keep("key:large", "6 MB", 6'000'000, now + 5, now + 11, now + 5)) << "renewed by its owner";
  EXPECT_TRUE(turns.keep("key:late", "s", 1, now, now + 200, now + 61)) << "once the others lapsed";

  MemoryTurns forged;
  for (int i = 0; i < 5'000; ++i) {
    const std::string member = "account:33 via 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    (void)forged.keep(member, "s", 1, now, now + 60, now);
  }
  EXPECT_EQ(forged.size(), memory_turns_limit - (memory_turns_kept_callers - 1)) << "alone, all but the next ones'";
  for (std::uint64_t other = 1; other < memory_turns_kept_callers; ++other)
    EXPECT_TRUE(forged.keep("2001:db8:" + std::to_string(other) + "::/64", "s", 1, now, now + 60, now)) << other;
  EXPECT_EQ(forged.size(), memory_turns_limit);
  EXPECT_FALSE(forged.keep("key:other", "s", 1, now, now + 60, now)) << "256 callers keep them all";
}

// A caller holding no place in a full queue keeps its turn: a newcomer that
// came after it finds the place it waits for taken, and it has the next
// place as it comes again; one that holds places keeps no turn.
TEST(MemoryTurns, ACallerWithoutAPlaceInAFullQueueHasTheNextPlaceInItsTurn) {
  JobTable table;
  for (int owner = 0; owner < 16; ++owner)
    for (int job = 0; job < 4; ++job)
      table.push_back(owned(in_progress_job("j" + std::to_string(owner * 4 + job), 2'048), "key:" + std::to_string(owner)));
  Settings settings = default_settings();
  MemoryTurns turns;
  const auto ask = [&](std::string_view owner, std::string_view submission) {
    const auto room = admission_room(table, turns, RoomAsk{owner, submission, 2'048, true}, settings, 20'000, now);
    return room ? std::string("admitted") : api_error_text(room.error());
  };
  EXPECT_EQ(ask("key:chat", "c1"), "QUEUE_FULL (429) retry after 5 s");
  EXPECT_EQ(ask("key:0", "more"), "QUEUE_FULL (429) retry after 5 s");
  EXPECT_EQ(turns.size(), 1u) << "the owner holding places keeps none";
  finish_job(table[0], json::Value(nullptr), now);
  EXPECT_EQ(ask("key:new", "n1"), "QUEUE_FULL (429) retry after 5 s") << "the place is the waiting caller's";
  EXPECT_EQ(ask("key:chat", "c1"), "admitted");
  EXPECT_EQ(turns.size(), 1u) << "the newcomer's own turn";
}

// Owners of many groups keep, renew and have their turns while time
// passes: a turn kept stays until its owner has it or its time to come
// again has passed, however many other owners ask, and keeps its place
// before every turn kept after it; a new owner is refused a turn only where
// its group keeps some, or 256 groups do.
RC_GTEST_PROP(MemoryTurns, NoWaitingTurnIsErased, ()) {
  struct Ask {
    int owner;
    bool redeem;
    std::uint64_t later;
  };
  const int owners = *rc::gen::inRange(1, 6'000);
  const auto asks = *rc::gen::scale(20.0, rc::gen::container<std::vector<Ask>>(rc::gen::build<Ask>(
      rc::gen::set(&Ask::owner, rc::gen::inRange(0, owners)),
      rc::gen::set(&Ask::redeem, rc::gen::weightedElement<bool>({{9, false}, {1, true}})),
      rc::gen::set(&Ask::later, rc::gen::weightedElement<std::uint64_t>({{20, 0}, {1, 1}, {1, 7}})))));
  const auto name = [](int owner) {
    return owner % 2 ? "key:" + std::to_string(owner)
                     : "net" + std::to_string(owner % 5) + " via 10.0." + std::to_string(owner / 256) + "." +
                           std::to_string(owner % 256);
  };
  MemoryTurns turns;
  std::uint64_t clock = now;
  // Each kept turn as the owner knows it: when it lapses, and the order it was first kept in.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kept;
  std::uint64_t order = 0;
  for (const Ask& ask : asks) {
    clock += ask.later;
    std::erase_if(kept, [&](const auto& turn) { return turn.second.first <= clock; });
    const std::string owner = name(ask.owner);
    if (ask.redeem) {
      turns.redeem(owner, "s");
      kept.erase(owner);
    } else if (turns.keep(owner, "s", 1, clock, clock + 6, clock)) {
      const auto [at, added] = kept.try_emplace(owner, clock + 6, order++);
      at->second.first = clock + 6;
    } else {
      RC_ASSERT(!kept.contains(owner));
      // Refused only where its group keeps turns already, or the kept callers do.
      std::set<std::string> groups;
      for (const auto& [holder, turn] : kept) groups.insert(std::string(share_name(holder).group));
      RC_ASSERT(groups.contains(std::string(share_name(owner).group)) || groups.size() >= memory_turns_kept_callers);
    }
    // Lapsed turns go as turns are next looked at.
    (void)turns.ahead("key:none", "s", clock);
    RC_ASSERT(turns.size() == kept.size());
    RC_ASSERT(turns.size() <= memory_turns_limit);
  }
  // Every turn still kept sees those kept before it, and only those, ahead of it.
  std::vector<std::pair<std::uint64_t, std::string>> in_order;
  for (const auto& [owner, turn] : kept) in_order.emplace_back(turn.second, owner);
  std::sort(in_order.begin(), in_order.end());
  for (std::size_t i = 0; i < in_order.size(); i += std::max<std::size_t>(1, in_order.size() / 8))
    RC_ASSERT(turns.ahead(in_order[i].second, "s", clock).size() == i);
}

}  // namespace room_for_job_test
}  // namespace
