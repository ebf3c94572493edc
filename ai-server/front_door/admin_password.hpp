#pragma once
// The administrator's name and password: changes of the administrator access
// and the login check. Both are slow on purpose and run on blocking threads,
// each holding one of the two password permits.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-platform/wake_signal.hpp"

namespace tavrin::server {

// Argon2id, version 19, 19456 KiB, 2 passes, 1 lane, 16-byte salt, 32-byte hash.
inline constexpr std::uint32_t argon2_memory_kib = 19'456;
inline constexpr std::uint32_t argon2_passes = 2;
inline constexpr std::uint32_t argon2_lanes = 1;
inline constexpr std::size_t argon2_salt_bytes = 16;
inline constexpr std::size_t argon2_hash_bytes = 32;
inline constexpr std::size_t credential_limit_bytes = 1024;

// Applies a change to `security` (a copy); on an error the copy is unchanged.
// enabled: set or rename the administrator, with a new password or the kept
// one. Not enabled: switch the administrator access off.
Result<void> hash_admin_password(Security& security, bool enabled, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password);

// The password is checked before the name, so a wrong name costs as much as
// a right one.
bool verify_admin_password(const Security& security, std::string_view username, std::string_view password);

// The PHC string of `password` under `salt`; nothing when the computation fails.
std::optional<std::string> argon2id_phc_string(std::string_view password, std::string_view salt);

// At most two password computations at once. Each waits its turn: a login
// in the line of the attempt window that counts it (its trier's own, or
// one its trier shares: login_windows.hpp), the administrator's password
// change in a line of its own. The lines with
// someone waiting are served in rotation, one permit each, so that any
// number of logins of one caller delays another's by one check at most.
// Within a caller's line, logins while it has no wrong try in its window
// ("fresh") go before the others, and each kind has a short line: past it, a
// login is refused at once. A permit is released when its holder goes,
// whichever thread that is on, and goes straight to the next turn.
class PasswordPermits {
  struct State;

 public:
  // Logins of one kind that one caller may have waiting.
  static constexpr std::size_t waiting_per_caller = 4;

  class Permit {
   public:
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<State> state_;
  };

  // A place in the line of one caller; it is left when it goes, and a
  // permit handed to it and not taken goes on to the next turn.
  class Turn {
   public:
    Turn(std::shared_ptr<State> state, std::string caller, std::uint64_t ticket,
         std::shared_ptr<platform::WakeSignal> wake)
        : state_(std::move(state)), caller_(std::move(caller)), ticket_(ticket), wake_(std::move(wake)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    ~Turn();
    // The permit once it has been handed to this turn.
    std::optional<Permit> try_take();
    // Raised when a permit is handed to this turn.
    platform::WakeSignal& wake() const { return *wake_; }

   private:
    std::shared_ptr<State> state_;
    std::string caller_;
    std::uint64_t ticket_ = 0;
    std::shared_ptr<platform::WakeSignal> wake_;
  };

  PasswordPermits();

  // A place at the end of `caller`'s line of fresh logins, or of the
  // others; nothing when that line is full.
  std::optional<Turn> line_up(const std::string& caller, bool fresh) const;

 private:
  std::shared_ptr<State> state_;
};

// How long a password computation waits its turn.
inline constexpr std::chrono::seconds password_turn_wait{5};
// The line of the administrator's password changes; no caller is named so.
inline constexpr std::string_view password_change_line = "administrator";

// The permit once `turn` has come; nothing after `wait`, or once `gone`
// says that nobody waits for the answer any more.
boost::asio::awaitable<std::optional<PasswordPermits::Permit>> await_permit(PasswordPermits::Turn turn,
                                                                           std::chrono::steady_clock::duration wait,
                                                                           std::function<bool()> gone = {});

}  // namespace tavrin::server
