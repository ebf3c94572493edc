// Properties of the job table's shared rooms, searched by randomized
// sequences of admissions, runs, reads, time passing and restarts (the
// records written out and read back) among many owners, groups with many
// members and answers of mixed sizes, through the table's own rules.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/jobs/job_room.hpp"
#include "ai-core/jobs/scheduler.hpp"
#include "ai-core/saturating.hpp"

namespace {
namespace job_room_properties {

using namespace tavrin;

constexpr std::uint64_t estimate = 2'048;
// The table's cap, at the size a sequence fills: the unread records keep
// room for fewer owners than the server's 20,000 do (see below for those).
constexpr std::size_t record_limit = 60;

// How many owners a room that cannot take back serves at once: its K, or,
// where the units of K would pass half the room, those that half leaves.
std::uint64_t kept_owners(std::uint64_t capacity, std::uint64_t callers) {
  return std::min(callers, capacity / 2 + 1);
}
constexpr std::uint64_t answer_sizes[] = {8 * 1024, 32 * 1024, 128 * 1024, 512 * 1024};

struct Op {
  enum Kind { submit, run, read, pass, restart, newcomer };
  Kind kind = submit;
  int owner = 0;
  int size = 0;
  bool answering = false;
  std::uint64_t seconds = 0;
  bool through_journal = false;
};

struct Script {
  int owners = 1;
  // Owners from this index on are members of a few networks.
  int first_member = 1;
  std::vector<Op> ops;
};

std::string owner_name(const Script& script, int owner) {
  if (owner < script.first_member) return "key:" + std::to_string(owner);
  return "net" + std::to_string(owner % 3) + " via 10.0." + std::to_string(owner / 256) + "." +
         std::to_string(owner % 256);
}

void showValue(const Script& script, std::ostream& out) {
  out << script.owners << " owners, members from " << script.first_member << ":";
  for (const Op& op : script.ops) {
    switch (op.kind) {
      case Op::submit:
        out << " submit(" << owner_name(script, op.owner) << ", " << answer_sizes[op.size] / 1024 << " KiB"
            << (op.answering ? ", answering" : "") << ")";
        break;
      case Op::run: out << " run"; break;
      case Op::read: out << " read(" << owner_name(script, op.owner) << ")"; break;
      case Op::pass: out << " pass(" << op.seconds << " s)"; break;
      case Op::restart: out << (op.through_journal ? " restart(journal)" : " restart(jobs.json)"); break;
      case Op::newcomer: out << " newcomer(" << answer_sizes[op.size] / 1024 << " KiB)"; break;
    }
  }
}

rc::Gen<Script> scripts() {
  return rc::gen::mapcat(
      rc::gen::weightedOneOf<int>({{4, rc::gen::inRange(1, 50)}, {1, rc::gen::inRange(1, 1001)}}), [](int owners) {
        auto owner = rc::gen::weightedOneOf<int>({{3, rc::gen::inRange(0, std::min(owners, 4))},
                                                  {1, rc::gen::inRange(0, owners)}});
        auto op = rc::gen::weightedOneOf<Op>({
            {8, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::submit)), rc::gen::set(&Op::owner, owner),
                                   rc::gen::set(&Op::size, rc::gen::inRange(0, 4)),
                                   rc::gen::set(&Op::answering, rc::gen::weightedElement<bool>({{3, false}, {1, true}})))},
            {6, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::run)))},
            {1, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::read)), rc::gen::set(&Op::owner, owner))},
            {1, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::pass)),
                                   rc::gen::set(&Op::seconds, rc::gen::element<std::uint64_t>(1, 600, 1'800, 86'400)))},
            {1, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::restart)),
                                   rc::gen::set(&Op::through_journal))},
            {1, rc::gen::build<Op>(rc::gen::set(&Op::kind, rc::gen::just(Op::newcomer)),
                                   rc::gen::set(&Op::size, rc::gen::inRange(0, 4)))},
        });
        auto ops = rc::gen::scale(3.0, rc::gen::container<std::vector<Op>>(op));
        return rc::gen::map(rc::gen::tuple(rc::gen::inRange(0, owners + 1), ops),
                            [owners](std::tuple<int, std::vector<Op>> shape) {
                              return Script{owners, std::get<0>(shape), std::move(std::get<1>(shape))};
                            });
      });
}

