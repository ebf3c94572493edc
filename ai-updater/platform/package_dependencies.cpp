/*
 * Decides whether dpkg could configure a package here. check_package_dependencies reads both
 * dependency fields from the package file, parses them into groups of alternatives, lists the
 * installed packages and keeps the groups that nothing meets. Parsing is strict for the package's
 * own fields, where one bad part rejects the whole field, and lenient for the installed list,
 * where a bad line is skipped. Version order is left to a callback, so the matching itself runs no
 * program.
 */
#include "ai-updater/platform/package_dependencies.hpp"

#include <unistd.h>

#include <algorithm>

#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "ai-core/text.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Debian's package names: lower-case letters, digits, "+-.", two or more,
// beginning with a letter or digit.
bool is_package_name(std::string_view name) {
  if (name.size() < 2 || !is_lower_or_digit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower_or_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_architecture(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

// The first character must be a digit, which also keeps a version from being read as an option
// when it is passed to dpkg. An epoch passes: "1:2.3-4" is accepted.
bool is_version(std::string_view version) {
  if (version.empty() || version.front() < '0' || version.front() > '9') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '~' || c == ':' || c == '-';
  });
}

// Exact matches only, so a run such as "=>" or "<>" gives none and the whole field is rejected.
std::optional<std::string> relation_of(std::string_view text) {
  for (const std::string_view known : {"<<", "<=", ">=", ">>", "="}) {
    if (text == known) return std::string(known);
  }
  if (text == "<") return "<=";
  if (text == ">") return ">=";
  return std::nullopt;
}

// Traced on "libc6:amd64 (>= 2.34)": the name part is "libc6:amd64", the qualifier is checked and
// dropped, the inside is ">= 2.34", and the result is libc6, ">=", "2.34".
std::optional<DependencyAlternative> parse_alternative(std::string_view text) {
  text = trimmed(text);
  const auto open = text.find('(');
  DependencyAlternative alternative;
  // Without a parenthesis open is npos, and substr then takes the whole text as the name.
  std::string_view name = trimmed(text.substr(0, open));
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_architecture(name.substr(colon + 1))) return std::nullopt;
    name = name.substr(0, colon);
  }
  if (!is_package_name(name)) return std::nullopt;
  alternative.name = std::string(name);
  if (open == std::string_view::npos) return alternative;
  // The text cannot be empty here, as the name was found in it. The closing parenthesis also keeps
  // the length below from wrapping: it lies after open, so size is at least open + 2.
  if (text.back() != ')') return std::nullopt;
  std::string_view inside = trimmed(text.substr(open + 1, text.size() - open - 2));
  const auto operator_end = inside.find_first_not_of("<>=");
  // Position 0 means that no operator stands first, as in "(1.0)"; npos means that nothing follows
  // the operator, as in "(>=)".
  if (operator_end == 0 || operator_end == std::string_view::npos) return std::nullopt;
  const auto relation = relation_of(inside.substr(0, operator_end));
  const std::string_view version = trimmed(inside.substr(operator_end));
  if (!relation || !is_version(version)) return std::nullopt;
  alternative.relation = *relation;
  alternative.version = std::string(version);
  return alternative;
}

std::optional<std::string> captured(const fs::path& program, std::vector<std::string> arguments) {
  ProgramRun run;
  run.program = program;
  run.arguments = std::move(arguments);
  run.environment = reduced_environment();
  run.capture = true;
  // 16 MiB. Output past the limit counts as a failure, since a cut listing would make installed
  // packages look missing.
  run.output_limit = 16 << 20;
  const auto outcome = run_program(run);
  if (!outcome || outcome->status != 0 || outcome->overflowed) return std::nullopt;
  return outcome->output;
}

bool satisfies(const DependencyAlternative& wanted, const std::string& name, const std::string& version,
               const VersionCheck& check) {
  if (name != wanted.name) return false;
  if (wanted.relation.empty()) return true;
  // A Provides without a version cannot meet a versioned demand: "b" provided bare satisfies "b"
  // but not "b (>= 1)".
  return !version.empty() && check(version, wanted.relation, wanted.version);
}

