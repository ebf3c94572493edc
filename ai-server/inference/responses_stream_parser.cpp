/*
 * Wraps the engine stream parser's functions as a ResponsesStream: each parsed chunk updates one
 * job's state, which finish then consumes.
 */
#include "ai-server/inference/responses_stream_parser.hpp"

#include "ai-core/inference/engine_stream_parser.hpp"

namespace tavrin::server {

namespace {

class ParsedStream final : public ResponsesStream {
 public:
  explicit ParsedStream(std::string_view job_id) : state_(std::string(job_id)) {}
  Result<std::vector<json::Value>> parse_chunk(const json::Value& chunk) override {
    return parse_engine_stream_chunk(state_, chunk);
  }
  // Moves the state out, so call it once, after the last chunk has been parsed.
  Result<json::Value> finish() override { return finish_engine_stream(std::move(state_)); }

 private:
  EngineStreamState state_;
};

}  // namespace

std::unique_ptr<ResponsesStream> new_responses_stream(std::string_view job_id) {
  return std::make_unique<ParsedStream>(job_id);
}

}  // namespace tavrin::server
