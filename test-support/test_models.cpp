// Writes the real engine's test models into the folder it is given, made
// here rather than fetched, the same to the byte on every machine: llama
// models of a small SPM vocabulary (byte fallback, BOS and EOS, ChatML's
// marks) with a ChatML chat template that takes tools, Hermes-style.
//   tiny.gguf        pseudo-random weights: gibberish that never ends by
//                    itself, every answer runs to its limit;
//   tiny-eos.gguf    the same, with the end of text likely from the second
//                    token on, so that answers end after a few tokens;
//   tiny-tools.gguf  no randomness: without a tool's answer in the context
//                    it calls get_weather for Paris, and once one is there
//                    it answers "Sunny in Paris." and ends.
// Usage: tavrin-test-models FOLDER
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/gguf_fixture.hpp"

namespace {

namespace gguf = tavrin::testing::gguf;

// The tool the tools model calls and what it says once the tool answered,
// each one token of its vocabulary.
constexpr std::string_view call_text = "\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n";
constexpr std::string_view answer_text = "Sunny in Paris.";

constexpr std::string_view chat_template = R"TEMPLATE({%- if tools -%}
{{- '<|im_start|>system\n' -}}
{%- if messages and messages[0].role == 'system' -%}{{- messages[0].content + '\n\n' -}}{%- endif -%}
{{- 'These tools may be called, each described by a JSON object:\n<tools>' -}}
{%- for tool in tools -%}{{- '\n' + (tool | tojson) -}}{%- endfor -%}
{{- '\n</tools>\nTo call one, answer with a JSON object of its name and arguments between <tool_call> and </tool_call>.<|im_end|>\n' -}}
{%- elif messages and messages[0].role == 'system' -%}
{{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' -}}
{%- endif -%}
{%- for message in messages -%}
{%- if message.role == 'assistant' -%}
{{- '<|im_start|>assistant\n' -}}
{%- if message.content -%}{{- message.content -}}{%- endif -%}
{%- if message.tool_calls -%}
{%- for call in message.tool_calls -%}
{%- if call.function is defined -%}{%- set call = call.function -%}{%- endif -%}
{{- '<tool_call>\n{"name": "' + call.name + '", "arguments": ' -}}
{%- if call.arguments is string -%}{{- call.arguments -}}{%- else -%}{{- call.arguments | tojson -}}{%- endif -%}
{{- '}\n</tool_call>' -}}
{%- endfor -%}
{%- endif -%}
{{- '<|im_end|>\n' -}}
{%- elif message.role == 'tool' -%}
{{- '<|im_start|>user\n<tool_response>\n' + message.content + '\n</tool_response><|im_end|>\n' -}}
{%- elif message.role != 'system' or not loop.first -%}
{{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>\n' -}}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\n' -}}{%- endif -%})TEMPLATE";

// llama.cpp's token types.
enum TokenType : std::int32_t { normal = 1, unknown = 2, control = 3, user_defined = 4, byte = 6 };

struct Vocabulary {
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  std::map<std::string, std::uint32_t, std::less<>> ids;

  std::uint32_t add(std::string text, float score, TokenType type) {
    const auto [at, added] = ids.emplace(text, static_cast<std::uint32_t>(texts.size()));
    if (!added) return at->second;
    texts.push_back(std::move(text));
    scores.push_back(score);
    types.push_back(type);
    return at->second;
  }
  std::uint32_t id(std::string_view text) const { return ids.find(text)->second; }
  std::size_t size() const { return texts.size(); }
};

constexpr std::string_view space = "\xe2\x96\x81";  // SPM's mark of a space, U+2581

// The words the tests' prompts are made of and common English: each word
// with a space before it is a piece, reached by SPM's merges through its
// prefixes, which are pieces too; other text falls back to single
// characters and bytes.
constexpr std::string_view words[] = {
    "hello", "there", "how",    "are",   "you",    "tell",  "me",    "hi",     "again", "word",   "weather", "in",
    "paris", "time",  "what",   "is",    "it",     "the",   "of",    "and",    "to",    "city",   "sunny",   "a",
    "that",  "for",   "on",     "with",  "as",     "was",   "he",    "she",    "they",  "we",     "be",      "at",
    "by",    "this",  "have",   "from",  "or",     "one",   "had",   "not",    "but",   "all",    "were",    "when",
    "your",  "can",   "said",   "use",   "each",   "which", "do",    "their",  "if",    "will",   "up",      "other",
    "about", "out",   "many",   "then",  "them",   "these", "so",    "some",   "her",   "would",  "make",    "like",
    "him",   "into",  "has",    "look",  "two",    "more",  "write", "go",     "see",   "number", "no",      "way",
    "could", "people", "my",    "than",  "first",  "water", "been",  "call",   "who",   "its",    "now",     "find",
    "long",  "down",  "day",    "did",   "get",    "come",  "made",  "may",    "part",  "over",   "new",     "sound",
    "take",  "only",  "little", "work",  "know",   "place", "year",  "live",   "back",  "give",   "most",    "very",
    "after", "thing", "our",    "just",  "name",   "good",  "man",   "think",  "say",   "great",  "where",   "help",
    "much",  "before", "line",  "right", "too",    "mean",  "old",   "any",    "same",  "story",  "model",   "answer",
};

Vocabulary vocabulary() {
  Vocabulary v;
  v.add("<unk>", 0, unknown);
  v.add("<s>", 0, control);
  v.add("</s>", 0, control);
  for (int value = 0; value < 256; ++value) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", value);
    v.add(text, 0, byte);
  }
  // ChatML's marks, whole; the start of the assistant's turn as one token,
  // so that a model sees where its answer begins. llama.cpp ends an answer
  // at <|im_end|> as at </s>.
  v.add("<|im_start|>", 0, control);
  v.add("<|im_end|>", 0, control);
  v.add("<|im_start|>assistant\n", 0, control);
  // The tool calls' marks and the tools model's answers: written out as they are.
  for (std::string_view text : {"<tool_call>", "</tool_call>", "<tool_response>", "</tool_response>"})
    v.add(std::string(text), 0, user_defined);
  v.add(std::string(call_text), 0, user_defined);
  v.add(std::string(answer_text), 0, user_defined);
  v.add(std::string(space), 1, normal);
  for (char c = '!'; c <= '~'; ++c) v.add(std::string(1, c), 1, normal);
  for (std::string_view word : words)
    for (std::size_t length = 1; length <= word.size(); ++length)
      v.add(std::string(space) + std::string(word.substr(0, length)), static_cast<float>(length + 1), normal);
  return v;
}

// splitmix64: the same numbers on every machine and compiler.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Uniform in [-bound, bound].
  float uniform(float bound) {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<float>((static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0) * bound);
  }

