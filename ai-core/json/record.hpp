#pragma once
// The one record codec. A record is a struct described with
// BOOST_DESCRIBE_STRUCT: its members, in declared order, are its JSON members.
// A record may refine the rules with static members:
//
//   static constexpr bool skip_unknown_members = true;   // else refused
//   static constexpr std::array<std::string_view, N> defaulted_members{...};
//       // absent: keeps the member's initializer; may be left off the end of
//       // the array form
//   static constexpr std::array<std::string_view, N> omitted_when_absent{...};
//       // members left out of the written form when absent (an optional
//       // without a value, a null Value, an empty map or list)
//   static constexpr std::array<std::string_view, N> unwritten_members{...};
//       // read and kept, never written
//   static constexpr std::array<std::string_view, N> required_members{...};
//       // optional or generic members whose key must be given (null allowed)
//   static constexpr std::string_view record_name = "Name";
//       // names the record in the reader's expected texts
//
// Optional members (std::optional, or a generic Value) take null as absent.
// A member named with a trailing underscore (`default_`) is written without it.
// Word sets are enums described with BOOST_DESCRIBE_ENUM.
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/mp11/algorithm.hpp>

#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai-core/json/json.hpp"

namespace tavrin::json {

template <class T>
concept Described = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;
template <class E>
concept Words = boost::describe::has_describe_enumerators<E>::value && std::is_enum_v<E>;

template <class T>
struct Codec;

namespace detail {

constexpr std::string_view json_name(std::string_view identifier) {
  if (!identifier.empty() && identifier.back() == '_') identifier.remove_suffix(1);
  return identifier;
}

// A record described with a base has the base's members first.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
constexpr bool skips_unknown() {
  if constexpr (requires { T::skip_unknown_members; })
    return T::skip_unknown_members;
  else
    return false;
}

template <class T>
constexpr bool is_defaulted(std::string_view name) {
  if constexpr (requires { T::defaulted_members; }) {
    for (auto n : T::defaulted_members)
      if (n == name) return true;
  }
  return false;
}

template <class T>
constexpr bool is_required(std::string_view name) {
  if constexpr (requires { T::required_members; }) {
    for (auto n : T::required_members)
      if (n == name) return true;
  }
  return false;
}

template <class T>
constexpr bool is_omitted_when_absent(std::string_view name) {
  if constexpr (requires { T::omitted_when_absent; }) {
    for (auto n : T::omitted_when_absent)
      if (n == name) return true;
  }
  return false;
}

template <class T>
constexpr bool is_unwritten(std::string_view name) {
  if constexpr (requires { T::unwritten_members; }) {
    for (auto n : T::unwritten_members)
      if (n == name) return true;
  }
  return false;
}

// "struct Settings with 19 elements", or "a record with 19 elements".
template <class T>
std::string expected_record(std::size_t count) {
  if constexpr (requires { T::record_name; })
    return fmt::format("struct {} with {} elements", T::record_name, count);
  else
    return fmt::format("a record with {} elements", count);
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
constexpr bool may_be_absent = is_optional<M>::value || std::is_same_v<M, Value>;

template <class M>
struct is_container : std::false_type {};
template <class M>
struct is_container<std::vector<M>> : std::true_type {};
template <class K, class M>
struct is_container<std::map<K, M>> : std::true_type {};

template <class M>
bool is_absent(const M& m) {
  if constexpr (is_optional<M>::value)
    return !m.has_value();
  else if constexpr (std::is_same_v<M, Value>)
    return m.is_null();
  else if constexpr (is_container<M>::value)
    return m.empty();
  else
    return false;
}

template <class T>
std::string member_list() {
  std::string names;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    if (!names.empty()) names += ", ";
    names += fmt::format("`{}`", json_name(decltype(D)::name));
  });
  return names;
}

}  // namespace detail

// ---------------------------------------------------------------- scalars

template <>
struct Codec<bool> {
  static bool read(Cursor& c, bool& out) { return c.read_bool(out); }
  static Value write(bool v) { return Value(v); }
};

template <std::integral I>
  requires(!std::is_same_v<I, bool>)
