/*
 * Reads the model hub's listings and an engine's release listing into plain records, and groups a
 * repository's GGUF files into sets that can be offered. A reader of a JSON body returns nothing
 * when the body does not parse or has the wrong outer type; inside it, a list entry that breaks a
 * rule is left out and an unusable optional field becomes absent. The files from read_hub_tree are
 * what gguf_file_sets works on, with split_part_of joining the parts of a split model and
 * quantisation_of naming the result. No state is kept between calls apart from the compiled
 * patterns.
 */
#include "ai-core/catalog/public_listings.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "ai-core/json/json.hpp"
#include "ai-core/safe_path.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

constexpr std::size_t max_repository_part = 96;
constexpr std::size_t max_license = 64;
constexpr std::size_t max_architecture = 64;
constexpr std::size_t max_chat_template = 1 << 20;
constexpr std::size_t max_tag = 64;
constexpr std::size_t max_tags = 256;

// Takes digits of either case; digest_of and revision_of lower them afterwards, so that equal
// digests compare equal as text.
bool hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// Changes ASCII letters only and leaves other bytes as they are, whatever the locale.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only the text is folded, so the word must be given in lower case.
bool contains_folded(std::string_view text, std::string_view word) {
  return ascii_lower(text).find(word) != std::string::npos;
}

// A SHA-256 digest as 64 lower-case digits.
std::optional<std::string> digest_of(const json::Value& value) {
  if (!value.is_string() || !hex_of_length(value.as_string(), 64)) return std::nullopt;
  return ascii_lower(value.as_string());
}

// A text over the limit counts as absent; it is not cut, since half a template would be worse than
// none.
std::optional<std::string> text_of(const json::Value& value, std::size_t limit) {
  if (!value.is_string() || value.as_string().size() > limit) return std::nullopt;
  return std::string(value.as_string());
}

// As in contains_folded, the suffix must be given in lower case.
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// The allowed characters leave out ':' and '/', which is how plain_tags_of drops "key:value" tags
// and why a release tag is a single name without a path.
bool is_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= max_tag && tag != "." && tag != ".." &&
         std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
         });
}