 private:
  std::uint64_t state_;
};

struct Shape {
  std::uint32_t width;  // n_embd
  std::uint32_t layers;
  std::uint32_t heads;
  std::uint32_t feed_forward;
  float rope_base;
};

// A row-major matrix of `rows` outputs, each of `columns` inputs.
struct Matrix {
  std::uint64_t rows, columns;
  std::vector<float> values;
  Matrix(std::uint64_t r, std::uint64_t c) : rows(r), columns(c), values(r * c, 0.0F) {}
  float& at(std::uint64_t row, std::uint64_t column) { return values[row * columns + column]; }
  void fill(Random& random, float bound) {
    for (float& value : values) value = random.uniform(bound);
  }
  gguf::Tensor tensor(std::string name) && { return {std::move(name), {columns, rows}, std::move(values)}; }
};

struct Weights {
  Matrix embedding;  // a row per token
  Matrix output;     // a row per token
  std::vector<std::vector<gguf::Tensor>> layers;
};

std::vector<float> ones(std::uint64_t count) { return std::vector<float>(count, 1.0F); }

// The layer's tensors, in llama.cpp's names, from its matrices.
std::vector<gguf::Tensor> layer(int index, std::uint32_t width, Matrix q, Matrix k, Matrix v, Matrix o, Matrix gate,
                                Matrix down, Matrix up) {
  const std::string at = "blk." + std::to_string(index) + ".";
  std::vector<gguf::Tensor> tensors;
  tensors.push_back({at + "attn_norm.weight", {width}, ones(width)});
  tensors.push_back(std::move(q).tensor(at + "attn_q.weight"));
  tensors.push_back(std::move(k).tensor(at + "attn_k.weight"));
  tensors.push_back(std::move(v).tensor(at + "attn_v.weight"));
  tensors.push_back(std::move(o).tensor(at + "attn_output.weight"));
  tensors.push_back({at + "ffn_norm.weight", {width}, ones(width)});
  tensors.push_back(std::move(gate).tensor(at + "ffn_gate.weight"));
  tensors.push_back(std::move(down).tensor(at + "ffn_down.weight"));
  tensors.push_back(std::move(up).tensor(at + "ffn_up.weight"));
  return tensors;
}

