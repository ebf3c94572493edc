/*
 * Checks the disk space worked out before an installation: the bytes still to fetch, the peak
 * extra space on each volume and whether that fits. Tests build offers, put partial or complete
 * files into the download cache and pass in a volume probe, mostly one with invented disks.
 * Locations whose probe gives the same key are summed as one volume. The expected peaks are the
 * installed files, plus what the cache has yet to receive unless that is linked into place, plus a
 * reserve.
 */
#include "ai-server/catalog/installation_capacity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using platform::testing::write_file;

constexpr std::uint64_t GiB = 1ULL << 30;
// The reserve for a component with one artifact: 1 MiB for the component and 8 KiB for the
// artifact, 1,056,768 bytes together.
constexpr std::uint64_t reserve_of_one = 1'048'576 + 8'192;

// Disks by path prefix: the longest prefix that holds a path decides.
struct FakeDisk {
  std::string prefix;
  std::string key;
  std::optional<std::uint64_t> free;  // none: unreadable
  bool guid_readable = true;
};

// `links`: whether a file takes a second name across folders of one disk; none: not asked.
platform::VolumeProbe fake_probe(std::vector<FakeDisk> disks, std::optional<bool> links = std::nullopt) {
  // Holds its own copy of the disks, because the probe's functions outlive this call.
  auto find = [disks](const fs::path& path) -> std::optional<FakeDisk> {
    std::optional<FakeDisk> best;
    for (const auto& disk : disks)
      if (path.string().starts_with(disk.prefix) && (!best || disk.prefix.size() > best->prefix.size())) best = disk;
    // With one disk at the data folder and another at its "other" subfolder, a path below "other"
    // fits both and gets the second.
    return best;
  };
  platform::VolumeProbe probe;
  probe.info = [find](const fs::path& path) {
    // A path on no disk keeps the default values; the key and free space lookups report an I/O
    // error instead.
    platform::VolumeInfo info;
    if (auto disk = find(path)) {
      info.mount = disk->prefix;
      info.label = disk->key;
      info.display = disk->key + " (" + disk->prefix + ")";
    }
    return info;
  };
  probe.guid_path = [find](const fs::path& path) -> std::expected<std::string, std::error_code> {
    auto disk = find(path);
    if (!disk || !disk->guid_readable) return std::unexpected(std::make_error_code(std::errc::io_error));
    return disk->key;
  };
  probe.free_space = [find](const fs::path& path) -> std::expected<std::uint64_t, std::error_code> {
    auto disk = find(path);
    if (!disk || !disk->free) return std::unexpected(std::make_error_code(std::errc::io_error));
    return *disk->free;
  };
  // Without a value hard_link stays unset, which is a third case beside a link that works and one
  // that fails.
  if (links)
    probe.hard_link = [find, links = *links](const fs::path& from, const fs::path& to) {
      // Two names can share a file within one disk only, so both paths must resolve to the same
      // key.
      const auto a = find(from), b = find(to);
      return links && a && b && a->key == b->key;
    };
  return probe;
}

class Capacity : public ::testing::Test {
 protected:
  Capacity() {
    paths.data_dir = data.path();
    paths.storage.root = (data.path() / "storage").string();
    // The cache folder has to be there before tests put files, folders or links into it.
    fs::create_directories(data.path() / "storage" / "downloads");
  }

  InstallationCapacity assess(const std::vector<Offer>& offers, std::optional<std::uint64_t> free,
                              std::optional<Offer> reused = std::nullopt) {
    // One disk covers the whole data folder, so installation and cache fall on the same volume.
    // This probe has no hard_link, and the 7 is the measuring time expected back.
    return assess_installation_capacity(paths, offers, reused, fake_probe({{data.path().string(), "disk-a", free}}), 7);
  }

  static Offer model(std::uint64_t bytes, std::string digest = std::string(64, 'a')) {
    Offer offer;
    offer.id = "basic-7";
    offer.kind = "model";
    offer.download_bytes = bytes;
    offer.sha256 = digest;
    // The single artifact repeats the offer's size and digest, so both describe the same bytes.
    // The default digest is a placeholder that no test content has to match.
    offer.artifacts = {Artifact{"model/w.gguf", bytes, digest, std::nullopt}};
    return offer;
  }

  fs::path cache_file(const Offer& offer, const std::string& digest) { return download_cache_file(paths, offer, digest); }

  TempDir data;
  DataPaths paths;
};