struct Codec<I> {
  static bool read(Cursor& c, I& out) {
    const char ch = c.peek();
    if (ch != '-' && !(ch >= '0' && ch <= '9')) return c.fail_type("an integer");
    Number n;
    if (!c.read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::floating:
        return c.fail_data("invalid type: floating point, expected an integer");
      case Number::Kind::unsigned_integer:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          return c.fail_data(fmt::format("invalid value: integer `{}`, out of range", n.u));
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::signed_integer:
        if constexpr (std::is_unsigned_v<I>) {
          return c.fail_data(fmt::format("invalid value: integer `{}`, expected an unsigned integer", n.i));
        } else {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
            return c.fail_data(fmt::format("invalid value: integer `{}`, out of range", n.i));
          out = static_cast<I>(n.i);
          return true;
        }
    }
    return false;
  }
  static Value write(I v) {
    if constexpr (std::is_unsigned_v<I>)
      return Value(static_cast<std::uint64_t>(v));
    else
      return Value(static_cast<std::int64_t>(v));
  }
};

template <>
struct Codec<double> {
  static bool read(Cursor& c, double& out) {
    const char ch = c.peek();
    if (ch != '-' && !(ch >= '0' && ch <= '9')) return c.fail_type("a number");
    Number n;
    if (!c.read_number(n)) return false;
    out = n.kind == Number::Kind::floating         ? n.d
          : n.kind == Number::Kind::signed_integer ? static_cast<double>(n.i)
                                                   : static_cast<double>(n.u);
    return true;
  }
  // JSON has no form for a value that is not finite: it is null, in the
  // value tree as in the text.
  static Value write(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
};

template <>
struct Codec<std::string> {
  static bool read(Cursor& c, std::string& out) { return c.read_string(out); }
  static Value write(const std::string& v) { return Value(boost::json::string(v)); }
};

template <>
struct Codec<Value> {
  static bool read(Cursor& c, Value& out) { return c.read_value(out); }
  static Value write(const Value& v) { return v; }
};

template <class M>
struct Codec<std::optional<M>> {
  static bool read(Cursor& c, std::optional<M>& out) {
    if (c.peek() == 'n') {
      out.reset();
      return c.read_literal("null");
    }
    M value{};
    if (!Codec<M>::read(c, value)) return false;
    out = std::move(value);
    return true;
  }
  static Value write(const std::optional<M>& v) { return v ? Codec<M>::write(*v) : Value(nullptr); }
};

template <class M>
struct Codec<std::vector<M>> {
  static bool read(Cursor& c, std::vector<M>& out) {
    out.clear();
    if (!c.begin_array()) return false;
    for (std::size_t i = 0;; ++i) {
      const int r = c.next_element(i == 0);
      if (r < 0) return false;
      if (r == 0) return true;
      M element{};
      c.push_index(i);
      if (!Codec<M>::read(c, element)) return false;
      c.pop();
      out.push_back(std::move(element));
    }
  }
  static Value write(const std::vector<M>& v) {
    Array array;
    array.reserve(v.size());
    for (const auto& element : v) array.push_back(Codec<M>::write(element));
    return Value(std::move(array));
  }
};

// An object keyed by text; a name given twice keeps the later value; written
// in ascending byte order of the names.
template <class M>
struct Codec<std::map<std::string, M>> {
  static bool read(Cursor& c, std::map<std::string, M>& out) {
    out.clear();
    if (!c.begin_object()) return false;
    std::string key;
    for (bool first = true;; first = false) {
      const int r = c.next_member(key, first);
      if (r < 0) return false;
      if (r == 0) return true;
      M value{};
      c.push_key(key);
      if (!Codec<M>::read(c, value)) return false;
      c.pop();
      out.insert_or_assign(key, std::move(value));
    }
  }
  static Value write(const std::map<std::string, M>& v) {
    Object object;
    object.reserve(v.size());
    for (const auto& [key, value] : v) object.emplace(key, Codec<M>::write(value));
    return Value(std::move(object));
  }
};

// A pair is a JSON array of exactly two elements, the first one first.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Cursor& c, std::pair<A, B>& out) {
    if (!c.begin_array()) return false;
    std::pair<A, B> value{};
    for (std::size_t i = 0; i < 2; ++i) {
      const int r = c.next_element(i == 0);
      if (r < 0) return false;
      if (r == 0) return c.fail_data(fmt::format("invalid length {}, expected a pair", i));
      c.push_index(i);
      if (!(i == 0 ? Codec<A>::read(c, value.first) : Codec<B>::read(c, value.second))) return false;
      c.pop();
    }
    const int r = c.next_element(false);
    if (r < 0) return false;
    if (r > 0) return c.fail_syntax("trailing characters");
    out = std::move(value);
    return true;
  }
  static Value write(const std::pair<A, B>& v) {
    Array array;
    array.reserve(2);
    array.push_back(Codec<A>::write(v.first));
    array.push_back(Codec<B>::write(v.second));
    return Value(std::move(array));
  }
};