bool is_printable_ascii(std::string_view text) {
  // Leaves out the blank too. Bytes from 0x80 up fail in either case: as a signed char they are
  // negative, as an unsigned one they are above 0x7f.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The licence a "license:..." tag names.
std::optional<std::string> license_of(const json::Value& tags) {
  if (!tags.is_array()) return std::nullopt;
  // The first "license:" tag decides: if its name is empty, too long or not printable, later ones
  // are not tried. The prefix has 8 characters, so "license:mit" gives "mit".
  for (const auto& tag : tags.as_array()) {
    if (!tag.is_string() || !tag.as_string().starts_with("license:")) continue;
    const std::string_view license = std::string_view(tag.as_string()).substr(8);
    if (!license.empty() && license.size() <= max_license && is_printable_ascii(license)) return std::string(license);
    return std::nullopt;
  }
  return std::nullopt;
}

// Since '/' is not among the allowed characters, a part can never hold a further path level.
bool is_repository_part(std::string_view part) {
  if (part.empty() || part.size() > max_repository_part || part.front() == '-' || part.front() == '.') return false;
  if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// The hub's `gated`: false, or how its terms are accepted.
std::optional<std::string> gated_of(const json::Value& value) {
  if (json::is_text(value, "auto") || json::is_text(value, "manual")) return std::string(value.as_string());
  // A gate of a kind this reader does not know is still a gate.
  if (value.is_string() || (value.is_bool() && value.as_bool())) return "manual";
  return std::nullopt;
}

// The plain tags of a repository (tasks, libraries, languages), not its "key:value" ones.
std::vector<std::string> plain_tags_of(const json::Value& tags) {
  std::vector<std::string> plain;
  if (!tags.is_array()) return plain;
  // Tags that fail the check do not use up the limit; past 256 good ones the rest are dropped.
  for (const auto& tag : tags.as_array())
    if (tag.is_string() && is_tag(tag.as_string()) && plain.size() < max_tags) plain.emplace_back(tag.as_string());
  return plain;
}

std::optional<std::string> pipeline_tag_of(const json::Value& value) {
  if (!value.is_string() || !is_tag(value.as_string())) return std::nullopt;
  return std::string(value.as_string());
}

// A commit id, 40 hexadecimal digits; a shorter one or a branch name gives nothing.
std::optional<std::string> revision_of(const json::Value& sha) {
  if (!sha.is_string() || !hex_of_length(sha.as_string(), 40)) return std::nullopt;
  return ascii_lower(sha.as_string());
}

std::optional<std::uint64_t> decimal_of(std::string_view text) {
  // 19 digits fit whatever they are, as 9999999999999999999 is below the 64-bit maximum
  // 18446744073709551615. A number of 20 digits is refused even if it would fit.
  return text.size() > 19 ? std::nullopt : parse_whole_number(text);
}

std::optional<json::Value> parsed(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The projector a set is given: a full-precision one before a quantised one.
int projector_rank(const HubFile& file) {
  // The lower rank wins. A projector named Q8_0 gets 3, and one whose name and folders tell no
  // quantisation gets 4, the last choice.
  const auto quantisation = quantisation_of(file.path);
  if (!quantisation) return 4;
  if (*quantisation == "F16") return 0;
  if (*quantisation == "BF16") return 1;
  if (*quantisation == "F32") return 2;
  return 3;
}

}  // namespace

bool is_hub_repository_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  // Split at the first slash, so "a/b/c" leaves "b/c" as the second part, which is refused for its
  // slash.
  return is_repository_part(id.substr(0, slash)) && is_repository_part(id.substr(slash + 1));
}

std::optional<std::vector<HubModel>> read_hub_model_list(std::string_view body) {
  const auto list = parsed(body);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<HubModel> models;
  for (const auto& entry : list->as_array()) {
    const auto& id = json::member_or_null(entry, "id");
    // The id is the one field an entry cannot do without; the others may each be absent.
    if (!id.is_string() || !is_hub_repository_id(id.as_string())) continue;
    const auto& tags = json::member_or_null(entry, "tags");
    models.push_back(HubModel{std::string(id.as_string()),
                              json::non_negative_integer(json::member_or_null(entry, "downloads")),
                              json::non_negative_integer(json::member_or_null(entry, "likes")), license_of(tags),
                              gated_of(json::member_or_null(entry, "gated")), revision_of(json::member_or_null(entry, "sha")),
                              pipeline_tag_of(json::member_or_null(entry, "pipeline_tag")), plain_tags_of(tags)});
  }
  return models;
}

std::optional<std::vector<HubFile>> read_hub_tree(std::string_view body) {
  const auto tree = parsed(body);
  if (!tree || !tree->is_array()) return std::nullopt;
  std::vector<HubFile> files;
  for (const auto& entry : tree->as_array()) {
    const auto& type = json::member_or_null(entry, "type");
    const auto& path = json::member_or_null(entry, "path");
    // Checked before anything else is taken from the entry, so each path in the result is
    // relative, accepted by the path rule and valid UTF-8.
    if (!path.is_string() || !is_safe_relative_path(path.as_string()) || !json::is_valid_utf8(path.as_string())) continue;
    // Folders stay in the result with zero bytes and no digest; gguf_file_sets passes over them.
    HubFile file{std::string(path.as_string()), 0, std::nullopt, json::is_text(type, "directory")};
    if (!file.directory) {
      if (!json::is_text(type, "file")) continue;
      const auto size = json::non_negative_integer(json::member_or_null(entry, "size"));
      if (!size) continue;
      file.bytes = *size;
      // A large file's own digest; a file kept by content blocks (xetHash)
      // still has it. Small files carry only the git object id, no SHA-256.
      const auto& lfs = json::member_or_null(entry, "lfs");
      file.sha256 = digest_of(json::member_or_null(lfs, "oid"));
      // The size from "lfs" is taken only together with a valid digest, so that both describe the
      // same content; otherwise the entry's own size stands.
      if (const auto lfs_size = json::non_negative_integer(json::member_or_null(lfs, "size")); file.sha256 && lfs_size)
        file.bytes = *lfs_size;
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::optional<HubModelInfo> read_hub_model_info(std::string_view body) {
  const auto info = parsed(body);
  if (!info || !info->is_object()) return std::nullopt;
  HubModelInfo read;
  // A repository without this member still gives a result, with architecture, context length and
  // template absent.
  const auto& gguf = json::member_or_null(*info, "gguf");
  read.architecture = text_of(json::member_or_null(gguf, "architecture"), max_architecture);
  read.context_length = json::non_negative_integer(json::member_or_null(gguf, "context_length"));
  read.chat_template = text_of(json::member_or_null(gguf, "chat_template"), max_chat_template);
  read.revision = revision_of(json::member_or_null(*info, "sha"));
  read.downloads = json::non_negative_integer(json::member_or_null(*info, "downloads"));
  read.likes = json::non_negative_integer(json::member_or_null(*info, "likes"));
  read.license = license_of(json::member_or_null(*info, "tags"));
  read.gated = gated_of(json::member_or_null(*info, "gated"));
  read.pipeline_tag = pipeline_tag_of(json::member_or_null(*info, "pipeline_tag"));
  read.tags = plain_tags_of(json::member_or_null(*info, "tags"));
  return read;
}

std::optional<std::string> next_page_link(std::string_view link) {
  std::size_t at = 0;
  while (at < link.size()) {
    const auto open = link.find('<', at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = link.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = link.substr(open + 1, close - open - 1);
    // The parameters of a target run from its '>' to the next '<'. With a "prev" link before a
    // "next" one, the first round finds no match and the second returns its target.
    auto end = link.find('<', close);
    if (end == std::string_view::npos) end = link.size();
    const std::string parameters = ascii_lower(link.substr(close + 1, end - close - 1));
    // The relation may hold several words, so "prev next" matches, but "next" has to stand as a
    // word of its own: "nextpage" does not. The text was lowered before, so the pattern needs no
    // case option.
    static const RE2 next(R"re(;\s*rel\s*=\s*"?([^";,]*\s)?next(?:[\s";,]|$))re");
    if (RE2::PartialMatch(parameters, next)) return std::string(target);
    at = end;
  }
  return std::nullopt;
}

// Splits the header into items at commas and each item into parameters at semicolons. An item with
// nothing remaining is what blocks the caller, so its reset goes before the others: with r=5;t=30
// in the first item and r=0;t=90 in the second the answer is 90, with r=5 and r=3 it is 30.
std::optional<std::uint64_t> hub_rate_limit_reset(std::string_view header) {
  std::optional<std::uint64_t> first;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint64_t> reset;
    while (!item.empty()) {
      const auto semicolon = item.find(';');
      const std::string_view parameter = trim_ascii_whitespace(item.substr(0, semicolon));
      item = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
      if (parameter.starts_with("r=")) remaining = decimal_of(parameter.substr(2));
      if (parameter.starts_with("t=")) reset = decimal_of(parameter.substr(2));
    }
    // An item without "r=" has no remaining value, which is not equal to zero, so it does not
    // count as used up.
    if (reset && remaining == 0u) return reset;
    if (reset && !first) first = reset;
  }
  return first;
}

namespace {

// The last quantisation one name names.
std::optional<std::string> quantisation_named(std::string_view name) {
  // A name counts only between separators or at the ends of the text, so letters inside a longer
  // word do not match.
  static const RE2 pattern(
      "(?i)(?:^|[-_.])(I?Q[1-8]_(?:K(?:_(?:XXS|XS|S|M|L|XL))?|[0-9](?:_[0-9]_[0-9])?|XXS|XS|S|M|NL)|TQ[12]_0|"
      "MXFP4(?:_MOE)?|BF16|F16|F32)(?:[-_.]|$)");
  std::optional<std::string> last;
  std::size_t from = 0;
  re2::StringPiece groups[2];
  while (from <= name.size() &&
         pattern.Match(re2::StringPiece(name.data(), name.size()), from, name.size(), RE2::UNANCHORED, groups, 2)) {
    // In upper case, so that sets spelled differently count as the same quantisation. Going on
    // after each match lets the last one win: "base-F16-Q8_0" gives F16 first and then Q8_0.
    last = upper(std::string_view(groups[1].data(), groups[1].size()));
    // The separator after one may begin the next.
    from = static_cast<std::size_t>(groups[1].data() + groups[1].size() - name.data());
  }
  return last;
}

}  // namespace

std::optional<std::string> quantisation_of(std::string_view path) {
  std::string_view name = path_file_name(path);
  if (ends_with_folded(name, ".gguf")) name.remove_suffix(5);
  // The suffix is put back because split_part_of asks for it. Only the length of the base is used,
  // so the name goes on viewing the path and not the temporary: "m-Q4_0-00001-of-00003" becomes
  // "m-Q4_0".
  if (const auto part = split_part_of(std::string(name) + ".gguf")) name = name.substr(0, part->base.size());
  if (auto named = quantisation_named(name)) return named;
  // Else the folder it lies in, as repositories that keep one folder per quantisation name it.
  for (std::string_view folder = path_folder(path); !folder.empty();) {
    // Drops the folder's closing slash so that its last name can be taken. The nearest folder is
    // asked first, then the ones above it.
    folder.remove_suffix(1);
    if (auto named = quantisation_named(path_file_name(folder))) return named;
    folder = path_folder(folder);
  }
  return std::nullopt;
}

std::optional<SplitPart> split_part_of(std::string_view file_name) {
  // Both numbers need exactly five digits. The dot also matches a line break, so an odd file name
  // is still taken as a whole.
  static const RE2 pattern("(?is)(.+)-([0-9]{5})-of-([0-9]{5})\\.gguf");
  std::string base;
  unsigned index = 0;
  unsigned count = 0;
  if (!RE2::FullMatch(re2::StringPiece(file_name.data(), file_name.size()), pattern, &base, &index, &count)) return std::nullopt;
  // Parts count from 1, so 00000 is no part, nor is 00004 of 00003.
  if (index == 0 || count == 0 || index > count) return std::nullopt;
  return SplitPart{std::move(base), index, count};
}

// Works in three passes: collect the usable files under their set's key, keep the sets that are
// whole, then shorten labels. The last pass has to wait until all kept sets are counted.
std::vector<HubFileSet> gguf_file_sets(const std::vector<HubFile>& files) {
  std::optional<HubFile> projector;
  // Whole sets by their name without ".gguf" (and without the part's number),
  // in the tree's order.
  std::map<std::string, std::vector<std::pair<SplitPart, HubFile>>> groups;
  std::vector<std::string> order;
  const auto add = [&](const std::string& key, SplitPart part, const HubFile& file) {
    auto& parts = groups[key];
    // An empty list means the key is new. The map sorts by key, so the order of first appearance
    // is kept apart.
    if (parts.empty()) order.push_back(key);
    parts.emplace_back(std::move(part), file);
  };
  for (const auto& file : files) {
    const std::string_view name = path_file_name(file.path);
    // A file without a digest or with no bytes is left out here, which also makes a split set that
    // needs it incomplete.
    if (file.directory || !file.sha256 || file.bytes == 0 || !ends_with_folded(name, ".gguf") ||
        contains_folded(name, "imatrix"))
      continue;
    if (contains_folded(name, "mmproj")) {
      // Strictly lower, so among equals the first in the tree stays.
      if (!projector || projector_rank(file) < projector_rank(*projector)) projector = file;
      continue;
    }
    if (auto part = split_part_of(file.path)) {
      // Copied before the part is moved away. The whole path was given, so the key includes the
      // folder and equal names in two folders stay two sets.
      const std::string key = part->base;
      add(key, std::move(*part), file);
    } else {
      // A single file is entered as part 1 of 1, so it passes the same test for wholeness as a
      // split one. The 5 bytes cut off are ".gguf", whose presence was checked above.
      add(file.path.substr(0, file.path.size() - 5), SplitPart{file.path, 1, 1}, file);
    }
  }
  std::map<std::string, int> quantisations;
  std::vector<HubFileSet> sets;
  for (const auto& key : order) {
    auto& parts = groups[key];
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first.index < b.first.index; });
    bool whole = true;
    // After sorting, the indices must run 1, 2, 3 without a gap or a repeat and each count must
    // equal the number of parts. Parts 1 and 3 of 3 fail at the second, which has index 3 where 2
    // is due.
    for (std::size_t i = 0; i < parts.size(); ++i)
      whole = whole && parts[i].first.index == i + 1 && parts[i].first.count == parts.size();
    if (!whole) continue;
    HubFileSet set;
    set.quantisation = quantisation_of(key + ".gguf");
    set.label = std::string(path_file_name(key));
    for (auto& [part, file] : parts) set.weights.push_back(file);
    // The repository's one chosen projector goes to each set alike, or none does.
    set.projector = projector;
    // Only whole sets are counted, so an incomplete one cannot keep another from its short label.
    // Two sets of Q4_0 both keep their file names, while a lone Q8_0 is labelled "Q8_0".
    if (set.quantisation) ++quantisations[*set.quantisation];
    sets.push_back(std::move(set));
  }
  // A quantisation names its offer when no other set of the repository has it.
  for (auto& set : sets)
    if (set.quantisation && quantisations[*set.quantisation] == 1) set.label = *set.quantisation;
  return sets;
}

std::optional<EngineRelease> read_engine_release(std::string_view body) {
  const auto release = parsed(body);
  if (!release || !release->is_object()) return std::nullopt;
  const auto& tag = json::member_or_null(*release, "tag_name");
  const auto& assets = json::member_or_null(*release, "assets");
  if (!tag.is_string() || !is_tag(tag.as_string()) || !assets.is_array()) return std::nullopt;
  EngineRelease read{std::string(tag.as_string()), {}};
  for (const auto& entry : assets.as_array()) {
    const auto& name = json::member_or_null(entry, "name");
    const auto& url = json::member_or_null(entry, "browser_download_url");
    const auto size = json::non_negative_integer(json::member_or_null(entry, "size"));
    if (!name.is_string() || !is_safe_relative_path(name.as_string()) || !url.is_string() || !size) continue;
    // The digest starts absent and is filled only from a "sha256:" value of 64 digits; without one
    // the asset is still listed.
    ReleaseAsset asset{std::string(name.as_string()), *size, std::nullopt, std::string(url.as_string())};
    if (const auto& digest = json::member_or_null(entry, "digest");
        digest.is_string() && digest.as_string().starts_with("sha256:"))
      asset.sha256 = digest_of(json::Value(std::string_view(digest.as_string()).substr(7)));
    read.assets.push_back(std::move(asset));
  }
  return read;
}

// The result points into the release's own list, so it is valid only while that release lives and
// its assets are unchanged. Null means another architecture or no such asset.
const ReleaseAsset* cpu_build_asset(const EngineRelease& release, std::string_view architecture) {
  if (architecture != "x86_64") return nullptr;
  const std::string stem = "llama-" + release.tag + "-bin-ubuntu-x64";
  // The suffix is the outer loop, so a ".zip" is preferred wherever it stands in the list. For the
  // tag "b1" the first name sought is "llama-b1-bin-ubuntu-x64.zip".
  for (const std::string_view suffix : {".zip", ".tar.gz"})
    for (const auto& asset : release.assets)
      if (asset.name == stem + std::string(suffix)) return &asset;
  return nullptr;
}

}  // namespace tavrin
