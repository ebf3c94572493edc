// The Files API on a server of the test's own, where time is the test's:
// expiry to the second, the upload deadline and the clean-up task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "ai-core/api_error.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/files/file_store.hpp"
#include "ai-server/files/files_api.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t start_time = 1'700'000'000;

// Runs the server inside the test process on a state the test also holds, so that a test can move
// the clock, shorten the upload deadline, look into the store and cancel the shutdown token.
class FilesOnTestClock : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_folder("files-clock");
    state_ = make_test_state(data_);
    // Set before the store is loaded, which is given this same clock. The router comes last, once
    // the key and the store are in the state it is built from.
    state_.clock = [time = time_] { return time->load(); };
    Security security = fresh_security(random_token());
    ASSERT_TRUE(insert_client_key(security, make_client_key(key_id_, "test", key_, {"inference"}, 1)));
    state_.shared->value.security.replace(std::move(security));
    auto store = server::load_file_store(data_, state_.clock);
    ASSERT_TRUE(store);
    state_.files = *store;
    server_ = std::make_unique<LocalServer>(server::build_router(state_));
  }

  CurlResult curl(const std::string& flag, std::vector<std::string> args) {
    // An empty "Expect:" keeps curl from sending "Expect: 100-continue" and waiting for the server
    // before it sends the body.
    args.insert(args.begin(), {flag, "-H", "Expect:", "-H", "Authorization: Bearer " + key_});
    return run_curl(args);
  }

  std::string upload(const std::string& flag) {
    const fs::path file = temp_folder("files-clock-content") / "a.txt";
    write_file(file, "text");
    // Asks for 3600 seconds, so the file expires at `start_time + 3600` as long as the clock has
    // not been moved before the upload.
    auto result = curl(flag, {"-F", "purpose=user_data", "-F", "expires_after[anchor]=created_at", "-F",
                              "expires_after[seconds]=3600", "-F", "file=@" + file.string(), server_->url("/v1/files")});
    EXPECT_EQ(result.status, 200u) << result.body;
    auto file_object = json::parse_value(result.body);
    return file_object ? std::string(file_object->at("id").as_string()) : std::string();
  }

  fs::path data_;
  std::string key_ = random_token();
  std::string key_id_ = new_uuid_v4();
  // Atomic because the clock is read on other threads, such as the clean-up runner, while the test
  // thread writes it.
  std::shared_ptr<std::atomic<std::uint64_t>> time_ = std::make_shared<std::atomic<std::uint64_t>>(start_time);
  server::AppState state_;
  std::unique_ptr<LocalServer> server_;
};

// Served at 3599 seconds, unknown at 3600, for reading and for deleting alike. The clock goes back
// to the start for the second protocol.
TEST_F(FilesOnTestClock, GoneInTheSecondOfItsExpiry) {
  for (const std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    time_->store(start_time);
    const std::string id = upload(flag);
    time_->store(start_time + 3599);
    EXPECT_EQ(curl(flag, {server_->url("/v1/files/" + id)}).status, 200u);
    time_->store(start_time + 3600);
    EXPECT_EQ(curl(flag, {server_->url("/v1/files/" + id)}).body, error_body("FILE_NOT_FOUND", 404));
    EXPECT_EQ(curl(flag, {"-X", "DELETE", server_->url("/v1/files/" + id)}).body, error_body("FILE_NOT_FOUND", 404));
  }
}

TEST_F(FilesOnTestClock, UploadStillArrivingAtTheDeadline) {
  // Only here: the other cases' small uploads keep the real deadline, which
  // a loaded machine's curl meets.
  state_.files->upload_timeout = 500ms;
  const fs::path file = temp_folder("files-slow") / "slow.txt";
  // At 20k a second these 200,000 bytes need nearly ten seconds, far more than the half second
  // allowed.
  write_file(file, std::string(200'000, 'a'));
  for (const std::string flag : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flag);
    const auto result = curl(flag, {"--limit-rate", "20k", "-F", "purpose=user_data", "-F", "file=@" + file.string(),
                                    server_->url("/v1/files")});
    EXPECT_EQ(result.status, 408u);
    EXPECT_EQ(result.body, error_body("FILE_UPLOAD_TIMEOUT", 408));
    // Nothing of it remains, and its slot is free again.
    for (int waited = 0; !fs::is_empty(data_ / "user-files") && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(data_ / "user-files"));
    EXPECT_EQ(state_.files->with_entries([](server::FileEntries& e) { return e.pending.size(); }), 0u);
  }
  std::vector<server::UploadPermit> permits;
  // With 16 slots this asks for 8, and a key on its own may hold 9. If the two timed-out uploads
  // still held theirs, 7 would be left and the eighth request would fail.
  for (unsigned i = 0; i < share_rooms::upload_slots / 2; ++i) {
    auto permit = state_.files->try_take_upload_permit("key:" + key_id_);
    ASSERT_TRUE(permit) << i;
    permits.push_back(std::move(*permit));
  }
}

TEST_F(FilesOnTestClock, CleanupSweepsUntilTheServerStops) {
  const std::string id = upload("--http1.1");
  time_->store(start_time + 3600);
  // The clean-up task gets a context and a thread of its own, so the test can wait for the folder
  // to vanish while the task keeps sweeping.
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(io, server::run_file_cleanup(state_, 20ms), [&](std::exception_ptr) { ended = true; });
  std::thread runner([&] { io.run(); });
  for (int waited = 0; fs::exists(data_ / "user-files" / id) && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(data_ / "user-files" / id));
  // Without this the task would go on sweeping, `io.run()` would not return and `join` would wait
  // for ever. `ended` is read after the join, when the runner can no longer write it.
  state_.shutdown.cancel();
  runner.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tavrin::testing
