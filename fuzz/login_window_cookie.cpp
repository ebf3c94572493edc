// Window cookies as browsers send them back to the login, and the Cookie
// header they come in. Nothing may crash; a value not sealed with the key
// must never open; a value sealed here opens to its id for the account and
// password it was sealed for, and for no other, and no other text near it
// does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/front_door/request_identity.hpp"
#include "ai-server/admin/login_api.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::uint64_t now = 1'700'000'000;
constexpr std::string_view key = "the server's key, which the input never knows";
constexpr LoginWindowHolder holder{"account:1000", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto value = cookie_value(text, login_window_cookie_name)) {
    if (text.find(*value) == std::string_view::npos) fail("a value the header does not hold", text);
    if (open_login_window(key, *value, now, holder)) fail("a forged cookie opened", text);
  }
  if (open_login_window(key, text, now, holder)) fail("a forged value opened", text);

  // The input as a browser's id: sealed, it opens to itself while it lasts,
  // for its holder alone.
  const std::string id(text.substr(0, 43));
  const std::string sealed = seal_login_window(key, id, now + 3600, holder);
  const auto opened = open_login_window(key, sealed, now, holder);
  const bool well_formed = id.size() == 43 && id.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  if (well_formed != opened.has_value() || (opened && *opened != id)) fail("a sealed value did not open to its id", id);
  if (open_login_window(key, sealed, now + 3600, holder)) fail("a cookie opened past its time", id);
  if (open_login_window(key, sealed, now, {"account:1001", holder.password_hash})) fail("another account opened", id);
  if (text != holder.password_hash && open_login_window(key, sealed, now, {holder.account, text}))
    fail("another password opened", id);
  if (size > 43 && open_login_window(key, sealed + std::string(text.substr(43)), now, holder))
    fail("a longer value opened", text);
  return 0;
}
