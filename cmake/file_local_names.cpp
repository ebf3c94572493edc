// The names that each unit of a batch declares for itself alone, and a check
// that no two units of one batch declare the same one. A batch compiles its
// units as one translation unit (tavrin.cmake): there a second unit's
// file-local function of the same name overloads the first's, or, from a
// namespace that encloses the other's, hides it, and a call of either unit
// may then reach the other's without a word; the same name and signature in
// one namespace is a redefinition. An alias of either with the same
// definition means the same thing, and is allowed.
//
// File-local: declared in an anonymous namespace, or at namespace scope as a
// static function or variable, a const or constexpr variable (neither inline
// nor extern), or an alias. Read from the units' own text, without their
// headers: comments, literals and preprocessor lines are skipped, upper-case
// macro calls (TEST, TEST_F) are no declarations, and a qualified name
// defines what a header declared.
//
//   file_local_names ROOT BATCH UNIT...   fails (status 1) on a name that two
//                                         of the units (paths below ROOT) declare
//   file_local_names --list FILE...       prints each file-local name: file, line, name
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Token {
  enum class Kind { word, number, literal, punct } kind = Kind::punct;
  std::string text;
  int line = 0;
};

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The prefixes that make a word the start of a string or character literal.
bool is_literal_prefix(std::string_view word) {
  return word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" || word == "u8R" || word == "uR" ||
         word == "UR" || word == "LR";
}

class Lexer {
 public:
  explicit Lexer(std::string text) : text_(std::move(text)) {}

  std::vector<Token> tokens() {
    std::vector<Token> out;
    bool line_start = true;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
        line_start = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
        continue;
      }
      if (starts("//")) {
        skip_to_line_end();
        continue;
      }
      if (starts("/*")) {
        skip_block_comment();
        continue;
      }
      if (c == '#' && line_start) {
        skip_directive();
        continue;
      }
      line_start = false;
      const int line = line_;
      if (is_word_start(c)) {
        std::size_t end = at_;
        while (end < text_.size() && is_word_char(text_[end])) ++end;
        const std::string word = text_.substr(at_, end - at_);
        if (end < text_.size() && (text_[end] == '"' || text_[end] == '\'') && is_literal_prefix(word)) {
          at_ = end;
          if (word.back() == 'R' && text_[end] == '"')
            skip_raw_string();
          else
            skip_quoted(text_[end]);
          out.push_back({Token::Kind::literal, "\"\"", line});
          continue;
        }
        at_ = end;
        out.push_back({Token::Kind::word, word, line});
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c)) ||
          (c == '.' && at_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_ + 1])))) {
        std::size_t end = at_;
        // Digits, separators, suffixes and an exponent's sign.
        while (end < text_.size() && (is_word_char(text_[end]) || text_[end] == '.' || text_[end] == '\'' ||
                                      ((text_[end] == '+' || text_[end] == '-') &&
                                       std::string_view("eEpP").find(text_[end - 1]) != std::string_view::npos)))
          ++end;
        out.push_back({Token::Kind::number, text_.substr(at_, end - at_), line});
        at_ = end;
        continue;
      }
      if (c == '"' || c == '\'') {
        skip_quoted(c);
        out.push_back({Token::Kind::literal, "\"\"", line});
        continue;
      }
      for (const std::string_view punct : {"::", "->", "..."}) {
        if (starts(punct)) {
          out.push_back({Token::Kind::punct, std::string(punct), line});
          at_ += punct.size();
          goto next;
        }
      }
      out.push_back({Token::Kind::punct, std::string(1, c), line});
      ++at_;
    next:;
    }
    return out;
  }

 private:
  bool starts(std::string_view what) const { return std::string_view(text_).substr(at_, what.size()) == what; }
  void skip_to_line_end() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }
  // On to `stop`, counting the lines passed.
  void skip_to(std::size_t stop) {
    for (; at_ < stop; ++at_)
      if (text_[at_] == '\n') ++line_;
  }
  void skip_block_comment() {
    const std::size_t end = text_.find("*/", at_ + 2);
    skip_to(end == std::string::npos ? text_.size() : end + 2);
  }
  // A directive with its continued lines, and the comments on it.
  void skip_directive() {
    while (at_ < text_.size() && text_[at_] != '\n') {
      if (starts("/*")) {
        skip_block_comment();
        continue;
      }
      if (starts("//")) {
        skip_to_line_end();
        break;
      }
      if (text_[at_] == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
        ++line_;
        at_ += 2;
        continue;
      }
      ++at_;
    }
  }
  void skip_quoted(char quote) {
    ++at_;
    while (at_ < text_.size() && text_[at_] != quote && text_[at_] != '\n') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }
  void skip_raw_string() {
    const std::size_t open = text_.find('(', at_);
    if (open == std::string::npos) {
      at_ = text_.size();
      return;
    }
    const std::string close = ")" + text_.substr(at_ + 1, open - at_ - 1) + "\"";
    const std::size_t end = text_.find(close, open);
    skip_to(end == std::string::npos ? text_.size() : end + close.size());
  }

  std::string text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