// What an owner leaves in the table, as the rule weighs it: its jobs at
// work and answered from now, its unread ends, each result with its record.
struct Holdings {
  std::map<std::string, std::uint64_t> of_owner;
  std::map<std::string, std::uint64_t> of_group;
  // Whose unread results may go.
  std::set<std::string> groups_with_unread;
};

Holdings holdings_of(const JobTable& table) {
  Holdings holdings;
  for (const Job& job : table) {
    if (!job_is_active(job.metadata.status) && job.holders == 0 && !end_left_unread(job)) continue;
    const std::uint64_t held = saturating_add(job.result_bytes, job_record_memory);
    holdings.of_owner[job.metadata.owner] += held;
    holdings.of_group[std::string(share_name(job.metadata.owner).group)] += held;
    if (result_left_unread(job)) holdings.groups_with_unread.insert(std::string(share_name(job.metadata.owner).group));
  }
  return holdings;
}

// A job the table accepted, as its owner knows it.
struct Accepted {
  std::uint64_t created_at = 0;
  bool had = false;
};

class World {
 public:
  explicit World(const Script& script) : script_(script) {
    settings_ = default_settings();
    // The queue at the size of the table's cap here.
    settings_.max_queue = 16;
    settings_.max_per_client = 4;
    settings_.max_memory_bytes = table_base_memory + 4 * 1'048'576;
    settings_.result_retention_seconds = 1'800;
  }

  void apply(const Op& op) {
    switch (op.kind) {
      case Op::submit: submit(owner_name(script_, op.owner), op.size, op.answering); break;
      case Op::run: run_next(); break;
      case Op::read: read(owner_name(script_, op.owner)); break;
      case Op::pass: pass(op.seconds); break;
      case Op::restart: restart(op.through_journal); break;
      case Op::newcomer: newcomer(op.size); break;
    }
    every_accepted_job_reads_back();
  }

 private:
  // What the checks need of the table before a step: what each holds, and
  // the unread results that may go.
  struct Before {
    Holdings held;
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> unread;  // id, owner, bytes
  };
  Before before() const {
    Before look{holdings_of(table_), {}};
    for (const Job& job : table_)
      if (result_left_unread(job)) look.unread.emplace_back(job.metadata.id, job.metadata.owner, job.result_bytes);
    return look;
  }

  // The results dropped unread since `before`, by owner: how much each
  // lost, and its largest.
  struct Lost {
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
  };
  std::map<std::string, Lost> dropped_since(const Before& look, std::string_view spared) const {
    std::map<std::string, Lost> lost;
    for (const auto& [id, owner, bytes] : look.unread) {
      if (id == spared) continue;
      const Job* now = find_job(table_, id);
      if (!now || now->result) continue;
      if (now->metadata.result_unavailable != std::optional<std::string>("RESULT_MEMORY_LIMIT")) continue;
      Lost& of_owner = lost[owner];
      of_owner.bytes += bytes;
      of_owner.largest = std::max(of_owner.largest, bytes);
    }
    return lost;
  }