TEST_F(Capacity, NothingToInstallNeedsNothing) {
  // An empty plan gives real zeros, not missing values, and lists no volume at all.
  auto capacity = assess({}, 10 * GiB);
  EXPECT_EQ(capacity.status, "not_required");
  EXPECT_FALSE(capacity.reason);
  EXPECT_EQ(capacity.missing_download_bytes, 0u);
  EXPECT_EQ(capacity.required_peak_additional_bytes, 0u);
  EXPECT_TRUE(capacity.volumes.empty());
  EXPECT_EQ(capacity.measured_at, 7u);
  EXPECT_EQ(capacity.assessment_basis, "unpacked_package");
}

TEST_F(Capacity, AModelBudgetedTwiceWithItsReserve) {
  const Offer offer = model(4 * GiB);
  auto capacity = assess({offer}, 10 * GiB);
  EXPECT_EQ(capacity.status, "sufficient");
  EXPECT_EQ(capacity.installed_bytes, 4 * GiB);
  EXPECT_EQ(capacity.reserve_bytes, reserve_of_one);
  EXPECT_EQ(capacity.temporary_bytes, 4 * GiB);
  EXPECT_EQ(capacity.missing_download_bytes, 4 * GiB);
  ASSERT_EQ(capacity.volumes.size(), 1u);
  const auto& volume = capacity.volumes[0];
  EXPECT_EQ(volume.id, "volume-1");
  EXPECT_EQ(volume.roles, (std::vector<std::string>{"model_installation", "download_cache"}));
  // 4 GiB for the cached download and 4 GiB for the installed copy exist together at the peak,
  // with the reserve on top.
  EXPECT_EQ(volume.required_peak_additional_bytes, 8 * GiB + reserve_of_one);
  EXPECT_EQ(volume.available_bytes, 10 * GiB);
  EXPECT_EQ(volume.mount_path, data.path().string());
  ASSERT_EQ(volume.locations.size(), 2u);
  EXPECT_EQ(volume.locations[0].exists, false);  // not installed yet
  EXPECT_EQ(volume.locations[1].exists, true);
  EXPECT_EQ(volume.locations[1].path, display_path(downloads_dir(paths)));
  EXPECT_EQ(capacity.required_peak_additional_bytes, 8 * GiB + reserve_of_one);

  // 8 GiB covers both copies but not the reserve, so the plan falls short by 1,056,768 bytes.
  auto tight = assess({offer}, 8 * GiB);
  EXPECT_EQ(tight.status, "insufficient");
  EXPECT_EQ(tight.reason, "INSTALLATION_SPACE_REQUIRED");
  EXPECT_EQ(tight.volumes[0].reason, "INSTALLATION_SPACE_REQUIRED");
  // A peak equal to the free space fits.
  EXPECT_EQ(assess({offer}, 8 * GiB + reserve_of_one).status, "sufficient");
}