// A name a unit declares for itself: an alias with its definition, which
// another unit's alias of the same definition may repeat.
struct Local {
  std::string name;
  int line = 0;
  bool alias = false;
  std::string definition;
  // The named namespaces around it, outermost first; an anonymous one adds
  // none, as lookup from its enclosing namespace finds what it holds.
  std::vector<std::string> space;
};

using Space = std::vector<std::string>;

bool is_upper_macro(const std::string& word) {
  bool letter = false;
  for (const char c : word) {
    if (std::islower(static_cast<unsigned char>(c))) return false;
    letter = letter || std::isupper(static_cast<unsigned char>(c));
  }
  return letter;
}

// Words that stand before a parenthesis without naming what is declared.
const std::set<std::string, std::less<>> not_names{
    "alignas",  "alignof", "decltype", "noexcept", "sizeof", "static_assert", "requires", "__attribute__",
    "operator", "void",    "int",      "char",     "bool",   "short",         "long",     "unsigned",
    "signed",   "float",   "double",   "auto",     "const",  "volatile",      "asm"};

// The declarations at namespace scope of one unit.
class Unit {
 public:
  explicit Unit(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // What the unit declares for itself, and the namespaces it has code in.
  struct Found {
    std::vector<Local> locals;
    std::set<Space> spaces;
    // Its using-directives: where each stands, and the namespace it names,
    // as written and from where it stands.
    std::set<std::pair<Space, Space>> nominated;
  };
  Found found() {
    spaces_.insert({});
    while (at_ < tokens_.size()) step();
    return {std::move(locals_), std::move(spaces_), std::move(nominated_)};
  }

 private:
  // `inner`: braces within a declaration's parentheses (a default argument's
  // `{}`), which neither judge nor end it.
  enum class Scope { named, anonymous, other, inner };

  bool at_namespace_scope() const {
    for (const Scope scope : scopes_)
      if (scope == Scope::other || scope == Scope::inner) return false;
    return true;
  }
  Space space() const {
    Space names;
    for (const auto& components : names_) names.insert(names.end(), components.begin(), components.end());
    return names;
  }
  void push(Scope scope, std::vector<std::string> components = {}) {
    scopes_.push_back(scope);
    names_.push_back(std::move(components));
    if (scope == Scope::named) spaces_.insert(space());
  }
  void pop() {
    if (scopes_.empty()) return;
    scopes_.pop_back();
    names_.pop_back();
  }
  void add(Local local) {
    local.space = space();
    locals_.push_back(std::move(local));
  }
  bool in_anonymous() const {
    for (const Scope scope : scopes_)
      if (scope == Scope::anonymous) return true;
    return false;
  }
  const std::string& text(std::size_t i) const {
    static const std::string none;
    return i < tokens_.size() ? tokens_[i].text : none;
  }

  // Past the group that opens at `i` ("(", "[", "{" or "<"), counting only its own brackets.
  std::size_t past_group(const std::vector<Token>& tokens, std::size_t i) const {
    const std::string open = tokens[i].text;
    const std::string close = open == "(" ? ")" : open == "[" ? "]" : open == "{" ? "}" : ">";
    int depth = 0;
    for (; i < tokens.size(); ++i) {
      if (tokens[i].text == open) ++depth;
      if (tokens[i].text == close && --depth == 0) return i + 1;
    }
    return i;
  }

  void step() {
    const Token& token = tokens_[at_];
    if (!at_namespace_scope()) {
      if (token.text == "{") push(Scope::other);
      if (token.text == "}") {
        const bool inner = !scopes_.empty() && scopes_.back() == Scope::inner;
        pop();
        // A function's body ends its declaration; a class's or an
        // initializer's runs on to the semicolon.
        if (at_namespace_scope() && body_ends_declaration_ && !inner) reset();
      }
      ++at_;
      return;
    }
    // A namespace opens (after a macro call without a semicolon, too),
    // unless a using-directive names it.
    if (token.text == "namespace" && (declaration_.empty() || declaration_.back().text != "using"))
      return open_namespace();
    if (declaration_.empty() && token.text == "extern" && tokens_.size() > at_ + 2 &&
        tokens_[at_ + 1].kind == Token::Kind::literal && text(at_ + 2) == "{") {
      push(Scope::named);
      at_ += 3;
      return;
    }
    if (token.text == "(" || token.text == "[") ++grouping_;
    if ((token.text == ")" || token.text == "]") && grouping_ > 0) --grouping_;
    if (token.text == "{") {
      if (grouping_ > 0) {
        push(Scope::inner);
      } else {
        if (!judged_) judge(true);
        push(Scope::other);
      }
      ++at_;
      return;
    }
    if (token.text == "}") {
      // A namespace ends.
      pop();
      reset();
      ++at_;
      return;
    }
    if (token.text == ";") {
      if (!judged_) judge(false);
      reset();
      ++at_;
      return;
    }
    declaration_.push_back(token);
    ++at_;
  }

  void open_namespace() {
    std::size_t i = at_ + 1;
    std::string name;
    std::vector<std::string> components;
    for (; i < tokens_.size() && text(i) != "{" && text(i) != "=" && text(i) != ";"; ++i) {
      name += text(i);
      if (tokens_[i].kind == Token::Kind::word && text(i) != "inline") components.push_back(text(i));
    }
    if (text(i) == "{") {
      if (components.empty())
        push(Scope::anonymous);
      else
        push(Scope::named, std::move(components));
      reset();
      at_ = i + 1;
      return;
    }
    if (text(i) == "=") {
      // A namespace alias, with what it names.
      std::string definition;
      std::size_t end = i + 1;
      for (; end < tokens_.size() && text(end) != ";"; ++end) definition += text(end) + " ";
      add({name, tokens_[at_].line, true, definition});
      at_ = end + 1;
      reset();
      return;
    }
    at_ = i + 1;
    reset();
  }

  void reset() {
    declaration_.clear();
    judged_ = false;
    body_ends_declaration_ = false;
    grouping_ = 0;
  }

  // What the declaration so far declares, at its first "{" (`body`) or its ";".
  void judge(bool body) {
    judged_ = true;
    std::vector<Token> d = declaration_;
    // Leading template heads, attributes and upper-case macro calls.
    for (bool stripped = true; stripped && !d.empty();) {
      stripped = false;
      if (d[0].text == "template" && d.size() > 1 && d[1].text == "<") {
        d.erase(d.begin(), d.begin() + static_cast<long>(past_group(d, 1)));
        stripped = true;
      } else if (d.size() > 1 && d[0].text == "[" && d[1].text == "[") {
        d.erase(d.begin(), d.begin() + static_cast<long>(past_group(d, 0)));
        stripped = true;
      } else if (d[0].kind == Token::Kind::word && is_upper_macro(d[0].text) && d.size() > 1 && d[1].text == "(") {
        d.erase(d.begin(), d.begin() + static_cast<long>(past_group(d, 1)));
        stripped = true;
      }
    }
    if (d.empty()) {
      // A macro's body, as TEST's.
      body_ends_declaration_ = body;
      return;
    }
    const std::string& first = d[0].text;
    if (first == "using") {
      if (d.size() > 1 && d[1].text == "namespace") {
        Space written;
        for (std::size_t i = 2; i < d.size(); ++i)
          if (d[i].kind == Token::Kind::word) written.push_back(d[i].text);
        Space relative = space();
        relative.insert(relative.end(), written.begin(), written.end());
        nominated_.insert({space(), written});
        nominated_.insert({space(), relative});
        return;
      }
      if (d.size() > 2 && d[1].kind == Token::Kind::word && d[2].text == "=") {
        std::string definition;
        for (std::size_t i = 3; i < d.size(); ++i) definition += d[i].text + " ";
        add({d[1].text, d[1].line, true, definition});
      }
      return;
    }
    if (first == "typedef") {
      std::string definition;
      const Token* name = nullptr;
      for (std::size_t i = 1; i < d.size(); ++i) {
        if (d[i].kind == Token::Kind::word) name = &d[i];
        definition += d[i].text + " ";
      }
      if (name) add({name->text, name->line, true, definition});
      return;
    }
    if (first == "static_assert" || first == "template" || first == "asm" || first == "friend") return;
    bool is_static = false, is_const = false, is_inline = false, is_extern = false;
    std::size_t i = 0;
    for (; i < d.size(); ++i) {
      const std::string& word = d[i].text;
      if (word == "static") is_static = true;
      else if (word == "const" || word == "constexpr" || word == "constinit") is_const = true;
      else if (word == "inline") is_inline = true;
      else if (word == "extern") is_extern = true;
      else if (word != "thread_local" && word != "volatile" && word != "mutable" && word != "explicit")
        break;
    }
    const bool anonymous = in_anonymous();
    // A type: struct, class, union, enum or concept of that name.
    if (i < d.size() && (d[i].text == "struct" || d[i].text == "class" || d[i].text == "union" ||
                         d[i].text == "enum" || d[i].text == "concept")) {
      std::size_t n = i + 1;
      const bool scoped_enum = d[i].text == "enum" && n < d.size() && (d[n].text == "class" || d[n].text == "struct");
      if (scoped_enum) ++n;
      if (n + 1 < d.size() && d[n].text == "[" && d[n + 1].text == "[") n = past_group(d, n);
      const bool defines = n < d.size() && d[n].kind == Token::Kind::word &&
                           (n + 1 == d.size() || d[n + 1].text == ":" || d[n + 1].text == "final" ||
                            d[n + 1].text == "=");
      if (defines) {
        if (anonymous) add({d[n].text, d[n].line});
        // An unscoped enumeration's enumerators are names of its namespace.
        if (body && anonymous && d[i].text == "enum" && !scoped_enum) enumerators();
        return;
      }
    }
    // A function or variable: the word before the first "(", "=", "[", ","
    // or the end, outside template arguments and groups.
    const Token* name = nullptr;
    bool function = false;
    bool qualified = false;
    for (std::size_t k = i; k < d.size(); ++k) {
      const std::string& t = d[k].text;
      if (t == "operator") return;
      if (t == "<" && k > 0 && d[k - 1].kind == Token::Kind::word) {
        k = past_group(d, k) - 1;
        continue;
      }
      if (t == "(" && k > 0 && not_names.contains(d[k - 1].text)) {
        k = past_group(d, k) - 1;
        continue;
      }
      if (t == "(" || t == "=" || t == "[" || t == ",") {
        function = t == "(";
        break;
      }
      if (d[k].kind == Token::Kind::word && !not_names.contains(t)) {
        name = &d[k];
        qualified = k > 0 && d[k - 1].text == "::";
      } else if (t != "::" && t != "*" && t != "&" && t != ">") {
        name = nullptr;
      }
    }
    body_ends_declaration_ = body && function;
    if (!name || qualified || (is_extern && !anonymous)) return;
    const bool local = anonymous || is_static || (!function && is_const && !is_inline);
    if (local) add({name->text, name->line});
  }

  // The enumerators of the body that opens at the current "{".
  void enumerators() {
    std::size_t i = at_ + 1;
    bool expecting = true;
    int depth = 0;
    for (; i < tokens_.size(); ++i) {
      const std::string& t = tokens_[i].text;
      if (t == "(" || t == "{" || t == "[") ++depth;
      if ((t == ")" || t == "}" || t == "]") && depth-- == 0) break;
      if (depth == 0 && t == ",") {
        expecting = true;
        continue;
      }
      if (expecting && depth == 0 && tokens_[i].kind == Token::Kind::word) add({t, tokens_[i].line});
      expecting = false;
    }
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  std::vector<Scope> scopes_;
  std::vector<std::vector<std::string>> names_;  // each scope's namespace names
  std::set<Space> spaces_;
  std::set<std::pair<Space, Space>> nominated_;
  std::vector<Token> declaration_;
  bool judged_ = false;
  bool body_ends_declaration_ = false;
  int grouping_ = 0;  // the declaration's open parentheses and brackets
  std::vector<Local> locals_;
};

bool read(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return true;
}

Unit::Found locals_of(const std::string& text) { return Unit(Lexer(text).tokens()).found(); }

// Two aliases of one thing: the one's definition is the other's, or ends it
// ("beast::http" and "boost::beast::http").
bool same_definition(const Local& a, const Local& b) {
  const std::string& shorter = a.definition.size() < b.definition.size() ? a.definition : b.definition;
  const std::string& longer = a.definition.size() < b.definition.size() ? b.definition : a.definition;
  return longer.ends_with(shorter) &&
         (longer.size() == shorter.size() || longer.compare(longer.size() - shorter.size() - 3, 3, ":: ") == 0);
}

// Functions that a library finds by the argument's type, overloaded for
// each unit's own types: gtest's and RapidCheck's printers, Boost.JSON's
// conversions.
const std::set<std::string, std::less<>> customization_points{"PrintTo", "showValue", "tag_invoke"};

bool starts_with(const Space& space, const Space& prefix) {
  return prefix.size() <= space.size() && std::equal(prefix.begin(), prefix.end(), space.begin());
}

struct Declared {
  std::string unit;
  Local local;
  const Unit::Found* found;  // where that unit has code
};

// Whether the code of one of the two units may find the other's
// declaration of the name: both in one namespace (their overloads merge);
// the one's in a namespace within the other's, where the other unit has
// code too (the nearer declaration hides its own); or the one's in a
// namespace that a using-directive brings into a namespace where the other's
// is seen. A batch's later units meet its using-directives too.
bool can_meet(const Declared& a, const Declared& b, const std::set<std::pair<Space, Space>>& nominated) {
  if (a.local.space == b.local.space) return true;
  const auto reaches = [&](const Declared& outer, const Declared& inner) {
    for (const auto& [where, named] : nominated)
      if (named == inner.local.space && starts_with(where, outer.local.space)) return true;
    if (!starts_with(inner.local.space, outer.local.space)) return false;
    for (const Space& space : outer.found->spaces)
      if (starts_with(space, inner.local.space)) return true;
    return false;
  };
  return reaches(a, b) || reaches(b, a);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--list") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string text;
      if (!read(args[i], text)) {
        std::cerr << args[i] << ": cannot be read\n";
        return 2;
      }
      for (const Local& local : locals_of(text).locals) {
        std::string space;
        for (const std::string& name : local.space) space += name + "::";
        std::cout << args[i] << ":" << local.line << ": " << space << local.name << "\n";
      }
    }
    return 0;
  }
  if (args.size() < 2) {
    std::cerr << "usage: file_local_names ROOT BATCH UNIT... | --list FILE...\n";
    return 2;
  }
  std::vector<Unit::Found> units;
  units.reserve(args.size());
  std::map<std::string, std::vector<Declared>> by_name;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string text;
    if (!read(args[0] + "/" + args[i], text)) {
      std::cerr << args[i] << ": cannot be read\n";
      return 2;
    }
    units.push_back(locals_of(text));
    for (const Local& local : units.back().locals) by_name[local.name].push_back({args[i], local, &units.back()});
  }
  std::set<std::pair<Space, Space>> nominated;
  for (const Unit::Found& unit : units) nominated.insert(unit.nominated.begin(), unit.nominated.end());
  int status = 0;
  for (const auto& [name, declared] : by_name) {
    if (customization_points.contains(name)) continue;
    std::set<std::string> met;
    for (std::size_t a = 0; a < declared.size(); ++a)
      for (std::size_t b = a + 1; b < declared.size(); ++b) {
        const Declared& one = declared[a];
        const Declared& other = declared[b];
        if (one.unit == other.unit || !can_meet(one, other, nominated)) continue;
        if (one.local.alias && other.local.alias && same_definition(one.local, other.local)) continue;
        met.insert(one.unit + ":" + std::to_string(one.local.line));
        met.insert(other.unit + ":" + std::to_string(other.local.line));
      }
    if (met.empty()) continue;
    std::cerr << "error: `" << name << "` is file-local in more than one unit of the batch " << args[1] << ":";
    for (const std::string& where : met) std::cerr << " " << where;
    std::cerr << "; compiled together, the one may stand in for the other. Give it one home, or another name.\n";
    status = 1;
  }
  return status;
}