  // Whoever lost an unread result for `asker`'s ordinary claim held at
  // least what the asker's group holds once granted (what its own members
  // gave way counted off), and its own group's members at least what the
  // asker holds; and nobody keeping its unread results held more than one
  // who lost them, beyond what that one lost before its last.
  void losers_held_the_most(const Before& look, const std::string& asker, std::uint64_t grant, bool answering,
                            std::string_view spared) const {
    const Holdings& held = look.held;
    const auto lost = dropped_since(look, spared);
    const std::string asker_group(share_name(asker).group);
    std::map<std::string, Lost> lost_by_group;
    for (const auto& [owner, what] : lost) {
      Lost& of_group = lost_by_group[std::string(share_name(owner).group)];
      of_group.bytes += what.bytes;
      of_group.largest = std::max(of_group.largest, what.largest);
    }
    const std::uint64_t own_lost = lost_by_group.contains(asker_group) ? lost_by_group[asker_group].bytes : 0;
    const std::uint64_t asker_group_after = group_total(held, asker) + grant - own_lost;
    const std::uint64_t asker_after = owner_total(held, asker) + grant;
    for (const auto& [owner, what] : lost) {
      const std::string group(share_name(owner).group);
      RC_LOG() << asker << " after " << asker_group_after << "/" << asker_after << " took from " << owner << " ("
               << held.of_group.at(group) << "/" << held.of_owner.at(owner) << ")" << std::endl;
      if (answering) continue;
      if (group != asker_group)
        RC_ASSERT(held.of_group.at(group) >= asker_group_after);
      else
        RC_ASSERT(owner != asker && held.of_owner.at(owner) >= asker_after);
    }
    for (const auto& [loser, what] : lost_by_group) {
      if (loser == asker_group) continue;
      for (const std::string& keeper : held.groups_with_unread) {
        if (keeper == asker_group || lost_by_group.contains(keeper)) continue;
        if (!answering && held.of_group.at(keeper) < asker_group_after) continue;
        RC_ASSERT(held.of_group.at(keeper) <= held.of_group.at(loser) - what.bytes + what.largest);
      }
    }
  }

  std::uint64_t group_total(const Holdings& held, const std::string& owner) const {
    const auto found = held.of_group.find(std::string(share_name(owner).group));
    return found == held.of_group.end() ? 0 : found->second;
  }
  std::uint64_t owner_total(const Holdings& held, const std::string& owner) const {
    const auto found = held.of_owner.find(owner);
    return found == held.of_owner.end() ? 0 : found->second;
  }

  std::optional<std::string> submit(const std::string& owner, int size, bool answering) {
    expire_job_results(table_, now_, settings_.result_retention_seconds);
    const std::string id = "j" + std::to_string(next_id_++);
    // The active jobs keep a place for an owner holding none while fewer
    // than their kept owners hold one, or wait for one in their turns, and
    // tell a refused one when to come again.
    const std::vector<std::string> waiting = turns_.owners_ahead(owner, id, now_);
    if (auto counted = check_count_limits(table_, owner, settings_, record_limit, waiting); !counted) {
      RC_ASSERT(counted.error().retry_after.has_value());
      std::set<std::string> working = active_groups();
      for (const std::string& turn : waiting) working.insert(std::string(share_name(turn).group));
      RC_ASSERT(working.contains(std::string(share_name(owner).group)) ||
                working.size() >= kept_owners(settings_.max_queue, share_rooms::active_jobs_reserve(0).callers) ||
                count_active_jobs(table_) >= record_limit);
    }
    const RoomAsk ask{owner, id, estimate, answering};
    auto room = admission_room(table_, turns_, ask, settings_, record_limit, now_);
    if (!room) {
      RC_LOG() << owner << " refused " << api_error_text(room.error()) << " beside " << turns_.size() << " turns, "
               << table_.size() << " jobs, estimate " << queue_memory_estimate(table_, estimate) << std::endl;
      return std::nullopt;
    }
    const Before look = before();
    for (const std::size_t position : room->dropped) drop_unread_result(table_[position]);
    for (const std::size_t position : room->records) RC_ASSERT(record_displaceable(table_[position]));
    (void)table_.take(room->records);
    Job job;
    job.metadata.id = id;
    job.metadata.owner = owner;
    job.metadata.created_at = now_;
    job.metadata.priority = "interactive";
    job.result_bytes = estimate;
    if (answering) hold_job(job, true);
    table_.push_back(std::move(job));
    // As the server does once the record is durable.
    release_results_over_budget(table_, settings_.max_memory_bytes);
    losers_held_the_most(look, owner, estimate + job_record_memory, answering, {});
    accepted_[id] = Accepted{now_, false};
    answers_[id] = answer_sizes[size];
    RC_ASSERT(table_.size() <= record_limit);
    return id;
  }

