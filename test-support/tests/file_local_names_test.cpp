// The build's check of each batch's file-local names (cmake/file_local_names.cpp),
// run as the build runs it, over units written here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test-support/test_paths.hpp"

namespace {
namespace file_local_names_test {

namespace fs = std::filesystem;

// One run's outcome. The -1 default stays when no process could be started, so a run that never
// happened matches neither of the exit codes that the tests expect, 0 and 1.
struct Checked {
  int status = -1;
  // Standard output and standard error together, in the order they arrived.
  std::string said;
};

// GoogleTest builds a new fixture for each test, so each one writes its units into a folder of its
// own, and tests running side by side don't overwrite each other's files.
class FileLocalNames : public ::testing::Test {
 protected:
  FileLocalNames() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and pattern holds the
    // real folder name only after the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "tavrin-names-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~FileLocalNames() override {
    // The overload that takes an error code is used because an exception leaving a destructor
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool runs. Writing a name again replaces the earlier text.
  void unit(const std::string& name, const std::string& text) const { std::ofstream(folder_ / name) << text; }

  // The tool on these units as one batch, or with --list.
  Checked check(const std::vector<std::string>& units, bool list = false) const {
    std::string line = tavrin::test_paths::built("tavrin-file-local-names");
    // A batch run passes the folder, the batch's name and bare unit names, as in 'folder'
    // the-batch 'first.cpp' 'second.cpp'. A listing has no folder argument, so each unit goes in
    // with its full path. The quotes keep a temporary path with spaces in one piece.
    line += list ? " --list" : " '" + folder_.string() + "' the-batch";
    for (const std::string& name : units) line += " '" + (list ? (folder_ / name).string() : name) + "'";
    // popen captures standard output alone; without this, messages on standard error would be
    // missing from what the tests compare.
    line += " 2>&1";
    Checked checked;
    FILE* out = ::popen(line.c_str(), "r");
    if (out == nullptr) return checked;
    char buffer[4096];
    // The buffer has no terminating null, so exactly the n bytes read are appended; a count of 0
    // ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) checked.said.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code, so it has to be
    // unpacked. A tool that the shell can't find shows up here as 127, since popen itself still
    // succeeds.
    const int status = ::pclose(out);
    checked.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return checked;
  }

  // What --list names in one unit: "line: qualified name" a line.
  std::string listed(const std::string& text) const {
    unit("listed.cpp", text);
    const Checked checked = check({"listed.cpp"}, true);
    // A failed expectation doesn't stop the function, so the caller's comparison still runs and
    // shows the names as well.
    EXPECT_EQ(checked.status, 0) << checked.said;
    std::string names;
    // The temporary folder differs from run to run, so its path is cut off:
    // "<folder>/listed.cpp:3: tavrin::ready" becomes "3: tavrin::ready". A line without this
    // prefix is kept whole and so shows up as a mismatch.
    const std::string prefix = (folder_ / "listed.cpp").string() + ":";
    for (std::size_t at = 0; at < checked.said.size();) {
      const std::size_t end = checked.said.find('\n', at);
      // For a last line without a newline, end is npos and substr stops at the end of the text.
      const std::string line = checked.said.substr(at, end - at);
      names += (line.starts_with(prefix) ? line.substr(prefix.size()) : line) + "\n";
      at = end == std::string::npos ? checked.said.size() : end + 1;
    }
    return names;
  }