std::string model_file(std::string_view name, const Shape& shape, const Vocabulary& vocabulary, Weights weights) {
  const gguf::Pairs pairs = {
      {"general.architecture", gguf::str("llama")},
      {"general.name", gguf::str(name)},
      {"llama.context_length", gguf::u32(2048)},
      {"llama.embedding_length", gguf::u32(shape.width)},
      {"llama.block_count", gguf::u32(shape.layers)},
      {"llama.feed_forward_length", gguf::u32(shape.feed_forward)},
      {"llama.attention.head_count", gguf::u32(shape.heads)},
      {"llama.attention.head_count_kv", gguf::u32(shape.heads)},
      {"llama.rope.dimension_count", gguf::u32(shape.width / shape.heads)},
      {"llama.rope.freq_base", gguf::f32(shape.rope_base)},
      {"llama.attention.layer_norm_rms_epsilon", gguf::f32(1e-5F)},
      {"general.file_type", gguf::u32(0)},
      {"tokenizer.ggml.model", gguf::str("llama")},
      {"tokenizer.ggml.pre", gguf::str("default")},
      {"tokenizer.ggml.tokens", gguf::strings(vocabulary.texts)},
      {"tokenizer.ggml.scores", gguf::floats(vocabulary.scores)},
      {"tokenizer.ggml.token_type", gguf::ints(vocabulary.types)},
      {"tokenizer.ggml.bos_token_id", gguf::u32(vocabulary.id("<s>"))},
      {"tokenizer.ggml.eos_token_id", gguf::u32(vocabulary.id("</s>"))},
      {"tokenizer.ggml.unknown_token_id", gguf::u32(vocabulary.id("<unk>"))},
      {"tokenizer.ggml.add_bos_token", gguf::boolean(true)},
      {"tokenizer.ggml.add_eos_token", gguf::boolean(false)},
      {"tokenizer.chat_template", gguf::str(chat_template)},
  };
  std::vector<gguf::Tensor> tensors;
  tensors.push_back(std::move(weights.embedding).tensor("token_embd.weight"));
  tensors.push_back({"output_norm.weight", {shape.width}, ones(shape.width)});
  tensors.push_back(std::move(weights.output).tensor("output.weight"));
  for (auto& tensors_of_layer : weights.layers)
    for (auto& tensor : tensors_of_layer) tensors.push_back(std::move(tensor));
  return gguf::model_file(pairs, tensors);
}

// The random models. One dimension of every token's embedding is a large
// constant and the layers' weights are small, so that the final normed state
// always has that component: the output rows of the end of text weigh it
// heavily, negative to keep answers going, positive to end them. A second
// dimension marks the start of the assistant's turn, where the end of text is
// always unlikely: an answer has at least one token.
constexpr std::uint64_t constant_dimension = 0;
constexpr std::uint64_t turn_dimension = 1;

