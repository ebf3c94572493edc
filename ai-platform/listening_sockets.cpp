/*
 * Finds out whether a process holds a listening socket by joining two views under /proc. The
 * socket table gives the inodes of the rows listening on a port, and the links in a process's fd
 * folder name the inodes it has open; a common inode is a match. Table parsing works on plain
 * text, and the functions at the end read the live files and combine both steps. Nothing is
 * locked, so each answer describes a moment that may already have passed.
 */
#include "ai-platform/listening_sockets.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

constexpr std::string_view listen_state = "0A";
// 127.0.0.1 as the table writes it: the address in host byte order.
constexpr std::string_view loopback_address = "0100007F";

// Runs of spaces yield no empty fields, so a column keeps its index however the table pads it. The
// fields are views into `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The whole text must be the number: "12x" fails, although `out` may by then hold 12. Use `out`
// only after true.
template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::uint64_t> listener_inodes(std::string_view tcp_table, std::uint16_t port,
                                           std::optional<std::string_view> address) {
  std::vector<std::uint64_t> inodes;
  for (const TcpTableRow& row : tcp_table_rows(tcp_table)) {
    // A row with inode 0 names no socket that a descriptor link could be matched with.
    if (row.state != listen_state || row.local_port != port || row.inode == 0) continue;
    if (!address || row.local_address == *address) inodes.push_back(row.inode);
  }
  return inodes;
}

// Compares the links in the process's fd folder with `inodes`. Failing to open the folder is an
// error; a single link that cannot be read, such as a descriptor closed meanwhile, is just passed
// over.
std::expected<bool, std::error_code> process_holds_socket(pid_t pid, const std::vector<std::uint64_t>& inodes) {
  // With nothing to look for, the answer is false even for a process whose folder could not be
  // opened.
  if (inodes.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminating null, so the length alone bounds the text. A socket link needs
    // at most 29 bytes (8 of prefix, 20 digits, the bracket); a longer target is cut at 64 bytes.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(length));
    constexpr std::string_view prefix = "socket:[";
    if (!text.starts_with(prefix) || !text.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // For "socket:[12345]", 14 characters long, this takes 14 - 8 - 1 = 5 characters from position
    // 8: "12345".
    if (!parse_number(text.substr(prefix.size(), text.size() - prefix.size() - 1), inode, 10)) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// The rows hold views into `tcp_table`, which must outlive them. A line that does not parse is
// left out and the rest still count.
std::vector<TcpTableRow> tcp_table_rows(std::string_view tcp_table) {
  std::vector<TcpTableRow> rows;
  // `pos` stays on the line feed before the next line, so a line starts at pos + 1. Text without
  // any line feed gives no rows.
  std::size_t pos = tcp_table.find('\n');  // past the heading
  while (pos != std::string_view::npos && pos < tcp_table.size()) {
    const std::size_t end = tcp_table.find('\n', pos + 1);
    const std::string_view line = tcp_table.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
    pos = end;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto fields = fields_of(line);
    // The inode is the tenth field, index 9, the last one used here.
    if (fields.size() < 10) continue;
    TcpTableRow row;
    // "0100007F:1F90" gives the address text "0100007F" and port 0x1F90, which is 8080.
    const auto endpoint = [](std::string_view text, std::string_view& address, std::uint16_t& port) {
      const std::size_t colon = text.find(':');
      if (colon == std::string_view::npos) return false;
      address = text.substr(0, colon);
      return parse_number(text.substr(colon + 1), port, 16);
    };
    if (!endpoint(fields[1], row.local_address, row.local_port) ||
        !endpoint(fields[2], row.remote_address, row.remote_port) || !parse_number(fields[7], row.uid, 10) ||
        !parse_number(fields[9], row.inode, 10))
      continue;
    row.state = fields[3];
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::uint64_t> loopback_listener_inodes(std::string_view tcp_table, std::uint16_t port) {
  return listener_inodes(tcp_table, port, loopback_address);
}

std::vector<std::uint64_t> port_listener_inodes(std::string_view tcp_table, std::uint16_t port) {
  return listener_inodes(tcp_table, port, std::nullopt);
}

std::expected<bool, std::error_code> process_listens_on_loopback(pid_t pid, std::uint16_t port) {
  const auto table = read_file_text("/proc/net/tcp");
  if (!table) return std::unexpected(std::make_error_code(std::errc::io_error));
  // Only inode numbers leave the table text, so nothing points into `table` after this call.
  return process_holds_socket(pid, loopback_listener_inodes(*table, port));
}

std::optional<pid_t> process_group_of(std::string_view stat) {
  // pid (comm) state ppid pgrp ...: the command may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Searching for the last parenthesis makes "7 (a) b) S 1 42" leave "S 1 42": state, parent, then
  // the group 42 at index 2.
  const auto fields = fields_of(stat.substr(close + 1));
  pid_t group = 0;
  if (fields.size() < 3 || !parse_number(fields[2], group, 10)) return std::nullopt;
  return group;
}

// Looks at the leader first and walks all of /proc only when it does not hold the socket itself.
// An error on the leader is returned, whereas an error on another process merely passes over that
// one.
std::expected<bool, std::error_code> process_group_listens_on_loopback(pid_t leader, std::uint16_t port) {
  const auto table = read_file_text("/proc/net/tcp");
  if (!table) return std::unexpected(std::make_error_code(std::errc::io_error));
  const auto inodes = loopback_listener_inodes(*table, port);
  if (inodes.empty()) return false;
  auto own = process_holds_socket(leader, inodes);
  if (!own || *own) return own;
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    // Entries of /proc that are not plain numbers are not processes; the leader has been checked
    // above.
    if (!parse_number(name, pid, 10) || pid == leader) continue;
    // A process that ended meanwhile, or one of another user, is not ours.
    const auto stat = read_file_text("/proc/" + std::string(name) + "/stat");
    // An unparsable stat yields an empty optional, which never equals `leader`, so that process is
    // skipped too.
    if (!stat || process_group_of(*stat) != leader) continue;
    auto held = process_holds_socket(pid, inodes);
    if (held && *held) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Gathers the inodes of both tables before reading the descriptors once. One unreadable table does
// not hide a match in the other.
bool process_listens_on_port(pid_t pid, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  for (const char* table_file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file_text(table_file);
    if (!table) continue;
    const auto found = port_listener_inodes(*table, port);
    inodes.insert(inodes.end(), found.begin(), found.end());
  }
  const auto held = process_holds_socket(pid, inodes);
  // An fd folder that cannot be opened counts as not listening; the caller cannot tell the two
  // apart.
  return held && *held;
}

}  // namespace tavrin::platform