  // The next job runs and ends with its answer; a client waiting on its
  // connection has it at once.
  std::optional<std::string> run_next() {
    const auto next = pick_next_job(scheduler_, table_, now_);
    if (!next) return std::nullopt;
    const std::string id = table_[*next].metadata.id;
    const std::string owner = table_[*next].metadata.owner;
    const bool answering = table_[*next].answering != 0;
    const json::Value answer(std::string(answers_[id], 'x'));
    const Before look = before();
    (void)store_job_result(table_, id, answer, now_, settings_.max_memory_bytes);
    losers_held_the_most(look, owner, json_value_footprint(answer) - estimate, answering, id);
    Job* job = find_job(table_, id);
    if (job && answering) {
      (void)let_go_of_job(*job, true);
      accepted_[id].had = true;
    }
    return id;
  }

  void read(const std::string& owner) {
    for (Job& job : table_)
      if (job.metadata.owner == owner && !job_is_active(job.metadata.status)) {
        (void)mark_end_had(job);
        accepted_[job.metadata.id].had = true;
      }
  }

  void pass(std::uint64_t seconds) {
    now_ += seconds;
    expire_job_results(table_, now_, settings_.result_retention_seconds);
    table_.erase_if([&](const Job& job) {
      return !job_is_active(job.metadata.status) && now_ - job.metadata.created_at >= finished_job_removal_age;
    });
    std::erase_if(accepted_,
                  [&](const auto& entry) { return now_ - entry.second.created_at >= finished_job_removal_age; });
  }

  // The server stops: its records are written, through jobs.json or the
  // journal's lines, and read back by the next start. Memory goes.
  void restart(bool through_journal) {
    std::vector<KeptJobRecord> kept;
    for (const Job& job : table_) kept.push_back(kept_job_record(job));
    std::vector<KeptJobRecord> read;
    if (through_journal) {
      std::string lines;
      std::uint64_t line = 0;
      for (const KeptJobRecord& record : kept) append_journal_line(lines, ++line, job_entry_body(record));
      JobJournalReplay replay({});
      replay.apply(lines);
      const auto verdicts = replay.finish(line);
      RC_ASSERT(verdicts.size() == 1u);
      RC_ASSERT(!verdicts[0].damaged);
      read = std::move(replay).take();
    } else {
      auto parsed = parse_job_list(jobs_file_text(kept));
      RC_ASSERT(parsed.has_value());
      read = std::move(*parsed);
    }
    now_ += 1;
    table_.clear();
    for (KeptJobRecord& record : read) {
      restore_kept_record(record, now_);
      table_.push_back(restored_job(std::move(record)));
    }
    turns_ = JobTurns{};
    scheduler_ = SchedulerState{};
  }