std::string random_model(std::string_view name, const Vocabulary& vocabulary, bool ends) {
  const Shape shape{128, 2, 4, 384, 10000.0F};
  const std::uint64_t tokens = vocabulary.size();
  Random random(0x7a11'7e57);
  Weights weights{Matrix(tokens, shape.width), Matrix(tokens, shape.width), {}};
  weights.embedding.fill(random, 0.15F);
  weights.output.fill(random, 0.2F);
  const std::uint32_t turn = vocabulary.id("<|im_start|>assistant\n");
  for (std::uint64_t token = 0; token < tokens; ++token) {
    weights.embedding.at(token, constant_dimension) = 1.0F;
    weights.embedding.at(token, turn_dimension) = token == turn ? 1.0F : 0.0F;
    weights.output.at(token, constant_dimension) = 0.0F;
    weights.output.at(token, turn_dimension) = 0.0F;
    // Only text pieces are written: no marks, no loose bytes that make no
    // character, and the end only where the model ends.
    if (vocabulary.types[token] != normal) weights.output.at(token, constant_dimension) = -8.0F;
  }
  const std::uint32_t eos = vocabulary.id("</s>");
  weights.output.at(eos, constant_dimension) = ends ? 2.0F : -8.0F;
  weights.output.at(eos, turn_dimension) = -8.0F;
  const float small = 0.05F;
  for (std::uint32_t index = 0; index < shape.layers; ++index) {
    Matrix q(shape.width, shape.width), k(shape.width, shape.width), v(shape.width, shape.width),
        o(shape.width, shape.width), gate(shape.feed_forward, shape.width), down(shape.width, shape.feed_forward),
        up(shape.feed_forward, shape.width);
    for (Matrix* m : {&q, &k, &v, &o, &gate, &down, &up}) m->fill(random, small);
    weights.layers.push_back(layer(static_cast<int>(index), shape.width, std::move(q), std::move(k), std::move(v),
                                   std::move(o), std::move(gate), std::move(down), std::move(up)));
  }
  return model_file(name, shape, vocabulary, std::move(weights));
}

// The tools model: a table of what follows each token, read from one-hot
// embeddings, and one attention head that tells whether a tool's answer is in
// the context. Its query comes from a dimension every token has and its key
// from the mark of a tool's answer alone, in the rotary pair that turns
// slowest, under a rotary base so large that it does not turn at all within
// the context: the head looks at the mark wherever it stands and copies it
// into the `answered` dimension; with no mark it averages values of zero.
std::string tools_model(const Vocabulary& vocabulary) {
  const Shape shape{64, 1, 4, 64, 1e9F};
  const std::uint64_t head = shape.width / shape.heads;
  const std::uint64_t tokens = vocabulary.size();
  enum Dimension : std::uint64_t { every, mark, answered, turn, calling, called, closed, said };
  Weights weights{Matrix(tokens, shape.width), Matrix(tokens, shape.width), {}};
  for (std::uint64_t token = 0; token < tokens; ++token) weights.embedding.at(token, every) = 1.0F;
  const auto one_hot = [&](std::string_view text, Dimension dimension) {
    weights.embedding.at(vocabulary.id(text), dimension) = 1.0F;
  };
  one_hot("<tool_response>", mark);
  one_hot("<|im_start|>assistant\n", turn);
  one_hot("<tool_call>", calling);
  one_hot(call_text, called);
  one_hot("</tool_call>", closed);
  one_hot(answer_text, said);

  // Each normed component of a token of two ones is sqrt(width / 2).
  const float normed = std::sqrt(static_cast<float>(shape.width) / 2.0F);
  Matrix q(shape.width, shape.width), k(shape.width, shape.width), v(shape.width, shape.width),
      o(shape.width, shape.width);
  // A score of about 50 on the mark, against 0 elsewhere: the mark takes all the attention.
  q.at(head - 2, every) = 2.5F;
  k.at(head - 2, mark) = 2.5F;
  v.at(0, mark) = 1.0F / normed;
  o.at(answered, 0) = 1.0F;
  weights.layers.push_back(layer(0, shape.width, std::move(q), std::move(k), std::move(v), std::move(o),
                                 Matrix(shape.feed_forward, shape.width), Matrix(shape.width, shape.feed_forward),
                                 Matrix(shape.feed_forward, shape.width)));

  // What follows each token, the answer's start weighed by the mark. Margins
  // of some twenty logits: the engine's sampling takes the table's choice.
  Matrix& next = weights.output;
  const float weight = 10.0F;
  next.at(vocabulary.id("<tool_call>"), turn) = weight;
  next.at(vocabulary.id("<tool_call>"), answered) = -2 * weight;
  next.at(vocabulary.id(answer_text), turn) = 0.6F * weight;
  next.at(vocabulary.id(answer_text), answered) = 0.6F * weight;
  next.at(vocabulary.id(call_text), calling) = weight;
  next.at(vocabulary.id("</tool_call>"), called) = weight;
  next.at(vocabulary.id("<|im_end|>"), closed) = weight;
  next.at(vocabulary.id("<|im_end|>"), said) = weight;
  return model_file("tiny-tools", shape, vocabulary, std::move(weights));
}

bool write(const std::filesystem::path& file, const std::string& bytes) {
  const std::filesystem::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(part, file, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-test-models FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const Vocabulary words = vocabulary();
  const bool written = write(folder / "tiny.gguf", random_model("tiny", words, false)) &&
                       write(folder / "tiny-eos.gguf", random_model("tiny-eos", words, true)) &&
                       write(folder / "tiny-tools.gguf", tools_model(words));
  if (!written) {
    std::fprintf(stderr, "tavrin-test-models: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