 private:
  fs::path folder_;
};

TEST_F(FileLocalNames, ListsWhatAUnitDeclaresForItselfAlone) {
  struct Case {
    const char* what;
    const char* text;
    const char* names;
  };
  // Expected numbers count the unit's lines from 1 and point at the name: twice is on 5, below its
  // template line. Members and the enumerators of an enum class are absent, while those of a plain
  // enum are listed, because they land in the surrounding scope. Anonymous namespaces add nothing
  // to a qualified name.
  const Case cases[] = {
      {"an anonymous namespace's functions, variables, types, aliases and enumerators",
       "namespace tavrin::server {\nnamespace {\n"
       "bool is_digit(char c) { return c >= '0' && c <= '9'; }\n"
       "template <class T>\nT twice(T t) { return t + t; }\n"
       "constexpr int limit = 3;\n"
       "const auto pick = [](int a, int b) { return a < b ? a : b; };\n"
       "struct Reading {\n  int value = 0;\n  int twice() const;\n};\n"
       "using Clock = std::chrono::steady_clock;\n"
       "namespace http = boost::beast::http;\n"
       "enum class Kind { open, shut };\n"
       "enum Mode { fast = 1, slow };\n"
       "}  // namespace\n}  // namespace tavrin::server\n",
       "3: tavrin::server::is_digit\n5: tavrin::server::twice\n6: tavrin::server::limit\n"
       "7: tavrin::server::pick\n8: tavrin::server::Reading\n12: tavrin::server::Clock\n13: tavrin::server::http\n"
       "14: tavrin::server::Kind\n15: tavrin::server::Mode\n15: tavrin::server::fast\n15: tavrin::server::slow\n"},
      {"static functions and const variables of a named namespace; not what a header declares",
       "namespace tavrin {\n"
       "static int counter = 0;\n"
       "static bool ready() { return true; }\n"
       "constexpr auto probe_pause = 100;\n"
       "inline constexpr int shared_limit = 4;\n"
       "extern const int elsewhere;\n"
       "bool declared_in_a_header(int value) { return value > 0; }\n"
       "std::string Reading::text() const { return {}; }\n"
       "const int Reading::limit = 3;\n"
       "bool operator==(const Reading&, const Reading&) { return true; }\n"
       "}\n",
       "2: tavrin::counter\n3: tavrin::ready\n4: tavrin::probe_pause\n"},
      {"comments, literals and directives, which open nothing and end nothing",
       "// namespace { int not_a_name; }\n"
       "/* } namespace { int nor_this; */\n"
       "#define OPEN {\n"
       "#define LONG(x) \\\n  }\n"
       "namespace {\n"
       "const char* text = \"}\";\n"
       "const char* raw = R\"x(\n} namespace { int hidden; )\" )x\";\n"
       "char brace = '}';\n"
       "long big = 1'000'000;\n"
       "const char32_t wide = U'}';\n"
       "int after() { return 0; }\n"
       "}\n",
       "7: text\n8: raw\n10: brace\n11: big\n12: wide\n13: after\n"},
      {"test macros and their bodies, and a macro call with no semicolon",
       "namespace {\n"
       "TEST(Suite, Case) {\n  int local = 1;\n  EXPECT_EQ(local, 1);\n}\n"
       "BOOST_DESCRIBE_STRUCT(Record, (), (a, b))\n"
       "std::string helper() { return {}; }\n"
       "INSTANTIATE_TEST_SUITE_P(All, Suite, ::testing::Values(1, 2));\n"
       "}\n",
       "7: helper\n"},
      {"braces within a declaration's parentheses, and C linkage",
       "namespace {\nvoid note(int code, std::string message = {}) {}\nextern \"C\" void on_signal(int) {}\n"
       "int after_them() { return 0; }\n}\n",
       "2: note\n3: on_signal\n4: after_them\n"},
      {"the namespaces around, nested within an anonymous one and inline",
       "namespace a { inline namespace b {\nnamespace {\nnamespace c {\nint deep = 0;\n}\n}\n} }\n"
       "namespace x::y { static int z = 0; }\n",
       "4: a::b::c::deep\n8: x::y::z\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.text), c.names) << c.what;
}

TEST_F(FileLocalNames, ABatchFailsWhereOneUnitsCodeMayFindAnothersName) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    // True expects exit code 1, false expects 0.
    bool fails;
  };
  // Compiled as one, both units share their anonymous namespaces. Alone, parse(1.5f) can only
  // reach parse(long); together, float to double is a promotion and wins, so parse(double) is
  // called. Likewise lower(1) inside tavrin::server finds the inner lower(char), which hides the
  // outer lower(int).
  const Case cases[] = {
      {"overloads in one namespace, which merge",
       "namespace tavrin { namespace { int parse(double d) { return d; } } }",
       "namespace tavrin { namespace { int parse(long n) { return n; } int use() { return parse(1.5f); } } }", true},
      {"the same in one anonymous namespace at the top", "namespace { int parse(double d) { return d; } }",
       "namespace { int parse(long n) { return n; } }", true},
      {"a namespace within the other's, where the outer unit's code stands",
       "namespace tavrin { namespace { int lower(int c) { return c; } }\n"
       "namespace server { int f() { return lower(1); } } }",
       "namespace tavrin::server { namespace { char lower(char c) { return c; } } }", true},
      {"a namespace within the other's that the outer unit has no code in",
       "namespace tavrin { namespace { int lower(int c) { return c; } } }",
       "namespace tavrin::server { namespace { char lower(char c) { return c; } } }", false},
      {"namespaces apart", "namespace tavrin::updater { namespace { int lower(int c) { return c; } } }",
       "namespace tavrin::server { namespace { char lower(char c) { return c; } } }", false},
      {"each unit's own named namespace", "namespace { namespace first_test { const int gib = 1 << 30; } }",
       "namespace { namespace second_test { const int gib = 1 << 30; } }", false},
      {"a using-directive that brings the one in where the other stands",
       "namespace tavrin { namespace { int with(int n) { return n; } } }",
       "using namespace tavrin;\nnamespace { int with(const char* text) { return 0; } }", true},
      {"aliases of one thing",
       "namespace tavrin { namespace http = boost::beast::http; using Clock = std::chrono::steady_clock; }",
       "namespace tavrin { namespace http = beast::http; using Clock = std::chrono::steady_clock; }", false},
      {"aliases of different things", "namespace tavrin { using Clock = std::chrono::steady_clock; }",
       "namespace tavrin { using Clock = std::chrono::system_clock; }", true},
      {"printers that gtest finds by the argument's type",
       "namespace { struct A {}; void PrintTo(const A&, std::ostream*) {} }",
       "namespace { struct B {}; void PrintTo(const B&, std::ostream*) {} }", false},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for every case, so nothing carries over from the one before.
    unit("first.cpp", c.first);
    unit("second.cpp", c.second);
    const Checked checked = check({"first.cpp", "second.cpp"});
    // The exact code matters: a crash or a missing tool gives another value and can't pass for a
    // clash that was found.
    EXPECT_EQ(checked.status, c.fails ? 1 : 0) << c.what << "\n" << checked.said;
  }
}

TEST_F(FileLocalNames, AFailureNamesTheNameAndEachUnitsLine) {
  unit("chat_request_validation.cpp",
       "namespace tavrin {\nnamespace {\n\nbool one_of(std::string_view word) { return false; }\n}\n}\n");
  unit("responses_request_helpers.cpp",
       "namespace tavrin {\nnamespace {\nbool one_of(const json::Value& value) { return true; }\n}\n}\n");
  unit("unrelated.cpp", "namespace tavrin {\nnamespace {\nbool other() { return true; }\n}\n}\n");
  // The unit without a clash stands between the other two, and the message must leave it out.
  const Checked checked = check({"chat_request_validation.cpp", "unrelated.cpp", "responses_request_helpers.cpp"});
  EXPECT_EQ(checked.status, 1);
  // The whole output is compared, final newline included, so any additional line from the tool
  // fails the test. The name appears here without its namespace, unlike in a listing.
  EXPECT_EQ(checked.said,
            "error: `one_of` is file-local in more than one unit of the batch the-batch: chat_request_validation.cpp:4 "
            "responses_request_helpers.cpp:3; compiled together, the one may stand in for the other. Give it one "
            "home, or another name.\n");
}

}  // namespace file_local_names_test
}  // namespace
