#pragma once
// A temporary root for the fake systemctl (fake_systemctl.cpp): its copy in
// <root>/bin, that folder put first on PATH while the value lives, the unit
// folder, the environment every unit gets, and what a unit's state reads.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

class FakeSystemd {
 public:
  // `fake_systemctl`: the built program; `root`: an empty folder.
  FakeSystemd(const std::filesystem::path& fake_systemctl, std::filesystem::path root);
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path unit_folder() const { return root_ / "units"; }
  std::filesystem::path bin_folder() const { return root_ / "bin"; }

  // A unit file of its own text, then daemon-reload, as an administrator
  // writes one.
  void write_unit(const std::string& name, const std::string& text) const;
  // Adds NAME=value lines to the environment of every unit started from now on.
  void add_environment(const std::vector<std::string>& entries) const;
  // `systemctl show` of the unit: LoadState, ActiveState, MainPID, Result,
  // NRestarts, NeedDaemonReload.
  std::map<std::string, std::string> show(const std::string& name) const;
  // Runs the fake with these arguments; its exit status.
  int systemctl(const std::vector<std::string>& args) const;
  // Waits until the unit's ActiveState is `state` (up to `seconds`).
  bool wait_for_state(const std::string& name, const std::string& state, int seconds = 30) const;
  // Stops every unit that still runs.
  void stop_all() const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_path_;
};

}  // namespace tavrin::test_support
