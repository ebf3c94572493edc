#pragma once
// Whether this machine has what a package depends on, asked before anything
// stops: dpkg installs a package whose dependencies are missing only half
// (unpacked, not configured), and the updater fetches nothing from apt's
// sources. The fields are the package's Pre-Depends and Depends; what is
// installed is dpkg's database; versions are compared by dpkg itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// One alternative: a package name (an architecture qualifier dropped) with
// an optional relation ("<<", "<=", "=", ">=", ">>") and version.
struct DependencyAlternative {
  std::string name;
  std::string relation;  // empty: any version
  std::string version;
};
using DependencyGroup = std::vector<DependencyAlternative>;

// A dependency field of a binary package: groups between commas,
// alternatives between "|", each "name[:arch] [(relation version)]", white
// space (line breaks too) around any part. An empty field has no groups;
// anything else that is not of this form is none. The obsolete "<" and ">"
// read as "<=" and ">=".
std::optional<std::vector<DependencyGroup>> parse_dependency_field(std::string_view text);

// The text of a group as the field writes it: "a (>= 1) | b".
std::string dependency_text(const DependencyGroup& group);

struct InstalledPackage {
  std::string name;
  std::string version;
  std::vector<DependencyAlternative> provides;  // "=" or no relation
};

// The installed packages of a listing in the form
// "${db:Status-Abbrev}\t${Package}\t${Version}\t${Provides}\n": those whose
// status is installed or waiting only for triggers. Other lines (another
// status, malformed, a Provides that does not read) are passed over, or
// their Provides are.
std::vector<InstalledPackage> parse_installed_packages(std::string_view listing);

// Whether `installed` stands in `relation` to `required`.
using VersionCheck =
    std::function<bool(const std::string& installed, const std::string& relation, const std::string& required)>;

// The groups that no installed package and no package's Provides satisfies,
// in the field's order. A versioned requirement is met by a package of that
// name whose version satisfies it, or by a versioned Provides ("=") that does.
std::vector<DependencyGroup> unmet_dependencies(const std::vector<DependencyGroup>& groups,
                                                const std::vector<InstalledPackage>& installed,
                                                const VersionCheck& satisfies);

// The package file's Pre-Depends and Depends against dpkg's database (the
// settings' admin folder), with dpkg and dpkg-query from the children's
// PATH. Success when every group is met. "UPDATE_DEPENDENCIES_MISSING" when
// some are not, after a sentence on standard error (the service's log)
// naming them and what to do; "UPDATE_INSTALL_FAILED" when dpkg cannot read
// the package or the database (or finds nothing installed), or a field does
// not read.
CodeResult<void> check_package_dependencies(const std::filesystem::path& package, std::string_view version);

}  // namespace tavrin::updater