  // A caller that holds nothing, with every job ended: whenever an owner
  // leaves at least two unread results as large as its answer, its
  // background job is admitted and completes; so does a chat of another
  // newcomer, waiting on its connection, whenever unread results hold
  // twice its answer.
  void newcomer(int size) {
    while (run_next()) {
    }
    const std::uint64_t bytes = json_value_footprint(json::Value(std::string(answer_sizes[size], 'x')));
    std::map<std::string, int> large_unread;
    std::uint64_t unread = 0;
    for (const Job& job : table_)
      if (result_left_unread(job)) {
        unread += job.result_bytes;
        if (job.result_bytes >= bytes) ++large_unread[job.metadata.owner];
      }
    const bool someone_holds_more = std::any_of(large_unread.begin(), large_unread.end(),
                                                [](const auto& owner) { return owner.second >= 2; });
    const bool room_for_records = table_.size() + 2 < record_limit;
    const std::string fresh = "key:fresh" + std::to_string(next_id_);
    if (someone_holds_more && room_for_records) {
      const auto id = submit(fresh, size, false);
      RC_ASSERT(id.has_value());
      RC_ASSERT(run_next() == id);
      const Job* job = find_job(table_, *id);
      RC_ASSERT(job && job->metadata.status == JobStatus::completed && job->result.has_value());
    }
    // The chats of a newcomer and of the owner holding the most.
    std::string heaviest;
    const Holdings held = holdings_of(table_);
    for (const auto& [owner, bytes_held] : held.of_owner)
      if (heaviest.empty() || bytes_held > held.of_owner.at(heaviest)) heaviest = owner;
    for (const std::string& chatting : {fresh + "-chat", heaviest}) {
      if (chatting.empty() || unread < 2 * bytes || table_.size() + 2 >= record_limit) continue;
      // The rooms of active jobs and of unread records keep a place for a
      // caller holding none while fewer than their kept owners hold.
      const bool fresh_chat = chatting != heaviest;
      const bool counted = check_count_limits(table_, chatting, settings_, record_limit).has_value();
      const std::size_t room = unread_record_room(record_limit, settings_);
      const bool recorded = check_record_share(table_, chatting, room, now_).has_value();
      if (fresh_chat) RC_ASSERT(counted);
      const std::uint64_t kept = kept_owners(room, share_rooms::unread_records_reserve.callers);
      if (fresh_chat && groups_with_unread_ends() < kept) RC_ASSERT(recorded);
      if (!counted || !recorded) continue;
      const auto id = submit(chatting, size, true);
      RC_ASSERT(id.has_value());
      RC_ASSERT(run_next() == id);
      const Job* job = find_job(table_, *id);
      RC_ASSERT(job && job->metadata.status == JobStatus::completed);
      unread = 0;
      for (const Job& left : table_)
        if (result_left_unread(left)) unread += left.result_bytes;
    }
  }

  std::set<std::string> active_groups() const {
    std::set<std::string> groups;
    for (const std::size_t position : table_.active_positions())
      groups.insert(std::string(share_name(table_[position].metadata.owner).group));
    return groups;
  }

  std::size_t groups_with_unread_ends() const {
    std::set<std::string> groups;
    for (const Job& job : table_)
      if (end_left_unread(job)) groups.insert(std::string(share_name(job.metadata.owner).group));
    return groups.size();
  }

  // A job answered as accepted reads back as one of its states until its
  // owner has had its end or the day has passed.
  void every_accepted_job_reads_back() const {
    for (const auto& [id, accepted] : accepted_) {
      const bool kept = find_job(table_, id);
      if (!accepted.had) RC_ASSERT(kept);
    }
  }

  const Script& script_;
  Settings settings_;
  JobTable table_;
  JobTurns turns_;
  SchedulerState scheduler_;
  std::uint64_t now_ = 1'000'000;
  std::uint64_t next_id_ = 0;
  std::map<std::string, Accepted> accepted_;
  std::map<std::string, std::uint64_t> answers_;
};

RC_GTEST_PROP(JobTableShares, NobodyLosesToOneWhoWouldHoldMoreAndNoAcceptedJobIsLost, ()) {
  const Script script = *scripts();
  World world(script);
  for (const Op& op : script.ops) world.apply(op);
}