// One match is enough for the group. The package's own name and version are tried before what it
// provides, and check may start a process, so the search stops at the first match.
bool met(const DependencyGroup& group, const std::vector<InstalledPackage>& installed, const VersionCheck& check) {
  for (const DependencyAlternative& alternative : group) {
    for (const InstalledPackage& package : installed) {
      if (satisfies(alternative, package.name, package.version, check)) return true;
      for (const DependencyAlternative& provided : package.provides) {
        if (satisfies(alternative, provided.name, provided.version, check)) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<DependencyGroup>> parse_dependency_field(std::string_view text) {
  std::vector<DependencyGroup> groups;
  // An absent field reads as empty text and must give no groups; splitting it would hand an empty
  // name to the parser and fail.
  if (trimmed(text).empty()) return groups;
  for (const std::string_view group_text : split(text, ',')) {
    DependencyGroup group;
    for (const std::string_view alternative_text : split(group_text, '|')) {
      auto alternative = parse_alternative(alternative_text);
      if (!alternative) return std::nullopt;
      group.push_back(std::move(*alternative));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string dependency_text(const DependencyGroup& group) {
  std::string text;
  for (const DependencyAlternative& alternative : group) {
    if (!text.empty()) text += " | ";
    text += alternative.name;
    if (!alternative.relation.empty()) text += " (" + alternative.relation + " " + alternative.version + ")";
  }
  return text;
}

std::vector<InstalledPackage> parse_installed_packages(std::string_view listing) {
  std::vector<InstalledPackage> installed;
  for (const std::string_view line : split(listing, '\n')) {
    // The status has to be the second letter of the first field: "ii" is kept, while "rc"
    // (removed, configuration left) and "iU" (unpacked) are passed over.
    const std::vector<std::string_view> fields = split(line, '\t');
    // The status letter: installed, or waiting for triggers only.
    if (fields.size() != 4 || fields[0].size() < 2 || std::string_view("iWt").find(fields[0][1]) == std::string_view::npos)
      continue;
    if (!is_package_name(fields[1]) || !is_version(fields[2])) continue;
    InstalledPackage package{std::string(fields[1]), std::string(fields[2]), {}};
    if (const auto provides = parse_dependency_field(fields[3])) {
      for (const DependencyGroup& group : *provides) {
        // A Provides names one package per group, with "=" or no version; entries of another shape
        // are dropped and the package itself is still kept.
        if (group.size() == 1 && (group.front().relation.empty() || group.front().relation == "="))
          package.provides.push_back(group.front());
      }
    }
    installed.push_back(std::move(package));
  }
  return installed;
}

std::vector<DependencyGroup> unmet_dependencies(const std::vector<DependencyGroup>& groups,
                                                const std::vector<InstalledPackage>& installed,
                                                const VersionCheck& check) {
  std::vector<DependencyGroup> unmet;
  for (const DependencyGroup& group : groups) {
    if (!met(group, installed, check)) unmet.push_back(group);
  }
  return unmet;
}

// Every failure to find out ends in the same code as a failed install, so an unknown state does
// not pass for met dependencies.
CodeResult<void> check_package_dependencies(const fs::path& package, std::string_view version) {
  const std::unexpected<std::string> unknown(std::string("UPDATE_INSTALL_FAILED"));
  const auto dpkg = child_program("dpkg");
  if (!dpkg) return unknown;
  std::vector<DependencyGroup> groups;
  for (const char* field : {"Pre-Depends", "Depends"}) {
    // Asking for a single field makes dpkg print the bare value without the field's name, which is
    // the form the parser takes.
    const auto text = captured(*dpkg, {"--field", package.native(), field});
    if (!text) return unknown;
    auto parsed = parse_dependency_field(*text);
    if (!parsed) return unknown;
    // Both fields go into one list, as the answer does not depend on which of them asked for a
    // package.
    groups.insert(groups.end(), parsed->begin(), parsed->end());
  }
  if (groups.empty()) return {};
  const auto query = child_program("dpkg-query");
  if (!query) return unknown;
  // The backslashes are doubled so that dpkg-query receives \t and \n as written and expands them
  // itself into the tabs and line ends that the listing parser splits on.
  const auto listing = captured(*query, {"--admindir=" + updater_settings().dpkg_admin_folder.native(), "-W",
                                         "-f=${db:Status-Abbrev}\\t${Package}\\t${Version}\\t${Provides}\\n"});
  if (!listing) return unknown;
  // dpkg answers through its exit status: 0 when the relation holds. A comparison that fails to
  // run therefore counts as not satisfied, and the group may be reported as missing.
  const auto compare = [&](const std::string& installed, const std::string& relation, const std::string& required) {
    return captured(*dpkg, {"--compare-versions", installed, relation, required}).has_value();
  };
  // dpkg-query lists a database it cannot read as empty; a machine that runs
  // the updater has at least its package installed.
  const std::vector<InstalledPackage> installed = parse_installed_packages(*listing);
  if (installed.empty()) return unknown;
  const std::vector<DependencyGroup> unmet = unmet_dependencies(groups, installed, compare);
  if (unmet.empty()) return {};
  std::string names;
  // Groups are joined by commas, as in "a (>= 1) | b, c", so an administrator can see which needs
  // offer a choice.
  for (const DependencyGroup& group : unmet) names += (names.empty() ? "" : ", ") + dependency_text(group);
  log_line("tavrin-ai-server " + std::string(version) + " needs packages that this machine lacks: " + names +
           ". Nothing was changed and the installed version keeps running: install them with apt-get, then "
           "request the update again (UPDATE_DEPENDENCIES_MISSING).");
  return code("UPDATE_DEPENDENCIES_MISSING");
}

}  // namespace tavrin::updater