TEST_F(Capacity, CachedDownloads) {
  const Offer big = model(4 * GiB);
  // A sparse partial file: its length is all that is read.
  write_file(cache_file(big, big.sha256), "");
  // Gives the file a length of 1 GiB without writing that much.
  ASSERT_EQ(::truncate(cache_file(big, big.sha256).c_str(), static_cast<off_t>(GiB)), 0);
  auto partial = assess({big}, 10 * GiB);
  EXPECT_EQ(partial.resume_bytes, GiB);
  // 4 GiB expected less the 1 GiB held leaves 3 to fetch; with 4 installed the additional peak is
  // 7.
  EXPECT_EQ(partial.missing_download_bytes, 3 * GiB);
  // Started over, the download truncates the same file: the gigabyte held is never held twice.
  EXPECT_EQ(partial.volumes[0].required_peak_additional_bytes, 7 * GiB + reserve_of_one);

  // A complete file needs content that fits its digest, so here the offer is made from real bytes.
  const std::string content(100'000, 'z');
  const Offer small = model(content.size(), sha256_hex(content));
  write_file(cache_file(small, small.sha256), content);
  auto complete = assess({small}, 10 * GiB);
  EXPECT_EQ(complete.reusable_download_bytes, content.size());
  EXPECT_EQ(complete.missing_download_bytes, 0u);
  // The cached copy is already on the disk, so just the installed copy and the reserve are
  // additional.
  EXPECT_EQ(complete.volumes[0].required_peak_additional_bytes, content.size() + reserve_of_one);

  // Right length, wrong bytes: the file counts neither as complete nor as a partial download.
  write_file(cache_file(small, small.sha256), std::string(content.size(), 'y'));
  auto wrong = assess({small}, 10 * GiB);
  // The value is absent, not zero: no figure is given for what has to be fetched, and the peak is
  // absent too.
  EXPECT_FALSE(wrong.missing_download_bytes);
  EXPECT_EQ(wrong.status, "unknown");
  EXPECT_EQ(wrong.volumes[0].reason, "STORAGE_MEASUREMENT_UNAVAILABLE");
  EXPECT_FALSE(wrong.required_peak_additional_bytes);

  // One byte too many, a folder or a link in the cache file's place makes the result unknown
  // rather than an error. remove_all clears whichever kind the previous round left, and for the
  // link it leaves the target alone.
  for (auto odd : {"longer", "directory", "link"}) {
    fs::remove_all(cache_file(small, small.sha256));
    if (std::string(odd) == "longer") write_file(cache_file(small, small.sha256), content + "x");
    if (std::string(odd) == "directory") fs::create_directory(cache_file(small, small.sha256));
    if (std::string(odd) == "link") fs::create_symlink("/etc/hostname", cache_file(small, small.sha256));
    EXPECT_EQ(assess({small}, 10 * GiB).status, "unknown") << odd;
  }
}

TEST_F(Capacity, FileSetModelsHaveOneEntryPerDistinctDigest) {
  Offer offer = model(0);
  offer.distribution = "keldo-files";
  // "a" and "c" share a digest and so one cache file: the download is 10 + 20 = 30 bytes, not 40.
  // Five bytes of the second are held, leaving 25. The reserve still counts all three artifacts,
  // as each becomes a file of its own.
  offer.artifacts = {Artifact{"a", 10, std::string(64, '1'), std::nullopt},
                     Artifact{"b", 20, std::string(64, '2'), std::nullopt},
                     Artifact{"c", 10, std::string(64, '1'), std::nullopt}};
  write_file(cache_file(offer, std::string(64, '2')), "12345");
  auto capacity = assess({offer}, 10 * GiB);
  EXPECT_EQ(capacity.temporary_bytes, 30u);
  EXPECT_EQ(capacity.resume_bytes, 5u);
  EXPECT_EQ(capacity.missing_download_bytes, 25u);
  EXPECT_EQ(capacity.reserve_bytes, 1'048'576u + 3 * 8'192u);
}

// A model fetched file by file takes its place as a second name of each
// download: where that link can be made, the files count once.
TEST_F(Capacity, AFileSetCountsOnceWhereItsDownloadIsLinkedIntoPlace) {
  Offer offer = model(4 * GiB);
  offer.distribution = "hub-files";
  // The 5 GiB free in each case lies between the two peaks, so the ability to link decides whether
  // the plan fits. A probe without the function is treated like one whose link fails.
  const struct {
    const char* what;
    std::optional<bool> links;
    std::uint64_t peak;
    const char* basis;
  } cases[] = {
      {"linked", true, 4 * GiB + reserve_of_one, "linked_download"},
      {"no link on this file system", false, 8 * GiB + reserve_of_one, "copied_download"},
      {"a probe that cannot link", std::nullopt, 8 * GiB + reserve_of_one, "copied_download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto capacity = assess_installation_capacity(paths, {offer}, std::nullopt,
                                                 fake_probe({{data.path().string(), "disk-a", 5 * GiB}}, c.links), 0);
    EXPECT_EQ(capacity.required_peak_additional_bytes, c.peak);
    EXPECT_EQ(capacity.installed_bytes, 4 * GiB) << "the model's files are its own whatever their names";
    EXPECT_EQ(capacity.assessment_basis, c.basis);
    EXPECT_EQ(capacity.status, c.peak <= 5 * GiB ? "sufficient" : "insufficient");
  }
  // What a partial download holds is counted once, linked or not.
  write_file(cache_file(offer, offer.sha256), "");
  ASSERT_EQ(::truncate(cache_file(offer, offer.sha256).c_str(), static_cast<off_t>(GiB)), 0);
  // Linked, the 4 GiB count once and 1 GiB of them is held, which leaves 3 GiB and the reserve.
  EXPECT_EQ(assess_installation_capacity(paths, {offer}, std::nullopt, fake_probe({{data.path().string(), "disk-a", 5 * GiB}}, true), 0)
                .required_peak_additional_bytes,
            3 * GiB + reserve_of_one);
  // A package beside it is unpacked next to its archive: counted twice.
  Offer engine = model(GiB, std::string(64, 'e'));
  engine.id = "engine-1";
  engine.kind = "engine";
  auto both = assess_installation_capacity(paths, {engine, offer}, std::nullopt,
                                           fake_probe({{data.path().string(), "disk-a", 10 * GiB}}, true), 0);
  EXPECT_EQ(both.required_peak_additional_bytes, 2 * GiB + reserve_of_one + 3 * GiB + reserve_of_one);
  // One linked component is enough for this basis, even though the engine is not linked.
  EXPECT_EQ(both.assessment_basis, "linked_download");
}

TEST_F(Capacity, VolumesFollowTheirKeysAndUnknownOnesStandAlone) {
  Offer offer = model(GiB);
  const std::string elsewhere = (data.path() / "other").string();
  fs::create_directories(elsewhere);
  // Moves this one model to the other folder while the cache stays under the storage root, which
  // splits the two roles over two disks.
  paths.storage.locations[component_location_key(offer)] = elsewhere;
  // The model's disk sorts first though it is created second.
  auto capacity = assess_installation_capacity(
      paths, {offer}, std::nullopt,
      fake_probe({{data.path().string(), "disk-b", 10 * GiB}, {elsewhere, "disk-a", 10 * GiB}}), 0);
  ASSERT_EQ(capacity.volumes.size(), 2u);
  // Volumes are numbered by the order of their keys: "disk-a" holds the model and so comes before
  // "disk-b" with the cache.
  EXPECT_EQ(capacity.volumes[0].id, "volume-1");
  EXPECT_EQ(capacity.volumes[0].roles, (std::vector<std::string>{"model_installation"}));
  EXPECT_EQ(capacity.volumes[1].id, "volume-2");
  EXPECT_EQ(capacity.volumes[1].roles, (std::vector<std::string>{"download_cache"}));

  // Both locations are on one disk, but its key cannot be read. Nothing then shows that they share
  // a volume, so they are kept apart and not summed, and the free space is not reported although
  // the probe could give it.
  auto unreadable = assess_installation_capacity(
      paths, {offer}, std::nullopt, fake_probe({{data.path().string(), "disk-a", 10 * GiB, false}}), 0);
  ASSERT_EQ(unreadable.volumes.size(), 2u);
  EXPECT_EQ(unreadable.status, "unknown");
  for (const auto& volume : unreadable.volumes) {
    EXPECT_FALSE(volume.available_bytes);
    EXPECT_EQ(volume.status, "unknown");
  }
}

TEST_F(Capacity, AReusedEngineAddsARoleAndNothingElse) {
  Offer engine;
  engine.id = "llama-engine-1.2.0-linux-x86_64";
  engine.kind = "engine";
  const Offer offer = model(GiB);
  // Nothing is installed, yet the volume is listed because the reused engine lies on it; its
  // status says that no space is needed.
  auto alone = assess({}, 10 * GiB, engine);
  ASSERT_EQ(alone.volumes.size(), 1u);
  EXPECT_EQ(alone.volumes[0].roles, (std::vector<std::string>{"reused_engine"}));
  EXPECT_EQ(alone.volumes[0].status, "not_required");
  auto shared = assess({offer}, 10 * GiB, engine);
  auto without = assess({offer}, 10 * GiB);
  ASSERT_EQ(shared.volumes.size(), 1u);
  EXPECT_EQ(shared.volumes[0].roles.back(), "reused_engine");
  // The engine is already on disk, so the peak must equal that of the same plan without it.
  EXPECT_EQ(shared.volumes[0].required_peak_additional_bytes, without.volumes[0].required_peak_additional_bytes);
}

TEST_F(Capacity, ASecondRealVolume) {
  // Uses the real probe and needs a second file system; where this folder is missing the test is
  // skipped.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm_root;  // only for a unique name
  const fs::path elsewhere = fs::path("/dev/shm") / shm_root.path().filename();
  fs::create_directories(elsewhere / "downloads");
  Offer offer = model(1000);
  offer.distribution = "hub-files";
  // On the data directory's own file system, the download links into place.
  auto here = assess_installation_capacity(paths, {offer}, std::nullopt, platform::system_volume_probe(), 0);
  EXPECT_EQ(here.assessment_basis, "linked_download");
  EXPECT_EQ(here.required_peak_additional_bytes, 1000 + reserve_of_one);
  paths.storage.locations[component_location_key(offer)] = elsewhere.string();
  auto capacity = assess_installation_capacity(paths, {offer}, std::nullopt, platform::system_volume_probe(), 0);
  // Trying a link must leave no files behind. The folder has to be listed before the next line
  // deletes it.
  const bool probes_left = fs::directory_iterator(elsewhere / "downloads") != fs::directory_iterator();
  // Removed ahead of the checks below, because a failed ASSERT returns at once and would leave the
  // folder in shared memory.
  fs::remove_all(elsewhere);
  // Across file systems no link is made: the files are copied.
  EXPECT_EQ(capacity.assessment_basis, "copied_download");
  EXPECT_FALSE(probes_left);
  EXPECT_TRUE(fs::is_empty(downloads_dir(paths)));
  ASSERT_EQ(capacity.volumes.size(), 2u);
  for (const auto& volume : capacity.volumes) {
    // The amount depends on the machine, so the test asks just whether one was measured.
    EXPECT_TRUE(volume.available_bytes);
    EXPECT_EQ(volume.roles.size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin::server
