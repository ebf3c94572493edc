/*
 * Cuts a multipart/form-data body into events while it is still arriving. boundary_of takes the
 * boundary from the Content-Type header, and a Reader is built on it. The caller feeds bytes,
 * calls next until it answers need_more, then feeds again; end_input after the last bytes makes a
 * cut-off body malformed instead of waited for. next walks from preamble through delimiter, head
 * and content, and back to the delimiter for each further part. Its steps share buffer_ and
 * offset_, which marks how much has been used.
 */
#include "ai-core/files/multipart_reader.hpp"

#include <algorithm>

#include "ai-core/unicode.hpp"

namespace tavrin::multipart {

namespace {

constexpr std::size_t padding_limit = 256;

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// One `; name=value` parameter list, values as tokens or quoted strings.
// Calls `take(name, value)` for each; false when the list is malformed or
// `take` refuses a parameter.
template <class Take>
bool read_parameters(std::string_view text, Take&& take) {
  // Each round takes one parameter off the front, semicolon first. A trailing semicolon with no
  // name after it makes the list malformed.
  while (true) {
    text = trim_spaces_and_tabs(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = trim_spaces_and_tabs(text);
    std::size_t n = 0;
    while (n < text.size() && is_token_char(text[n])) ++n;
    if (n == 0) return false;
    const std::string_view name = text.substr(0, n);
    text = trim_spaces_and_tabs(text.substr(n));
    if (text.empty() || text.front() != '=') return false;
    text = trim_spaces_and_tabs(text.substr(1));
    std::string value;
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      for (; i < text.size() && text[i] != '"'; ++i) {
        // A backslash stands for the character after it, so "a\"b" gives a"b. An escaped last
        // quote does not close the string: the scan reaches the end and the list is refused.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
      }
      if (i >= text.size()) return false;
      text.remove_prefix(i + 1);
    } else {
      std::size_t m = 0;
      while (m < text.size() && is_token_char(text[m])) ++m;
      // A bare value can't be empty, but a quoted one can: name="" gives an empty name, not a
      // missing one.
      if (m == 0) return false;
      value = text.substr(0, m);
      text.remove_prefix(m);
    }
    if (!take(name, std::move(value))) return false;
  }
}

bool read_disposition(std::string_view value, PartHead& head) {
  const auto semicolon = value.find(';');
  if (!ascii_iequals(trim_spaces_and_tabs(value.substr(0, semicolon)), "form-data")) return false;
  if (semicolon == std::string_view::npos) return true;
  return read_parameters(value.substr(semicolon), [&](std::string_view name, std::string text) {
    std::optional<std::string>* slot = ascii_iequals(name, "name")       ? &head.name
                                       : ascii_iequals(name, "filename") ? &head.filename
                                                                          : nullptr;
    if (!slot) return true;  // filename* and the like are not read
    // A repeated name or filename fails the whole head instead of one value silently winning.
    if (*slot) return false;
    *slot = std::move(text);
    return true;
  });
}

// The header lines of one part, without the blank line that ends them.
std::optional<PartHead> read_head_lines(std::string_view lines) {
  PartHead head;
  bool disposition = false;
  // Every CRLF ends a header; folded lines are not joined. The last line has no break of its own,
  // which is the npos case.
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    const std::string_view value = trim_spaces_and_tabs(line.substr(colon + 1));
    if (ascii_iequals(name, "content-disposition")) {
      if (disposition || !read_disposition(value, head)) return std::nullopt;
      disposition = true;
    } else if (ascii_iequals(name, "content-type")) {
      if (head.content_type) return std::nullopt;
      head.content_type = std::string(value);
    }
  }
  return head;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (!ascii_iequals(trim_spaces_and_tabs(content_type.substr(0, semicolon)), "multipart/form-data") ||
      semicolon == std::string_view::npos)
    return std::nullopt;
  std::optional<std::string> boundary;
  const bool read = read_parameters(content_type.substr(semicolon), [&](std::string_view name, std::string value) {
    if (!ascii_iequals(name, "boundary")) return true;
    if (boundary) return false;
    boundary = std::move(value);
    return true;
  });
  if (!read || !boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ' ||
      !std::all_of(boundary->begin(), boundary->end(), is_boundary_char))
    return std::nullopt;
  return boundary;
}

// The body is read as if it began with a line break, so that a delimiter at
// its very start is found like every later one.
Reader::Reader(std::string boundary) : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

void Reader::feed(std::string_view bytes) {
  if (state_ == State::done || state_ == State::malformed) return;
  // Used bytes are dropped here and not in consume, so views from pending stay good while a step
  // consumes; a feed invalidates them.
  buffer_.erase(0, offset_);
  offset_ = 0;
  buffer_.append(bytes);
}

void Reader::consume(std::size_t n) { offset_ += n; }

Event Reader::fail() {
  state_ = State::malformed;
  // offset_ must return to 0 along with the buffer, since pending would throw on an offset past
  // its end.
  std::string().swap(buffer_);
  offset_ = 0;
  return Event{Event::Kind::malformed, {}, {}};
}

Event Reader::next() {
  while (true) {
    const std::string_view rest = pending();
    switch (state_) {
      case State::malformed: return Event{Event::Kind::malformed, {}, {}};
      case State::done: return Event{Event::Kind::done, {}, {}};
      case State::preamble: {
        const auto found = rest.find(delimiter_);
        if (found == std::string_view::npos) {
          if (ended_) return fail();
          // Only what could begin a delimiter is kept.
          if (rest.size() >= delimiter_.size()) consume(rest.size() - (delimiter_.size() - 1));
          return Event{};
        }
        consume(found + delimiter_.size());
        state_ = State::after_delimiter;
        continue;
      }
      case State::after_delimiter: {
        if (rest.starts_with("--")) {
          state_ = State::done;
          std::string().swap(buffer_);
          offset_ = 0;
          continue;
        }
        std::size_t n = 0;
        while (n < rest.size() && (rest[n] == ' ' || rest[n] == '\t')) ++n;
        // Nothing is consumed while this line is incomplete, so the cap stops an endless run of
        // blanks from piling up: 256 pass, 257 fail.
        if (n > padding_limit) return fail();
        if (rest.size() < n + 2) {
          // A single byte is worth waiting on only if it can still begin CRLF or the closing
          // dashes.
          if (ended_ || (rest.size() == n + 1 && rest[n] != '\r' && rest[n] != '-')) return fail();
          return Event{};
        }
        if (rest.substr(n, 2) != "\r\n") return fail();
        consume(n + 2);
        state_ = State::head;
        continue;
      }
      case State::head: return read_head();
      case State::content: return read_content();
    }
  }
}

Event Reader::read_head() {
  const std::string_view rest = pending();
  std::size_t lines_end = 0;
  std::size_t used = 0;
  // The delimiter's own line break is already consumed, so a break right here is the blank line of
  // a part without headers.
  if (rest.starts_with("\r\n")) {
    used = 2;
  } else if (const auto found = rest.find("\r\n\r\n"); found != std::string_view::npos) {
    lines_end = found;
    used = found + 4;
  } else {
    // An unfinished head past the limit is refused at once; waiting on would let the buffer grow
    // without end.
    if (ended_ || rest.size() > part_head_limit) return fail();
    return Event{};
  }
  if (lines_end > part_head_limit) return fail();
  auto head = read_head_lines(rest.substr(0, lines_end));
  if (!head) return fail();
  consume(used);
  state_ = State::content;
  return Event{Event::Kind::part, std::move(*head), {}};
}

Event Reader::read_content() {
  const std::string_view rest = pending();
  const auto found = rest.find(delimiter_);
  // Reached at once for an empty part, otherwise after the content before the delimiter has gone
  // out as data. That keeps data events from being empty.
  if (found == 0) {
    consume(delimiter_.size());
    state_ = State::after_delimiter;
    return Event{Event::Kind::part_end, {}, {}};
  }
  // With boundary X the delimiter is 5 bytes: of 10 bytes without a match, 6 go out and 4 stay.
  std::size_t safe = found;
  if (found == std::string_view::npos) {
    // The last bytes may be the start of a delimiter still arriving.
    safe = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
    if (safe == 0) {
      // The held bytes are too few for a delimiter. Data events may already have gone out, so a
      // caller must be ready to discard a part that ends in malformed.
      if (ended_) return fail();
      return Event{};
    }
  }
  Event event{Event::Kind::data, {}, std::string(rest.substr(0, safe))};
  consume(safe);
  return event;
}

}  // namespace tavrin::multipart
