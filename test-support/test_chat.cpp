// The chat program as window tests run it: the shipped program, with what a
// test names in TAVRIN_TEST_* variables changed in its window. The shipped
// binary reads none of them.
//
//   TAVRIN_TEST_CLOSE_ROUNDS     how often the close looks for running turns ...
//   TAVRIN_TEST_CLOSE_PAUSE_MS   ... and the pause between two looks, in milliseconds
//   TAVRIN_TEST_COMMAND_LOG      a file that gets one JSON line per chat_command reply:
//                                {"request": ..., "reply": ...} or {"request": ..., "error": code};
//                                a reply the program ends before giving is not written
//   TAVRIN_TEST_PAGE_PROBE       a folder holding the named pipes "ask" and "answer": each line
//                                written to "ask" is a script run in the page, and its value
//                                comes back on "answer" as one JSON line, a text or null when
//                                the script failed
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ai-chat/main/window/gtk_shell.hpp"

namespace {

using namespace tavrin;

std::optional<int> number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < 0) {
    std::fprintf(stderr, "%s is not a count\n", name);
    std::exit(2);
  }
  return parsed;
}

void adjust_close_limits(chat::WindowAdjustment& adjust) {
  const auto rounds = number("TAVRIN_TEST_CLOSE_ROUNDS");
  const auto pause = number("TAVRIN_TEST_CLOSE_PAUSE_MS");
  if (!rounds && !pause) return;
  chat::CloseLimits limits;
  if (rounds) limits.rounds = *rounds;
  if (pause) limits.pause = std::chrono::milliseconds(*pause);
  adjust.close_limits = limits;
}

void log_commands(chat::WindowAdjustment& adjust) {
  const char* path = std::getenv("TAVRIN_TEST_COMMAND_LOG");
  if (path == nullptr) return;
  adjust.observe_command = [file = std::string(path)](const json::Value& request, const chat::ChatResult<json::Value>& reply) {
    json::Object line{{"request", request}};
    if (reply) line["reply"] = *reply;
    else line["error"] = reply.error().code;
    // Appended whole and flushed, so that a reader beside the window sees whole lines.
    if (std::FILE* out = std::fopen(file.c_str(), "a")) {
      const std::string text = json::write_compact(json::Value(std::move(line))) + "\n";
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  };
}

// Answers the test's scripts one at a time, for the life of the program.
void answer_probes(const std::string& folder, chat::PageEvaluator evaluate) {
  const int ask = ::open((folder + "/ask").c_str(), O_RDWR);
  const int answer = ::open((folder + "/answer").c_str(), O_RDWR);
  if (ask < 0 || answer < 0) {
    std::fprintf(stderr, "TAVRIN_TEST_PAGE_PROBE has no pipes\n");
    std::exit(2);
  }
  std::string line;
  for (char c = 0; ::read(ask, &c, 1) == 1;) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    std::promise<std::optional<std::string>> value;
    evaluate(std::exchange(line, {}), [&value](std::optional<std::string> text) { value.set_value(std::move(text)); });
    const auto text = value.get_future().get();
    const std::string reply = (text ? json::write_compact(json::Value(*text)) : std::string("null")) + "\n";
    if (::write(answer, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
  }
}

void probe_page(chat::WindowAdjustment& adjust) {
  const char* folder = std::getenv("TAVRIN_TEST_PAGE_PROBE");
  if (folder == nullptr) return;
  adjust.inspect_page = [folder = std::string(folder)](chat::PageEvaluator evaluate) {
    std::thread([folder, evaluate = std::move(evaluate)] { answer_probes(folder, evaluate); }).detach();
  };
}

}  // namespace

int main(int argc, char** argv) {
  chat::WindowAdjustment adjust;
  adjust_close_limits(adjust);
  log_commands(adjust);
  probe_page(adjust);
  return chat::chat_main(argc, argv, std::move(adjust));
}
