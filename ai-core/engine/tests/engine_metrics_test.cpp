#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai-core/engine/engine_metrics.hpp"

using namespace tavrin;

namespace {

// The answer as the engine writes it, its figures as given.
std::string metrics_text(std::string decodes, std::string processing) {
  return "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
         "# TYPE llamacpp:prompt_tokens_total counter\n"
         "llamacpp:prompt_tokens_total 2048\n"
         "# HELP llamacpp:n_decode_total Total number of llama_decode() calls\n"
         "# TYPE llamacpp:n_decode_total counter\n"
         "llamacpp:n_decode_total " + decodes + "\n"
         "# HELP llamacpp:requests_processing Number of requests processing.\n"
         "# TYPE llamacpp:requests_processing gauge\n"
         "llamacpp:requests_processing " + processing + "\n";
}

}  // namespace

TEST(EngineMetrics, ReadsTheDecodesAndTheRequestsInHand) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> decodes;  // nothing: no reading
    double processing = 0;
  };
  const std::vector<Case> cases{
      {"plain", metrics_text("789", "1"), 789, 1},
      {"floating text of a large count", metrics_text("1.23457e+06", "0"), 1234570, 0},
      {"labels, a timestamp and line ends of CR LF",
       "llamacpp:n_decode_total{slot=\"0\"} 12 1700000000\r\nllamacpp:requests_processing\t2\r\n", 12, 2},
      {"the first sample of a name counts", metrics_text("5", "0") + "llamacpp:n_decode_total 9\n", 5, 0},
      {"a longer name is another metric", "llamacpp:n_decode_total_x 4\nllamacpp:requests_processing 0\n",
       std::nullopt},
      {"no decode count (an engine of another kind)", "llamacpp:requests_processing 0\n", std::nullopt},
      {"a value that is not a number", metrics_text("many", "0"), std::nullopt},
      {"a negative value", metrics_text("-1", "0"), std::nullopt},
      {"not finite", metrics_text("+Inf", "0"), std::nullopt},
      {"a value with trailing bytes", metrics_text("7x", "0"), std::nullopt},
      {"a commented sample", "#llamacpp:n_decode_total 3\nllamacpp:requests_processing 0\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto load = parse_engine_metrics(c.text);
    ASSERT_EQ(load.has_value(), c.decodes.has_value()) << c.name;
    if (!load) continue;
    EXPECT_EQ(load->decodes, *c.decodes) << c.name;
    EXPECT_EQ(load->requests_processing, c.processing) << c.name;
  }
}

// The totals of its work come as the release of the shared engine folder
// writes them (milliseconds a request, summed, in seconds); without all four
// there is no work, and the rest still reads.
TEST(EngineMetrics, ReadsTheWorkWhereTheEngineGivesItAll) {
  const std::string release_b4747 =
      "llamacpp:prompt_tokens_total 6937\nllamacpp:prompt_seconds_total 2.249\n"
      "llamacpp:tokens_predicted_total 4\nllamacpp:tokens_predicted_seconds_total 0.003\n"
      "llamacpp:n_decode_total 4\nllamacpp:prompt_tokens_seconds 3072.95\nllamacpp:requests_processing 0\n";
  const auto load = parse_engine_metrics(release_b4747);
  ASSERT_TRUE(load && load->work);
  EXPECT_EQ(load->work->prompt_tokens, 6937);
  EXPECT_EQ(load->work->prompt_seconds, 2.249);
  EXPECT_EQ(load->work->generated_tokens, 4);
  EXPECT_EQ(load->work->generation_seconds, 0.003);
  for (const std::string_view left_out : {"llamacpp:prompt_seconds_total", "llamacpp:tokens_predicted_seconds_total"}) {
    std::string text = release_b4747;
    text.replace(text.find(left_out), left_out.size(), "llamacpp:other");
    const auto partial = parse_engine_metrics(text);
    ASSERT_TRUE(partial) << left_out;
    EXPECT_FALSE(partial->work) << left_out;
    EXPECT_EQ(partial->decodes, 4) << left_out;
  }
}

// An engine answers between decodes: a request in hand when it answers, or a
// decode count that moved, is work done; an idle engine whose count stands
// has done none for the request that waits on it.
TEST(EngineMetrics, ProgressIsARequestInHandOrAMovedCount) {
  const EngineLoad idle{100, 0};
  const EngineLoad busy{100, 1};
  EXPECT_TRUE(engine_progressed(busy, std::nullopt));
  EXPECT_TRUE(engine_progressed(busy, busy));
  EXPECT_FALSE(engine_progressed(idle, std::nullopt));
  EXPECT_FALSE(engine_progressed(idle, idle));
  EXPECT_FALSE(engine_progressed(idle, busy));
  EXPECT_TRUE(engine_progressed(EngineLoad{110, 0}, idle));
}
