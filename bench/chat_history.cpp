// Loading a 10,000-message conversation (one message in fifty with an
// attachment) from the chat history, against one plain query of the same
// rows on its own connection: the ratio shows what the page limits, the
// attachment lists and the records cost beyond reading the rows. The goal is
// a load under 50 ms. One untimed pass of each comes first, so that neither
// pays alone for the cold caches the fill left behind.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/chats.hpp"
#include "ai-chat/store/history_store.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-core/tokens.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::chat;

namespace {

// Each turn is a question and an answer, so 5,000 turns make 10,000 messages. One attachment per
// 25 turns makes 200 in all.
constexpr int turns = 5000;
// Must divide the number of turns evenly, because fill() adds whole batches: with 26, 193 batches
// would make 5,018 turns and the benchmark's count of messages would fail.
constexpr int turns_per_attachment = 25;

// An empty store means that the history could not be built; the benchmark checks for that before
// it uses the rest. The folder stays until main() removes it.
struct Fixture {
  fs::path base;
  std::unique_ptr<HistoryStore> store;
  std::string chat_id;
};

// The rows go in through the store's own statements, a batch of turns per
// transaction, so that building the chat does not take a sync per turn.
bool fill(Fixture& fixture) {
  HistoryStore& store = *fixture.store;
  // The connection record is saved first, as the chat is created under its id.
  const ConnectionInfo connection{new_local_id(), "http://127.0.0.1:32180", false, false};
  if (!save_connection_record(store, Preferences{}, connection)) return false;
  auto chat = create_chat(store, connection.id, "model-a");
  if (!chat) return false;
  fixture.chat_id = chat->id;
  const fs::path source = fixture.base / "picture.png";
  std::ofstream(source, std::ios::binary) << std::string(2048, 'p');
  const std::string answer(400, 'a');
  for (int first = 0; first < turns; first += turns_per_attachment) {
    // The attachment is added before the batch's messages, not yet tied to one; the first question
    // of the batch takes it over below.
    if (!add_attachment_file(store, chat->id, source, "image", "image/png", 1 << 20)) return false;
    // Held to the end of this round of the loop, and so released before the next attachment is
    // added.
    StoreLock lock = store.lock();
    // The first statement that fails ends the batch with its error, and fill() then gives up on
    // the whole history.
    auto batch = in_transaction(lock, [&]() -> ChatResult<void> {
      for (int turn = first; turn < first + turns_per_attachment; ++turn) {
        const std::string user_id = new_local_id();
        const std::string answer_id = new_local_id();
        const std::string question = "question number " + std::to_string(turn);
        const std::int64_t now = now_unix_millis();
        auto user = lock.prepare(
                            "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                            "VALUES(?,?,'user',?,?,'completed',?)")
                        .bind(user_id, chat->id, question, "model-a", now)
                        .run();
        if (!user) return user;
        // Runs in every turn, but the first question of a batch claims the attachment waiting
        // without a message; the other 24 turns find none left.
        auto refs = lock.prepare("UPDATE attachment_refs SET message_id=? WHERE chat_id=? AND message_id IS NULL")
                        .bind(user_id, chat->id)
                        .run();
        if (!refs) return refs;
        // The answer is dated one millisecond after its question.
        auto reply = lock.prepare(
                             "INSERT INTO messages(id,chat_id,role,text,model,status,input_tokens,created_at) "
                             "VALUES(?,?,'assistant',?,?,'completed',?,?)")
                         .bind(answer_id, chat->id, answer, "model-a", std::uint64_t{42}, now + 1)
                         .run();
        if (!reply) return reply;
      }
      return {};
    });
    if (!batch) return false;
  }
  return true;
}

// Opens and fills the store at the first call, and later calls get the same one. A failed opening
// and a half-done fill both end with an empty store, while the folder's path is kept for the
// clean-up.
Fixture& fixture() {
  static Fixture shared = [] {
    Fixture f;
    f.base = fs::temp_directory_path() / ("tavrin-bench-history-" + random_token().substr(0, 8));
    fs::create_directories(f.base);
    auto opened = open_history_store(f.base / "data");
    if (opened) f.store = std::move(*opened);
    if (!f.store || !fill(f)) f.store.reset();
    return f;
  }();
  return shared;
}

// The reference: one query of the same rows, read into strings.
std::size_t plain_query(sqlite3* db, const std::string& chat_id) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid FROM messages "
                     "WHERE chat_id=? ORDER BY rowid",
                     -1, &statement, nullptr);
  // SQLITE_STATIC makes SQLite read the caller's string in place, so chat_id must stay unchanged
  // until the statement is finalized.
  sqlite3_bind_text(statement, 1, chat_id.c_str(), static_cast<int>(chat_id.size()), SQLITE_STATIC);
  std::size_t rows = 0;
  std::string sink;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // These six columns were all filled by the inserts. Column 6, the error, was not and may be
    // NULL, for which SQLite returns a null pointer that assign() cannot take.
    for (int column : {0, 1, 2, 3, 4, 5}) sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    benchmark::DoNotOptimize(sqlite3_column_int64(statement, 8));
    ++rows;
  }
  sqlite3_finalize(statement);
  return rows;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadConversationAgainstPlainQuery(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.store) {
    state.SkipWithError("could not build the history");
    return;
  }
  sqlite3* reference = nullptr;
  // A read-only connection of its own to the store's database file, so the reference query goes
  // around the store and its lock.
  sqlite3_open_v2((f.store->data_directory() / "history.sqlite3").c_str(), &reference, SQLITE_OPEN_READONLY, nullptr);
  if (auto warm = load_conversation(*f.store, f.chat_id); !warm) {
    state.SkipWithError("the conversation did not load");
    return;
  }
  plain_query(reference, f.chat_id);
  double load_seconds = 0;
  double query_seconds = 0;
  std::size_t attachments = 0;
  for (auto _ : state) {
    const auto load_start = std::chrono::steady_clock::now();
    auto conversation = load_conversation(*f.store, f.chat_id);
    load_seconds += seconds_since(load_start);
    // Two messages per turn: anything but 10,000 means that the times would compare different
    // amounts of work.
    if (!conversation || conversation->size() != 2 * turns) {
      state.SkipWithError("the conversation did not load whole");
      break;
    }
    // Reset in each iteration, so the counter shows the attachments of one load, 200 when all are
    // there, and not a sum over the iterations. The counting falls outside both timed spans.
    attachments = 0;
    for (const ChatMessage& message : *conversation) attachments += message.attachments.size();
    const auto query_start = std::chrono::steady_clock::now();
    const std::size_t rows = plain_query(reference, f.chat_id);
    query_seconds += seconds_since(query_start);
    if (rows != 2 * turns) state.SkipWithError("the plain query missed rows");
  }
  sqlite3_close_v2(reference);
  state.counters["load_ms"] = benchmark::Counter(load_seconds * 1000, benchmark::Counter::kAvgIterations);
  state.counters["plain_query_ms"] = benchmark::Counter(query_seconds * 1000, benchmark::Counter::kAvgIterations);
  // Both totals cover the same iterations, so they can be divided directly: 300 ms of loading
  // against 100 ms of querying gives 3.
  state.counters["ratio"] = query_seconds > 0 ? load_seconds / query_seconds : 0;
  state.counters["attachments"] = static_cast<double>(attachments);
}
BENCHMARK(BM_LoadConversationAgainstPlainQuery)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN() so that the history can be removed after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& f = fixture();
  // The store is closed before its folder is deleted, so no open database is left in there. The
  // error code keeps a failed removal from throwing at the end of a finished run.
  f.store.reset();
  std::error_code ignored;
  fs::remove_all(f.base, ignored);
  return 0;
}
