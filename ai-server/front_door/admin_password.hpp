#pragma once
// The administrator's name and password: changes of the administrator access
// and the login check. Both are slow on purpose and run on blocking threads,
// each holding one of the two password permits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/security_record.hpp"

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

// At most two password computations at once. Permits are taken without
// waiting, or by a login in its turn; one is released when its holder goes,
// whichever thread that is on. Logins from addresses with wrong tries in
// their window ("suspect") hold one permit at most, and never the last one
// while another login waits its turn: the other stays for the rest.
class PasswordPermits {
  struct State;

 public:
  class Permit {
   public:
    Permit(std::shared_ptr<State> state, bool suspect) : state_(std::move(state)), suspect_(suspect) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<State> state_;
    bool suspect_ = false;
  };

  // A place in the line of logins that wait for a permit, first come first
  // served; it is left when it goes.
  class Turn {
   public:
    Turn(std::shared_ptr<State> state, std::uint64_t ticket) : state_(std::move(state)), ticket_(ticket) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) noexcept = default;
    ~Turn();
    // A permit once this turn is first in line and one is free.
    std::optional<Permit> try_take();

   private:
    std::shared_ptr<State> state_;
    std::uint64_t ticket_ = 0;
  };

  PasswordPermits();

  // Any free permit: the administrator's own password change.
  std::optional<Permit> try_take() const;
  // A permit for a suspect login, on the terms above.
  std::optional<Permit> try_take_suspect() const;
  // A place at the end of the line.
  Turn line_up() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::server