// ---------------------------------------------------------------- word sets

template <Words E>
std::string_view word_of(E value) {
  std::string_view word;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (decltype(D)::value == value) word = detail::json_name(decltype(D)::name);
  });
  return word;
}

template <Words E>
std::optional<E> word_value(std::string_view word) {
  std::optional<E> found;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto D) {
    if (detail::json_name(decltype(D)::name) == word) found = decltype(D)::value;
  });
  return found;
}

// A word set reads a string holding one of its words, or a one-member object
// whose key is a word and whose value is null. Any other JSON type in its
// place is a syntax fault.
template <Words E>
struct Codec<E> {
  static bool read(Cursor& c, E& out) {
    const char ch = c.peek();
    if (ch == '"') return read_word(c, out);
    if (ch == '{') {
      if (!c.begin_object()) return false;
      std::string key;
      const int r = c.next_member(key, true);
      if (r < 0) return false;
      if (r == 0) return c.fail_data("invalid type: map, expected a word");
      const auto value = word_value<E>(key);
      if (!value) return c.fail_data(fmt::format("unknown variant `{}`", key));
      c.push_word(key);
      if (!c.read_literal("null")) return false;
      c.pop();
      out = *value;
      std::string next;
      const int end = c.next_member(next, false);
      if (end < 0) return false;
      if (end > 0) return c.fail_syntax("expected value");
      return true;
    }
    if (c.at_end()) return c.fail_eof("EOF while parsing a value");
    return c.fail_syntax("expected value");
  }
  static bool read_word(Cursor& c, E& out) {
    std::string word;
    if (!c.read_string(word)) return false;
    const auto value = word_value<E>(word);
    if (!value) return c.fail_data(fmt::format("unknown variant `{}`", word));
    out = *value;
    return true;
  }
  static Value write(E v) { return Value(boost::json::string(word_of(v))); }
};

// ---------------------------------------------------------------- records

template <Described T>
struct Codec<T> {
  using Members = detail::Members<T>;
  static constexpr std::size_t count = boost::mp11::mp_size<Members>::value;

