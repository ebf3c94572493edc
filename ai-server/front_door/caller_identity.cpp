/*
 * Turns a request's peer, its account and any forwarded client into the names that callers without
 * a key are counted under. `keyless_caller` gives one name, a group with an optional member inside
 * it, while `login_trier` gives a name with its networks from fine to coarse. Both try the same
 * sources in the same order: no peer, a trusted proxy, a local account, and last the peer's
 * address. The helpers return strings and keep no state, so equal requests get equal names.
 */
#include "ai-server/front_door/caller_identity.hpp"

#include <algorithm>
#include <charconv>

#include "ai-core/fair_share.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

// Any IPv4 address whose first byte is 127 counts, but of IPv6 only the one loopback address.
bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::string peer_address_text(const asio::ip::address& address) {
  if (address.is_v4()) {
    // Every request names its peer: dotted decimal without the C library's formatting.
    std::string text;  // at most 15 characters: no allocation
    for (const unsigned char byte : address.to_v4().to_bytes()) {
      if (!text.empty()) text.push_back('.');
      char digits[3];
      // A byte is at most 255, so three digits always suffice and the result's error code needs no
      // check.
      text.append(digits, std::to_chars(digits, digits + sizeof digits, byte).ptr);
    }
    return text;
  }
  // Rebuilding the address from its bytes drops the scope id, so the text depends on the 16
  // address bytes alone.
  return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
}

std::string peer_network(const asio::ip::address& address) {
  asio::ip::address_v4::bytes_type v4{};
  if (address.is_v4()) {
    v4 = address.to_v4().to_bytes();
  } else if (address.to_v6().is_v4_mapped()) {
    // An IPv4-mapped address is grouped as IPv4; by its first 8 bytes, which are all zero, every
    // such peer would fall into one /64.
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (v4[0] == 127) return "127.0.0.0/8";
  v4[3] = 0;
  return peer_address_text(asio::ip::address_v4(v4)) + "/24";
}

std::optional<asio::ip::address> forwarded_client(const HttpRequest& request) {
  // The proxy appends its client to whatever the client sent: only the last
  // entry of the last field is the proxy's own word.
  std::optional<std::string_view> last;
  // No early exit: a later field overwrites an earlier one, so the last one wins.
  for (const auto& [name, value] : request.headers)
    if (ascii_iequals(name, "x-forwarded-for")) last = value;
  if (!last) return std::nullopt;
  std::string_view entry = *last;
  if (const auto comma = entry.rfind(','); comma != std::string_view::npos) entry.remove_prefix(comma + 1);
  entry = trim_spaces_and_tabs(entry);
  boost::system::error_code error;
  // An entry that is not a bare address, such as one with a port after an IPv4 address, sets
  // `error` and counts as no client.
  auto address = asio::ip::make_address(std::string(entry), error);
  if (error) return std::nullopt;
  // A client written in either form gets the same name and the same networks.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

namespace {

std::optional<std::string> peer_account_caller(const HttpRequest& request) {
  // The account is asked for only on a loopback connection, whose other end is on this machine.
  if (!request.peer || !request.peer_account || !is_loopback_peer(request.peer->address())) return std::nullopt;
  const auto uid = request.peer_account->uid();
  if (!uid) return std::nullopt;
  return std::string(account_caller_prefix) + std::to_string(*uid);
}

// The proxy's account, and the client it names within it.
std::optional<std::pair<std::string, std::string>> proxied_caller(const HttpRequest& request) {
  // `request.peer` is dereferenced below without a check of its own, so callers must first rule
  // out a request without a peer.
  if (!request.trusted_proxy) return std::nullopt;
  auto account = peer_account_caller(request);
  if (!account) account = peer_network(request.peer->address());
  const auto client = forwarded_client(request);
  // An empty client text makes `within` return the account alone.
  return std::pair{std::move(*account), client ? peer_address_text(*client) : std::string()};
}

// `bits` must be a multiple of 8, since whole bytes are cleared: 56 keeps 56 / 8 = 7 bytes and
// zeroes the other 9.
std::string ipv6_prefix(const asio::ip::address_v6& address, std::size_t bits) {
  auto bytes = address.to_bytes();
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bits / 8), bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

std::string ipv4_prefix(asio::ip::address_v4::bytes_type bytes, std::size_t bits) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bits / 8), bytes.end(), 0);
  return peer_address_text(asio::ip::address_v4(bytes)) + "/" + std::to_string(bits);
}

// The networks of an address a login's windows fold into, finest first: an
// IPv4 address's /24, /16 and /8, an IPv6 address's /64, /56, /48 and /32.
std::vector<std::string> login_networks(const asio::ip::address& address) {
  std::vector<std::string> networks;
  // The order of the test matters: `to_v6` throws on an IPv4 address, so `is_v4` has to come
  // first.
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const auto bytes = address.is_v4() ? address.to_v4().to_bytes()
                                       : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
    for (const std::size_t bits : {24, 16, 8}) networks.push_back(ipv4_prefix(bytes, bits));
  } else {
    for (const std::size_t bits : {64, 56, 48, 32}) networks.push_back(ipv6_prefix(address.to_v6(), bits));
  }
  return networks;
}

// A trier whose group is the first of `networks`, and what its group folds into the rest.
LoginTrier in_networks(std::string caller, std::vector<std::string> networks) {
  // `networks` must not be empty. Its first element is moved out here, and the rest from the
  // second on.
  LoginTrier trier{std::move(caller), std::move(networks.front()), {}};
  trier.wider.assign(std::make_move_iterator(networks.begin() + 1), std::make_move_iterator(networks.end()));
  return trier;
}

std::string within(std::string group, std::string_view member) {
  if (!member.empty()) group.append(share_member_separator).append(member);
  return group;
}

}  // namespace

std::string keyless_caller(const HttpRequest& request) {
  if (!request.peer) return "local";
  // The proxy comes before the account: a proxy on this machine has an account too, and its
  // clients would otherwise all share that one name.
  if (auto proxied = proxied_caller(request)) return within(std::move(proxied->first), proxied->second);
  if (auto account = peer_account_caller(request)) return std::move(*account);
  const auto& address = request.peer->address();
  if (is_loopback_peer(address)) return peer_network(address);
  return within(peer_network(address), peer_address_text(address));
}

LoginTrier login_trier(const HttpRequest& request) {
  if (!request.peer) return {"local", {}};
  if (auto proxied = proxied_caller(request)) {
    // Parsed again because `proxied` carries only the text, and the networks need the address
    // itself.
    const auto client = forwarded_client(request);
    if (!client) return {std::move(proxied->first), {}};
    // The proxy's clients within its account, by their networks as others are.
    std::vector<std::string> networks;
    for (const auto& network : login_networks(*client)) networks.push_back(within(proxied->first, network));
    std::string caller = within(proxied->first, proxied->second);
    // Moved last, after every use of the account above. It becomes the widest group: an IPv4
    // client has its /24 as group, then /16, /8 and the whole account as wider ones.
    networks.push_back(std::move(proxied->first));
    return in_networks(std::move(caller), std::move(networks));
  }
  if (auto account = peer_account_caller(request)) return {std::move(*account), {}};
  const auto& address = request.peer->address();
  // Without an account, local peers share one name and have no wider networks to fold into.
  if (is_loopback_peer(address)) return {peer_network(address), {}};
  return in_networks(peer_address_text(address), login_networks(address));
}

}  // namespace tavrin::server
