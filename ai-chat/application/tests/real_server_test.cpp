// The backend against the built server with the stand-in engine, over
// loopback HTTP: the routes a connection test and a discovery use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ai-chat/application/tests/backend_harness.hpp"
#include "ai-chat/transport/server_discovery.hpp"

#if defined(TAVRIN_SERVER_BINARY) && defined(TAVRIN_STANDIN_ENGINE) && defined(TAVRIN_SERVER_FIXTURE)

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;

class RealServerTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    server_data_ = data_.string() + "-server";
    const std::string fixture = std::string(TAVRIN_SERVER_FIXTURE) + " --data-dir " + server_data_.string() +
                                " --engine " + TAVRIN_STANDIN_ENGINE + " --model m1";
    FILE* pipe = ::popen(fixture.c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[512] = {};
    if (std::fgets(line, sizeof line, pipe)) key_ = line;
    ASSERT_EQ(::pclose(pipe), 0);
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
    ASSERT_FALSE(key_.empty());
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) launch();
    ASSERT_NE(port_, 0) << "the server did not become ready";
    open_backend();
  }
  void TearDown() override {
    BackendHarness::TearDown();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    std::filesystem::remove_all(server_data_);
  }

  // Starts the server on a free port and waits for its ready line.
  void launch() {
    const std::uint16_t port = [] {
      test_support::ScriptedPeer probe;
      return probe.port();
    }();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe[1], 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 2);
      ::close(pipe[0]);
      const std::string port_text = std::to_string(port);
      ::execl(TAVRIN_SERVER_BINARY, TAVRIN_SERVER_BINARY, "--data-dir", server_data_.c_str(), "--port",
              port_text.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pipe[1]);
    out_ = pipe[0];
    const std::string ready = "SERVER_READY port=" + std::to_string(port) + " transport=http";
    std::string seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd entry{out_, POLLIN, 0};
      if (::poll(&entry, 1, 200) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find(ready) != std::string::npos) {
        port_ = port;
        return;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    pid_ = -1;
    out_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::filesystem::path server_data_;
  std::string key_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(RealServerTest, TestsSavesAndDiscoversTheServerWithItsKey) {
  auto refused = op(R"({"op":"test_connection","url":")" + url() + R"(","key":"tvk_not_a_key"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (chat::ChatError{"ACCESS_DENIED", 401}));

  auto tested = op(R"({"op":"test_connection","url":")" + url() + R"(/","key":")" + key_ + "\"}");
  ASSERT_TRUE(tested) << tested.error().code;
  EXPECT_EQ(tested->at("connection").at("url"), json::Value(url()));
  const auto& models = tested->at("discovery").at("models").as_array();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].at("id"), "m1");
  auto saved = op(R"({"op":"save_connection","ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}");
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(saved->at("secret_status"), "session");
  ASSERT_TRUE(op(R"({"op":"discover"})"));
  auto chat = op(R"({"op":"new_chat","model":"m1"})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->at("server_url"), json::Value(url()));

  boost::asio::io_context io;
  auto client = backend_->current_client();
  auto health = boost::asio::co_spawn(io_, chat::execute_capped_request(*client, "GET", "/health", std::nullopt, false),
                                      boost::asio::use_future)
                    .get();
  ASSERT_TRUE(health) << health.error().code;
  EXPECT_EQ(health->at("status"), "ok");
}

}  // namespace

#endif