  static std::size_t index_of(std::string_view key) {
    std::size_t found = count;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto I) {
      if (found == count && detail::json_name(boost::mp11::mp_at_c<Members, I>::name) == key) found = I;
    });
    return found;
  }

  template <std::size_t I>
  using MemberType = std::remove_cvref_t<decltype(std::declval<T&>().*boost::mp11::mp_at_c<Members, I>::pointer)>;

  template <std::size_t I>
  static constexpr bool absent_allowed() {
    constexpr std::string_view name = detail::json_name(boost::mp11::mp_at_c<Members, I>::name);
    return (detail::may_be_absent<MemberType<I>> && !detail::is_required<T>(name)) || detail::is_defaulted<T>(name);
  }
  template <std::size_t I>
  static constexpr bool omittable_in_array() {
    return detail::is_defaulted<T>(detail::json_name(boost::mp11::mp_at_c<Members, I>::name));
  }

  static bool read_member(Cursor& c, T& out, std::size_t index) {
    return boost::mp11::mp_with_index<count>(index, [&](auto I) {
      using D = boost::mp11::mp_at_c<Members, I>;
      return Codec<MemberType<I>>::read(c, out.*D::pointer);
    });
  }

  static bool read(Cursor& c, T& out) {
    const char ch = c.peek();
    if (ch == '{') return read_object(c, out);
    if (ch == '[') return read_array(c, out);
    return c.fail_type(detail::expected_record<T>(count));
  }

  static bool read_object(Cursor& c, T& out) {
    T value{};
    if (!c.begin_object()) return false;
    std::bitset<count + 1> seen;
    std::string key;
    for (bool first = true;; first = false) {
      const int r = c.next_member(key, first);
      if (r < 0) return false;
      if (r == 0) break;
      const std::size_t index = index_of(key);
      if (index == count) {
        if constexpr (detail::skips_unknown<T>()) {
          if (!c.skip_value()) return false;
          continue;
        } else {
          c.push_key(key);
          return c.fail_data(fmt::format("unknown field `{}`, expected one of {}", key, detail::member_list<T>()));
        }
      }
      if (seen[index]) return c.fail_data(fmt::format("duplicate field `{}`", key));
      seen.set(index);
      c.push_key(key);
      if (!read_member(c, value, index)) return false;
      c.pop();
    }
    bool complete = true;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto I) {
      if (!complete || seen[I] || absent_allowed<I>()) return;
      complete = false;
      c.fail_data(fmt::format("missing field `{}`", detail::json_name(boost::mp11::mp_at_c<Members, I>::name)));
    });
    if (!complete) return false;
    out = std::move(value);
    return true;
  }

  static bool read_array(Cursor& c, T& out) {
    T value{};
    if (!c.begin_array()) return false;
    bool ended = false;
    bool ok = true;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto I) {
      if (!ok) return;
      if (!ended) {
        const int r = c.next_element(I == 0);
        if (r < 0) {
          ok = false;
          return;
        }
        ended = r == 0;
      }
      if (ended) {
        if (!omittable_in_array<I>()) {
          ok = c.fail_data(fmt::format("invalid length {}, expected {}", I, detail::expected_record<T>(count)));
        }
        return;
      }
      c.push_index(I);
      using D = boost::mp11::mp_at_c<Members, I>;
      ok = Codec<MemberType<I>>::read(c, value.*D::pointer);
      if (ok) c.pop();
    });
    if (!ok) return false;
    if (!ended) {
      const int r = c.next_element(count == 0);
      if (r < 0) return false;
      if (r > 0) return c.fail_syntax("trailing characters");
    }
    out = std::move(value);
    return true;
  }

  static Value write(const T& v) {
    Object object;
    object.reserve(count);
    boost::mp11::mp_for_each<Members>([&](auto D) {
      using Described = decltype(D);
      const auto& member = v.*Described::pointer;
      constexpr std::string_view name = detail::json_name(Described::name);
      if (detail::is_unwritten<T>(name)) return;
      if (detail::is_omitted_when_absent<T>(name) && detail::is_absent(member)) return;
      object.emplace(name, Codec<std::remove_cvref_t<decltype(member)>>::write(member));
    });
    return Value(std::move(object));
  }
};

// ---------------------------------------------------------------- entry points

// The declared position of a member named `key`, or the unknown-field text
// that lists every member in declared order.
template <Described T>
std::expected<std::size_t, std::string> field_index(std::string_view key) {
  const std::size_t index = Codec<T>::index_of(key);
  if (index == Codec<T>::count)
    return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, detail::member_list<T>()));
  return index;
}

// Reads a whole document into T: the value, then only whitespace.
template <class T>
std::expected<T, DecodeFault> read_json(std::string_view text, ReadOptions options = {}) {
  Cursor cursor(text, options);
  T value{};
  if (!Codec<T>::read(cursor, value) || !cursor.expect_end()) return std::unexpected(cursor.take_fault());
  return value;
}

// Reads T from a value already parsed (by writing it out and reading it back,
// so that the rules are exactly those of text).
template <class T>
std::expected<T, DecodeFault> from_value(const Value& value) {
  return read_json<T>(write_compact(value));
}

template <class T>
Value to_value(const T& record) {
  return Codec<T>::write(record);
}

template <class T>
std::string to_compact(const T& record) {
  return write_compact(to_value(record));
}

template <class T>
std::string to_pretty(const T& record) {
  return write_pretty(to_value(record));
}

}  // namespace tavrin::json
