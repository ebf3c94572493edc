/*
 * Installs a model from the hub by talking over HTTP to a server already running on this machine,
 * and prints what happens for a person to read. `install_from_hub` checks its arguments, then goes
 * through a fixed order of calls: read the catalog, refresh it with the repository added, choose
 * an offer, preview the installation, start it with the preview's token, and poll the operation
 * until it ends. Each step needs what the one before returned, so the first refusal ends the
 * command with 1. Error codes from any step become advice through `sentence_for`.
 */
#include "ai-server/catalog/hub_command.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/http_client.hpp"

namespace tavrin::server {

namespace {

constexpr std::uint16_t default_port = 32180;
// A refresh asks the hub about every repository it lists.
constexpr std::chrono::seconds request_limit{180};
constexpr std::chrono::seconds poll_interval{1};
// In order of preference, and in capitals because `choose_offer` compares them with names already
// put in capitals.
constexpr std::string_view preferred_quantisations[] = {"Q4_K_M", "Q4_0", "Q8_0"};
// The engine's repository on the release list, as the listing names its failures.
constexpr std::string_view engine_repository = "ggml-org/llama.cpp";

// Flushed after each line, so that progress shows at once even when the output goes to a pipe or a
// file.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Gives back 1, so that a caller can print the reason and return the failure in one statement.
int refuse(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  return 1;
}

// ASCII letters only, whatever the locale; digits and underscores stay as they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// 1,572,864 bytes read as "1.5 MiB"; a value that is no non-negative integer as "?".
std::string mib(const json::Value& bytes) {
  const auto count = json::non_negative_integer(bytes);
  return count ? fmt::format("{:.1f} MiB", static_cast<double>(*count) / (1 << 20)) : "?";
}

// Lets a caller loop over a member that may be missing or of another type. The empty array is
// static because a reference is returned; otherwise the reference points into `value`, which must
// outlive it.
const json::Array& array_of(const json::Value& value) {
  static const json::Array none;
  return value.is_array() ? value.as_array() : none;
}

// One HTTP answer of any status. The body is a null value when what came was not JSON, so members
// are looked up with `member_or_null` until the status has been checked.
struct Answer {
  unsigned status = 0;
  json::Value body;
  std::optional<std::uint64_t> retry_after;  // the answer's Retry-After, in seconds
};

// A moment as this machine's clock shows it.
std::string local_time(std::uint64_t at) {
  // Hours and minutes only, without the day; "?" stays when the time cannot be converted.
  const std::time_t seconds = static_cast<std::time_t>(at);
  std::tm local{};
  char text[32] = "?";
  if (localtime_r(&seconds, &local)) std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

// What a code of the catalog says to the one who runs the command, and what to do; `detail`
// is what said so, where the listing names it.
std::string sentence_for(const std::string& code, const std::string& repository, std::optional<std::uint64_t> retry_at,
                         std::optional<std::uint64_t> retry_after, const std::string& detail = "") {
  // Carries its own leading space so that it drops into a sentence, or leaves no gap when empty: "
  // until 14:05" for a known moment, " 30 seconds" for a wait. The moment wins when both are
  // given.
  const std::string when = retry_at ? " until " + local_time(*retry_at)
                           : retry_after ? " " + std::to_string(*retry_after) + " seconds"
                                         : "";
  const std::string said = detail.empty() ? "" : " (" + detail + ")";
  if (code == "HUB_REPOSITORY_NOT_FOUND")
    return "The hub has no repository " + repository + ": check its name, owner/name as the hub's page of it shows it.";
  if (code == "HUB_REPOSITORY_GATED")
    return repository + " is gated on the hub: accept its terms on its page there, then start the server with HF_TOKEN set "
                        "to a token of that account.";
  if (code == "HUB_TOKEN_REFUSED")
    return "The hub refused the token in HF_TOKEN (expired, revoked or mistyped): start the server with a token the hub "
           "takes, or without HF_TOKEN for public repositories.";
  if (code == "MODEL_NOT_CHAT")
    return repository + " holds no chat model the engine runs: the hub or its file says it is an image, video, audio, "
                        "embedding or ranking model" + said + ". Choose a repository of a text model.";
  if (code == "MODEL_UNCHECKED")
    return "What model " + repository + " holds could not be read now" + said +
           ": it is not offered until its file's first bytes say it; run the same command again later.";
  if (code == "HUB_REPOSITORY_TOO_LARGE")
    return repository + " lists more files than the server reads (20 pages, 100,000 entries): it is no repository "
                        "of GGUF models the server can take.";
  if (code == "CATALOG_REPOSITORY_LIMIT")
    return "The catalog holds 32 added repositories, as many as it takes: remove one on the console's Catalog page, "
           "then run the same command again.";
  if (code == "ENGINE_RELEASES_TOKEN_REFUSED")
    return "GitHub refused the token in GITHUB_TOKEN (revoked, expired or mistyped): start the server with a token "
           "GitHub accepts, or without GITHUB_TOKEN. It is not sent again until it changes.";
  if (code == "ENGINE_RELEASES_RATE_LIMITED")
    return "The engine's release list (GitHub) asks this address to wait" + when +
           " before its next request: run the same command again then, or start the server with GITHUB_TOKEN set.";
  if (code == "ENGINE_RELEASES_REFUSED")
    return "The engine's release list refused the server's request: try again later.";
  if (code == "ENGINE_RELEASES_UNAVAILABLE")
    return "The engine's release list cannot be reached: check this server's connection to the internet.";
  if (code == "HUB_RATE_LIMITED")
    return "The model hub asks to wait" + when + " before its next request: run the same command again then.";
  if (code == "HUB_UNAVAILABLE") return "The model hub cannot be reached: check this server's connection to the internet.";
  if (code == "HUB_REFUSED") return "The model hub refused the server's request: try again later.";
  if (code == "DOWNLOAD_FAILED")
    return "The download failed after several attempts (the connection was cut, or the files' host answered with a "
           "failure): run the same command again to go on where it stopped.";
  if (code == "INTEGRITY_FAILED") return "What came is not what the hub publishes; nothing of it was installed.";
  if (code == "ENGINE_CANNOT_RUN") return "The engine's build cannot run on this machine; nothing of it was installed.";
  // A code without a sentence gives an empty string, which the callers test for and then show the
  // code by itself.
  return "";
}

// The client and the base address that all calls of one run share. It keeps no state between
// calls, so the order of the requests is up to the caller.
class Server {
 public:
  Server(platform::HttpClient client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  // Nothing is returned only when no reply came at all; a 4xx or 5xx is an Answer like any other,
  // and the caller must look at its status. A body, when given, is sent as compact JSON.
  std::optional<Answer> call(std::string method, std::string path, std::optional<json::Value> body = std::nullopt) const {
    platform::HttpClientRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    request.timeout = request_limit;
    if (body) {
      request.body = json::write_compact(*body);
      request.headers.emplace_back("Content-Type", "application/json");
    }
    // An unset or empty variable sends no Authorization header at all, rather than an empty key.
    if (const char* key = std::getenv("TAVRIN_CLIENT_KEY"); key && *key)
      request.headers.emplace_back("Authorization", std::string("Bearer ") + key);
    auto reply = client_.send(request);
    if (!reply) return std::nullopt;
    auto parsed = json::parse_value(reply->body);
    Answer answer{reply->status, parsed ? std::move(*parsed) : json::Value(), std::nullopt};
    // The header's text is parsed as a JSON number: "120" gives 120 seconds, while the form that
    // holds a date does not parse and leaves no wait.
    for (const auto& [name, value] : reply->headers)
      if (ascii_iequals(name, "retry-after")) answer.retry_after = json::non_negative_integer(json::parse_value(value).value_or(nullptr));
    return answer;
  }

  const std::string& base() const { return base_; }

 private:
  platform::HttpClient client_;
  std::string base_;
};

// Reads `error.code` from the body. An answer without one, such as a 502 with an HTML page, gives
// "HTTP_502", so the messages can always name something.
std::string error_code(const Answer& answer) {
  const auto& code = json::member_or_null(json::member_or_null(answer.body, "error"), "code");
  return code.is_string() ? std::string(code.as_string()) : "HTTP_" + std::to_string(answer.status);
}

// What to do about a refusal, where more than its code can be said.
int refuse_answer(const Server& server, const Answer& answer, const std::string& doing, const std::string& repository) {
  const std::string code = error_code(answer);
  // Answered before the code's own sentence is looked up: these two statuses concern the key this
  // command sent to the local server, not the hub or the repository.
  if (answer.status == 401 || answer.status == 403)
    return refuse("The server at " + server.base() + " refused to " + doing + " (" + code +
                  "): give a client key with the download right in TAVRIN_CLIENT_KEY.");
  const std::string sentence = sentence_for(code, repository, std::nullopt, answer.retry_after);
  return refuse("The server could not " + doing + ": " + code + "." + (sentence.empty() ? "" : " " + sentence));
}

// A listing's entry for a repository (or the engine's release list), when it has one.
const json::Value* unavailable_entry(const Answer& refreshed, std::string_view repository) {
  // The pointer returned leads into the answer's body, so `refreshed` must stay alive and
  // unchanged while it is used.
  const auto& listed = json::member_or_null(json::member_or_null(refreshed.body, "listing"), "unavailable");
  if (listed.is_array())
    for (const auto& entry : listed.as_array())
      if (json::is_text(json::member_or_null(entry, "repository"), repository)) return &entry;
  return nullptr;
}

// The repository's offer: the quantisation asked for, else a common one,
// else the smallest.
const json::Value* choose_offer(const json::Array& offers, const std::string& repository,
                                const std::optional<std::string>& quantisation, std::vector<std::string>& offered) {
  // Only this repository's offers are considered, as the catalog lists others too. `offered`
  // collects their names before any choice is made, so that the caller can list them when nothing
  // fits. The pointers lead into `offers`.
  std::vector<const json::Value*> own;
  for (const auto& offer : offers)
    if (json::is_text(json::member_or_null(json::member_or_null(offer, "model_info"), "model_id"), repository)) {
      own.push_back(&offer);
      const auto& quant = json::member_or_null(json::member_or_null(offer, "model_info"), "quantization");
      // An offer without a quantisation is listed under its id instead.
      offered.push_back(quant.is_string() ? std::string(quant.as_string()) : std::string(offer.at("id").as_string()));
    }
  const auto quant_of = [](const json::Value* offer) {
    const auto& quant = json::member_or_null(json::member_or_null(*offer, "model_info"), "quantization");
    return quant.is_string() ? upper(std::string(quant.as_string())) : std::string();
  };
  // A quantisation that was asked for is never replaced by another. Case does not matter: "q4_k_m"
  // matches an offer whose quantisation is Q4_K_M, or whose id ends in "-Q4_K_M". Without a match
  // the answer is null.
  if (quantisation) {
    for (const auto* offer : own)
      if (quant_of(offer) == upper(*quantisation) || upper(std::string(offer->at("id").as_string())).ends_with("-" + upper(*quantisation)))
        return offer;
    return nullptr;
  }
  // The preferences make the outer loop, so a Q4_K_M listed last still wins over a Q8_0 listed
  // first.
  for (const std::string_view preferred : preferred_quantisations)
    for (const auto* offer : own)
      if (quant_of(offer) == preferred) return offer;
  const json::Value* smallest = nullptr;
  // Offers of equal size leave the earlier one chosen; null remains only when the repository has
  // no offer.
  for (const auto* offer : own)
    if (!smallest || json::non_negative_integer(offer->at("download_bytes")) < json::non_negative_integer(smallest->at("download_bytes")))
      smallest = offer;
  return smallest;
}

// Follows the operation until it ends, a line for each phase and each tenth.
std::optional<json::Value> follow(const Server& server, const std::string& id) {
  // The last phase and tenth printed. A line appears only when one of them changes, so polling
  // each second does not repeat itself.
  std::string shown;
  for (;;) {
    auto listed = server.call("GET", "/api/v1/operations");
    if (!listed || listed->status != 200) return std::nullopt;
    const json::Value* operation = nullptr;
    for (const auto& entry : array_of(json::member_or_null(listed->body, "data")))
      if (json::is_text(json::member_or_null(entry, "id"), id)) operation = &entry;
    // An operation gone from the list ends the following without a result, as does a lost or
    // failed answer; the caller cannot conclude from this that the installation failed.
    if (!operation) return std::nullopt;
    const std::string status(operation->at("status").as_string());
    const std::string phase(operation->at("phase").as_string());
    const auto bytes = json::non_negative_integer(operation->at("bytes")).value_or(0);
    const auto total = json::non_negative_integer(operation->at("total")).value_or(0);
    // Rounded down: 350 of 1,000 bytes is tenth 3, and the next line comes at 400. A total of 0,
    // not known yet or nothing to fetch, counts as tenth 0 and avoids a division by zero.
    const unsigned tenth = total ? static_cast<unsigned>(bytes * 10 / total) : 0;
    const std::string now = phase + " " + std::to_string(tenth);
    if (status == "running" && now != shown) {
      say(fmt::format("  {}: {} of {} ({:.0f} %)", phase, mib(operation->at("bytes")), mib(operation->at("total")),
                      total ? 100.0 * static_cast<double>(bytes) / static_cast<double>(total) : 0.0));
      shown = now;
    }
    // Any status but "running" is an end, success or not. The operation is returned as a copy,
    // since `listed` goes away with this turn of the loop.
    if (status != "running") return *operation;
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace

int install_from_hub(const std::vector<std::string>& args) {
  // The repository is in `args[1]` and the optional port in `args[2]`; `args[0]` is not read here.
  if (args.size() < 2 || args.size() > 3) return refuse("Usage: --from-hub REPO[:QUANT] [PORT]");
  std::string repository = args[1];
  std::optional<std::string> quantisation;
  // Split at the first colon: "owner/name:Q4_0" gives the repository "owner/name" and the
  // quantisation "Q4_0". The tail is copied out before the repository is cut down to its head.
  if (const auto colon = repository.find(':'); colon != std::string::npos) {
    quantisation = repository.substr(colon + 1);
    repository.resize(colon);
  }
  // A colon with nothing after it is refused, not taken as leaving the choice open.
  if (!is_hub_repository_id(repository) || (quantisation && quantisation->empty()))
    return refuse("\"" + args[1] + "\" is not a repository of the hub: give it as owner/name, or owner/name:QUANT.");
  std::uint16_t port = default_port;
  if (args.size() == 3) {
    const int given = std::atoi(args[2].c_str());
    // `atoi` stops at the first character that is no digit, so the number is written back and
    // compared: "80x" and "080" both read as 80 and are refused because "80" differs from what was
    // typed.
    if (given <= 0 || given > 65535 || std::to_string(given) != args[2]) return refuse("The port must be a number from 1 to 65535.");
    port = static_cast<std::uint16_t>(given);
  }
  platform::HttpClientOptions options;
  // The server is on this machine's loopback address, which a proxy elsewhere would take for its
  // own.
  options.no_proxy = true;
  auto client = platform::HttpClient::create(options);
  if (!client) return refuse("The HTTP client cannot start.");
  const Server server(std::move(*client), "http://127.0.0.1:" + std::to_string(port));

  say("Asking the server at " + server.base() + " for " + repository + " from the model hub...");
  auto current = server.call("GET", "/api/v1/catalog");
  if (!current) return refuse("No server answers at " + server.base() + ": start it (scripts/start.sh), or give its port with --port.");
  // The refresh is sent a whole list of repositories, so those the catalog already has go along
  // with the new one. The one asked for is left out of the copy and appended once: with A and B
  // added and B asked for, the list sent is A, B.
  json::Array repositories;
  if (current->status == 200)
    for (const auto& added : array_of(json::member_or_null(json::member_or_null(current->body, "listing"), "repositories")))
      if (!json::is_text(added, repository)) repositories.push_back(added);
  repositories.emplace_back(repository);
  auto refreshed = server.call("POST", "/api/v1/catalog/refresh", json::Object{{"repositories", std::move(repositories)}});
  if (!refreshed) return refuse("The server at " + server.base() + " stopped answering.");
  if (refreshed->status != 200) return refuse_answer(server, *refreshed, "read the catalog", repository);

  // The hub's list out of reach: the last one stands in its place, and says so.
  if (const auto& list = json::member_or_null(json::member_or_null(refreshed->body, "listing"), "hub_list"); list.is_object()) {
    const std::string code(list.at("code").as_string());
    const std::string sentence = sentence_for(code, repository, json::non_negative_integer(list.at("retry_at")), std::nullopt);
    say("The hub's list could not be read now (" + code + "): what was read of it before is used." +
        (sentence.empty() ? "" : " " + sentence));
  }
  // Looked at before the offers, because this entry gives the reason a repository could not be
  // used, where an empty choice would only say that nothing was found.
  if (const json::Value* unavailable = unavailable_entry(*refreshed, repository)) {
    const std::string code(unavailable->at("code").as_string());
    const auto& detail = json::member_or_null(*unavailable, "detail");
    const std::string sentence = sentence_for(code, repository, json::non_negative_integer(json::member_or_null(*unavailable, "retry_at")),
                                              std::nullopt, detail.is_string() ? std::string(detail.as_string()) : "");
    // The code follows in brackets, so that the exact failure can still be looked up. A code
    // without a sentence falls through to the general line below.
    if (!sentence.empty()) return refuse(sentence + " (" + code + ")");
    return refuse(repository + " offers no GGUF file the server can run (" + code + ").");
  }
  std::vector<std::string> offered;
  const json::Value* offer =
      choose_offer(array_of(json::member_or_null(json::member_or_null(refreshed->body, "catalog"), "offers")), repository,
                   quantisation, offered);
  // Asked for Q5_K_M, a repository with two other offers answers "has no Q5_K_M offer: it offers
  // Q4_0, Q8_0." With no quantisation asked for, null means there are no offers, and the line ends
  // at "has no GGUF offer."
  if (!offer) {
    std::string list;
    for (const auto& name : offered) list += (list.empty() ? "" : ", ") + name;
    return refuse(repository + " has no " + quantisation.value_or("GGUF") + " offer" +
                  (list.empty() ? "." : ": it offers " + list + "."));
  }
  const std::string id(offer->at("id").as_string());

  // The preview returns the plan: whether the model can be installed, what would be downloaded,
  // and the `plan_token` that the installation request must hand back.
  auto preview = server.call("POST", "/api/v1/installations/preview", json::Object{{"offer", id}});
  if (!preview) return refuse("The server at " + server.base() + " stopped answering.");
  if (preview->status != 200) return refuse_answer(server, *preview, "plan the installation", repository);
  const auto& plan = preview->body;
  // A missing or non-boolean `can_install` counts as no, so nothing is started on a plan that does
  // not clearly allow it.
  if (!json::member_or_null(plan, "can_install").is_bool() || !plan.at("can_install").as_bool()) {
    const auto& reason = json::member_or_null(plan, "reason");
    // Counts as success, so running the command again after a finished installation returns 0.
    if (json::is_text(reason, "ALREADY_INSTALLED")) {
      say("The model " + id + " is installed already.");
      return 0;
    }
    std::string line = "The model " + id + " cannot be installed: " + (reason.is_string() ? std::string(reason.as_string()) : "?") + ".";
    // No engine to install it on: the release list's failure says why, and when to try again.
    if (const json::Value* engine = unavailable_entry(*refreshed, engine_repository); engine && json::is_text(reason, "ENGINE_OFFER_MISSING")) {
      // The reason alone says only that no engine is on offer; the release list's own entry adds
      // the cause, as a sentence or else as the bare code.
      const std::string code(engine->at("code").as_string());
      const std::string sentence = sentence_for(code, repository, json::non_negative_integer(json::member_or_null(*engine, "retry_at")), std::nullopt);
      line += " " + (sentence.empty() ? code : sentence);
    }
    return refuse(line);
  }
  const auto& engine = json::member_or_null(plan, "engine");
  std::string engine_part;
  // The engine is mentioned only when it has to be downloaded as well; one that is reused adds
  // nothing to the line.
  if (engine.is_object() && !plan.at("engine_reused").as_bool())
    engine_part = " and its engine " + std::string(engine.at("id").as_string()) + " (" + mib(plan.at("engine_download_bytes")) + ")";
  const auto context = json::non_negative_integer(offer->at("context")).value_or(0);
  say("Installing " + id + " (" + mib(plan.at("model_download_bytes")) +
      (context ? ", a context of " + std::to_string(context) + " tokens" : "") + ")" + engine_part + "...");

  // The id and the token come from the same preview, which ties the request to the plan just
  // shown. A 202 means the work was accepted, not done: the answer carries the id of an operation
  // that `follow` then polls.
  auto started = server.call("POST", "/api/v1/installations", json::Object{{"offer", id}, {"plan_token", plan.at("plan_token")}});
  if (!started) return refuse("The server at " + server.base() + " stopped answering.");
  if (started->status != 202) return refuse_answer(server, *started, "install the model", repository);
  const std::string operation(started->body.at("id").as_string());
  const auto ended = follow(server, operation);
  // Only the view of the progress was lost here; the installation may still be running, hence the
  // pointer to the console rather than word of a failure.
  if (!ended) return refuse("The installation's progress could not be followed: look at the console's Catalog page.");
  const std::string status(ended->at("status").as_string());
  if (status != "completed") {
    const auto& error = json::member_or_null(*ended, "error");
    const std::string code = error.is_string() ? std::string(error.as_string()) : "?";
    std::string line = "The installation " + status + ": " + code + ".";
    if (const std::string sentence = sentence_for(code, repository, std::nullopt, std::nullopt); !sentence.empty())
      line += " " + sentence;
    // The engine's own output, when the operation's result has any, is shown as it came, on the
    // lines after the error.
    const auto& output = json::member_or_null(json::member_or_null(*ended, "result"), "engine_output");
    if (output.is_string()) line += " The engine printed:\n" + std::string(output.as_string());
    // The sentence for DOWNLOAD_FAILED already says to run the command again, so the advice is
    // added only for other codes.
    if (code != "DOWNLOAD_FAILED") line += " Run the same command again to go on where it stopped.";
    return refuse(line);
  }
  // Reached only with the status "completed". The example request uses the offer's id as the model
  // name and the address this run talked to, so it can be pasted as printed.
  say("The model " + id + " is installed and served now. A chat with it:");
  say("  curl " + server.base() + "/v1/chat/completions -H 'Content-Type: application/json' \\");
  say("    -d '{\"model\":\"" + id + "\",\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}]}'");
  return 0;
}

}  // namespace tavrin::server