// The unread records at the server's size: the table's 20,000 but the 64
// active jobs' places, within half the default memory. Owners of many
// groups (keys, local accounts, addresses of IPv6 networks) come one after
// another, each leaving every end unread that the table admits and never
// reading one; a restart reads the records back. While fewer than 256
// groups leave ends unread, an owner whose group leaves none is admitted;
// an owner alone holds at least half; a refused one is told when a record
// leaves.
void unread_records_keep_room_for_the_next_owners() {
  const std::size_t records = unread_record_room(20'000, default_settings());
  const std::uint64_t kept_groups = share_rooms::unread_records_reserve.callers;
  const int owners = *rc::gen::inRange(1, 2'001);
  const auto visits = *rc::gen::scale(3.0, rc::gen::container<std::vector<int>>(rc::gen::inRange(0, owners)));
  // A restart in about one run of four: reading back 20,000 records is most of a run's time.
  const std::size_t restart_at = *rc::gen::inRange<std::size_t>(0, 4 * visits.size() + 1);
  const auto name = [](int owner) {
    switch (owner % 3) {
      case 0: return "key:" + std::to_string(owner);
      case 1: return "account:" + std::to_string(owner);
      default: {
        const std::string network = "2001:db8:" + std::to_string(owner / 9) + "::";
        return network + "/64 via " + network + std::to_string(owner % 9);
      }
    }
  };
  std::uint64_t now = 1'000'000;
  JobTable table;
  std::map<std::string, std::uint64_t> held;  // by owner, as the table holds them
  std::size_t next = 0;
  for (std::size_t visit = 0; visit < visits.size(); ++visit) {
    if (visit == restart_at) {
      // What a start reads back (the files' text is the other property's).
      std::vector<KeptJobRecord> kept;
      for (const Job& job : table) kept.push_back(kept_job_record(job));
      table.clear();
      now += 60;
      for (KeptJobRecord& record : kept) {
        restore_kept_record(record, now);
        table.push_back(restored_job(std::move(record)));
      }
    }
    const std::string owner = name(visits[visit]);
    const std::string group(share_name(owner).group);
    FairShare share(records, share_rooms::unread_records_reserve);
    std::set<std::string> groups;
    for (const auto& [holder, count] : held) {
      share.add(holder, count);
      groups.insert(std::string(share_name(holder).group));
    }
    const std::uint64_t granted = share.most(owner) - share.held(owner);
    // The table's own judgement, near the edge of the kept owners and now and then.
    const bool judged = visit == restart_at || visit % 32 == 0 ||
                        (groups.size() + 4 >= kept_groups && groups.size() <= kept_groups + 4);
    if (judged) {
      const auto verdict = check_record_share(table, owner, records, now);
      RC_ASSERT(verdict.has_value() == (granted > 0));
      if (!verdict) RC_ASSERT(verdict.error().retry_after.has_value());
    }
    if (!groups.contains(group) && groups.size() < kept_groups) RC_ASSERT(granted > 0);
    if (groups.empty() && share_name(owner).member.empty()) RC_ASSERT(granted >= records / 2);
    // An end left unread, as a finished job whose answer nobody had.
    const auto unread = [&](Job& job) {
      job.metadata.id = "r" + std::to_string(next++);
      job.metadata.owner = owner;
      job.metadata.status = JobStatus::completed;
      job.metadata.created_at = now;
      job.metadata.completed_at = now;
    };
    if (table.empty()) {
      table = JobTable(granted);
      for (Job& job : table) unread(job);
    } else {
      for (std::uint64_t i = 0; i < granted; ++i) {
        Job job;
        unread(job);
        table.push_back(std::move(job));
      }
    }
    held[owner] += granted;
    if (judged && granted > 0) RC_ASSERT(!check_record_share(table, owner, records, now).has_value());
    RC_ASSERT(table.size() <= records);
  }
}

// Each run fills a table of the server's size: a tenth of RapidCheck's runs.
TEST(JobTableShares, UnreadRecordsKeepRoomForTheNextOwners) {
  rc::detail::TestMetadata metadata;
  metadata.id = "JobTableShares/UnreadRecordsKeepRoomForTheNextOwners";
  metadata.description = "UnreadRecordsKeepRoomForTheNextOwners";
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  params.maxSuccess = std::max(1, params.maxSuccess / 10);
  const auto result = rc::detail::checkTestable(&unread_records_keep_room_for_the_next_owners, metadata, params);
  if (!result.is<rc::detail::SuccessResult>()) {
    std::ostringstream failure;
    rc::detail::printResultMessage(result, failure);
    FAIL() << failure.str();
  }
}

}  // namespace job_room_properties
}  // namespace
