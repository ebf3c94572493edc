#pragma once
// A stand-in for the updater's socket server on a Unix socket of the test's
// choosing: one client at a time, one request frame read and one reply
// written per connection, every request's bytes logged. Its journal holds at
// most one transaction and follows the commands the way the updater's does;
// a script may take any command over first.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-updater/contract/transaction.hpp"

namespace tavrin::test_support {

// What to send back on one connection.
struct StandinAnswer {
  std::string body;                       // the reply's JSON text
  std::optional<std::uint32_t> announced;  // a length other than the body's
  bool silent = false;                     // read the request, answer nothing, keep the connection
  bool close = false;                      // close without any reply
};

class StandinUpdater {
 public:
  // The command tag and the request's `request` value; none: the journal answers.
  using Script = std::function<std::optional<StandinAnswer>(const std::string& tag, const json::Value& request)>;

  explicit StandinUpdater(std::filesystem::path socket_path);
  ~StandinUpdater();
  StandinUpdater(const StandinUpdater&) = delete;
  StandinUpdater& operator=(const StandinUpdater&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

  void set_script(Script script);
  // The journal's transaction, as status would report it.
  std::optional<updater::Transaction> journal() const;
  void set_journal(std::optional<updater::Transaction> transaction);
  // Moves the journal's transaction to a phase (and error).
  void set_phase(const std::string& phase, std::optional<std::string> error = std::nullopt);
  // The data directory `probe` accepts; others get UPDATE_DATA_DIRECTORY_UNSUPPORTED.
  void set_data_directory(std::string path);

  // Each request frame as received: the 4 length bytes and the body.
  std::vector<std::string> frames() const;
  // The command tags in order of arrival.
  std::vector<std::string> commands() const;
  std::size_t count(const std::string& tag) const;
  void clear_log();

  // A reply text: protocol 2, the transaction or null, the error or null.
  static std::string reply(const std::optional<updater::Transaction>& transaction,
                           std::optional<std::string> error = std::nullopt, std::uint32_t protocol = 2);
  static updater::Transaction transaction(std::string id, std::string phase, std::string version = "1.0.5");

 private:
  void serve();
  StandinAnswer answer(const std::string& tag, const json::Value& request);

  std::filesystem::path path_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  Script script_;
  std::optional<updater::Transaction> journal_;
  std::string data_directory_;
  std::vector<std::string> frames_;
  std::vector<std::string> commands_;
  std::vector<int> held_;  // connections left silent
  std::thread thread_;
};

}  // namespace tavrin::test_support
