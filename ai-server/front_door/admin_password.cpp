/*
 * Sets and checks the administrator's name and Argon2 password hash, and rations a small number of
 * permits among waiting logins. The password functions work on a Security record and take no
 * permit themselves. For permits, line_up queues a caller and returns a Turn, await_permit waits
 * until that turn is handed a permit, and the destructors of Permit and Turn return what was held
 * or queued. All of them share one State behind its mutex.
 */
#include "ai-server/front_door/admin_password.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::server {

namespace {

constexpr std::size_t username_limit_characters = 254;
constexpr std::size_t password_minimum_characters = 8;

// Expects trimmed text. The limit counts code points, not bytes, and a decoding failure or a
// control character (C0, DEL or C1) refuses the name.
bool valid_username(std::string_view trimmed) {
  if (trimmed.empty() || code_point_count(trimmed) > username_limit_characters) return false;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    auto c = next_code_point(trimmed, pos);
    if (!c || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what is already filled. On false the buffer may be partly filled and must not be used.
bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The variant the stored string names; the parameters follow from the string.
std::optional<argon2_type> phc_variant(std::string_view encoded) {
  // The closing dollar sign keeps "$argon2i$" from matching a string that starts with
  // "$argon2id$", so the order of these tests does not matter.
  if (encoded.starts_with("$argon2id$")) return Argon2_id;
  if (encoded.starts_with("$argon2i$")) return Argon2_i;
  if (encoded.starts_with("$argon2d$")) return Argon2_d;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> argon2id_phc_string(std::string_view password, std::string_view salt) {
  // The encoded length includes the terminating zero, which ends the string built from this buffer
  // below.
  std::vector<char> encoded(argon2_encodedlen(argon2_passes, argon2_memory_kib, argon2_lanes,
                                              static_cast<std::uint32_t>(salt.size()), argon2_hash_bytes, Argon2_id));
  const int status = argon2id_hash_encoded(argon2_passes, argon2_memory_kib, argon2_lanes, password.data(),
                                           password.size(), salt.data(), salt.size(), argon2_hash_bytes,
                                           encoded.data(), encoded.size());
  if (status != ARGON2_OK) return std::nullopt;
  return std::string(encoded.data());
}

// Every check comes before the first assignment, so an error leaves the Security record as it was.
// Each success raises the revision, even when access was already disabled.
Result<void> hash_admin_password(Security& security, bool enabled, const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) {
  if (!enabled) {
    if (username || password) return std::unexpected(api_error_bad_request("INVALID_ADMIN_ACCESS"));
    security.admin_username.reset();
    security.password_hash.reset();
    ++security.revision;
    return {};
  }
  // A missing username becomes an empty one and is refused as INVALID_USERNAME.
  const std::string_view given = username ? std::string_view(*username) : std::string_view();
  if (!json::is_valid_utf8(given)) return std::unexpected(api_error_bad_request("INVALID_USERNAME"));
  const std::string_view trimmed = trim_unicode_whitespace(given);
  if (!valid_username(trimmed)) return std::unexpected(api_error_bad_request("INVALID_USERNAME"));

  std::string hash;
  if (password) {
    // The upper limit is in bytes, the minimum in code points: four two-byte characters fill 8
    // bytes but are still too short. The password is not trimmed.
    if (password->size() > credential_limit_bytes || !json::is_valid_utf8(*password) ||
        code_point_count(*password) < password_minimum_characters)
      return std::unexpected(api_error_bad_request("INVALID_PASSWORD"));
    unsigned char salt[argon2_salt_bytes];
    if (!fill_random(salt, sizeof salt)) return std::unexpected(storage_unavailable_error());
    auto encoded = argon2id_phc_string(*password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
    if (!encoded) return std::unexpected(storage_unavailable_error());
    hash = std::move(*encoded);
  } else {
    // Without a new password the stored hash is kept, which allows changing only the name. That
    // needs access to be set up already.
    if (!security.admin_username || !security.password_hash)
      return std::unexpected(api_error_bad_request("INVALID_PASSWORD"));
    hash = *security.password_hash;
  }
  security.admin_username = std::string(trimmed);
  security.password_hash = std::move(hash);
  ++security.revision;
  return {};
}

// The password is hashed whether or not the name matches, and both results are combined only at
// the end. The name is trimmed here as it was when stored.
bool verify_admin_password(const Security& security, std::string_view username, std::string_view password) {
  bool password_holds = false;
  if (password.size() <= credential_limit_bytes && security.password_hash) {
    const std::string& encoded = *security.password_hash;
    // c_str() would end at an embedded zero, so a stored string containing one is refused instead
    // of being read in part.
    if (auto variant = phc_variant(encoded); variant && encoded.find('\0') == std::string::npos)
      password_holds = argon2_verify(encoded.c_str(), password.data(), password.size(), *variant) == ARGON2_OK;
  }
  bool name_holds = false;
  if (username.size() <= credential_limit_bytes && security.admin_username)
    name_holds = constant_time_equal(trim_unicode_whitespace(username), *security.admin_username);
  return password_holds && name_holds;
}

struct PasswordPermits::State {
  struct Waiting {
    std::uint64_t ticket = 0;
    std::shared_ptr<platform::WakeSignal> wake;
  };
  struct Line {
    std::deque<Waiting> fresh;
    std::deque<Waiting> others;
    bool empty() const { return fresh.empty() && others.empty(); }
  };

  std::mutex mutex;  // guards what follows
  // Permits nobody has: a permit leaves this count when its ticket enters handed, and returns
  // through give_back.
  int free = 2;
  std::uint64_t next_ticket = 0;
  // The callers with a place in the rotation, each once; a line whose
  // logins have all gone keeps its place until the rotation comes to it,
  // so that leaving never walks the rotation.
  std::map<std::string, Line, std::less<>> lines;
  std::deque<std::string> rotation;  // the next one to serve first
  std::set<std::uint64_t> handed;    // turns given a permit they have not taken yet

  // Free permits go to the callers in rotation, one each.
  void hand_out() {
    // Serves one login per caller and round. With a1 and a2 waiting for A, b1 for B, and A first
    // in the rotation, permits go to a1, b1, a2.
    while (free > 0 && !rotation.empty()) {
      std::string caller = std::move(rotation.front());
      rotation.pop_front();
      const auto found = lines.find(caller);
      // Relies on each caller in the rotation having a line, so both must be added and removed
      // together.
      Line& line = found->second;
      if (line.empty()) {
        lines.erase(found);
        continue;
      }
      // Fresh logins go before the others of the same caller, but not before other callers.
      std::deque<Waiting>& queue = line.fresh.empty() ? line.others : line.fresh;
      const Waiting next = std::move(queue.front());
      queue.pop_front();
      --free;
      handed.insert(next.ticket);
      next.wake->raise();
      if (line.empty()) lines.erase(found);
      else rotation.push_back(std::move(caller));
    }
  }

  void give_back() {
    ++free;
    hand_out();
  }

  void leave(const std::string& caller, std::uint64_t ticket) {
    // A turn handed a permit but not taken passes it on. After try_take the ticket is in neither
    // handed nor a queue, so leaving changes nothing and the Permit alone returns it.
    if (handed.erase(ticket) != 0) return give_back();
    const auto found = lines.find(caller);
    if (found == lines.end()) return;
    for (auto* queue : {&found->second.fresh, &found->second.others})
      std::erase_if(*queue, [ticket](const Waiting& waiting) { return waiting.ticket == ticket; });
  }
};

PasswordPermits::PasswordPermits() : state_(std::make_shared<State>()) {}

PasswordPermits::Permit::~Permit() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->give_back();
}

PasswordPermits::Turn::~Turn() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->leave(caller_, ticket_);
}

std::optional<PasswordPermits::Permit> PasswordPermits::Turn::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->handed.erase(ticket_) == 0) return std::nullopt;
  // The temporary Permit is destroyed while the lock is still held, so moving from it has to leave
  // state_ null; otherwise its destructor would lock the mutex again.
  return Permit(state_);
}

// The coroutine owns the turn, so ending it in any way runs the Turn destructor and gives up the
// place.
boost::asio::awaitable<std::optional<PasswordPermits::Permit>> await_permit(PasswordPermits::Turn turn,
                                                                           std::chrono::steady_clock::duration wait,
                                                                           std::function<bool()> gone) {
  // A waiter whose client has gone leaves its line within this.
  constexpr std::chrono::milliseconds look{250};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Tried before the deadline, so even a wait of zero gets a permit that is already handed over.
    if (auto permit = turn.try_take()) co_return permit;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (gone && gone())) co_return std::nullopt;
    // With a gone check the sleep is cut to 250 ms at most; without one it lasts until the signal
    // or the deadline. Either way the loop tries the turn again.
    auto woken = turn.wake().wait_for(gone ? std::min<std::chrono::steady_clock::duration>(deadline - now, look) : deadline - now);
    co_await std::move(woken);
  }
}

std::optional<PasswordPermits::Turn> PasswordPermits::line_up(const std::string& caller, bool fresh) const {
  std::lock_guard lock(state_->mutex);
  auto [found, added] = state_->lines.try_emplace(caller);
  std::deque<State::Waiting>& queue = fresh ? found->second.fresh : found->second.others;
  // The limit applies to the fresh and other queues separately.
  if (queue.size() >= waiting_per_caller) return std::nullopt;
  if (added) state_->rotation.push_back(caller);  // a line kept empty is still in the rotation
  const std::uint64_t ticket = state_->next_ticket++;
  auto wake = std::make_shared<platform::WakeSignal>();
  queue.push_back({ticket, wake});
  // With a permit free and nobody ahead, the turn is handed one before it is even returned.
  state_->hand_out();
  return Turn(state_, caller, ticket, std::move(wake));
}

}  // namespace tavrin::server
