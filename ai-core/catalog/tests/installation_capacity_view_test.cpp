/*
 * Pins the exact JSON text written for an installation capacity record and for the volumes inside
 * it. Each test fills the records by hand, turns them into a JSON value and compares the compact
 * text, so member names, member order and the choice between null and zero are all fixed here.
 * Nothing is measured or planned: the numbers are carried through as given. A change to a default
 * value or to the order in which members are written shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include "ai-core/catalog/installation_capacity_view.hpp"

using namespace tavrin;

TEST(InstallationCapacityView, NoVolumes) {
  // Fields left alone show their defaults: the reason and the peak come out as null, the other
  // byte counts as 0, and the volume list as an empty array rather than a missing member.
  InstallationCapacity capacity;
  capacity.status = "not_required";
  capacity.measured_at = 1700000000;
  // Zero has to be set by hand because unset is a different answer: here the text says 0, while
  // the next test leaves the field alone and gets null.
  capacity.missing_download_bytes = 0;
  EXPECT_EQ(json::write_compact(installation_capacity_value(capacity)),
            R"({"status":"not_required","reason":null,"measured_at":1700000000,"missing_download_bytes":0,)"
            R"("reusable_download_bytes":0,"resume_bytes":0,"installed_bytes":0,"temporary_bytes":0,"reserve_bytes":0,)"
            R"("required_peak_additional_bytes":null,"assessment_basis":"unpacked_package",)"
            R"("reservation":false,"volumes":[]})");
}

TEST(InstallationCapacityView, VolumesAndLocationsInThePlannersOrder) {
  // The volume named volume-2 goes first, so a writer that sorted by id would fail the comparison.
  CapacityVolume measured;
  measured.id = "volume-2";
  measured.roles = {"model_installation", "download_cache"};
  measured.display_name = "Data";
  measured.label = "data";
  measured.mount_path = "/srv";
  measured.locations = {{"model_installation", "/srv/models/qwen", false, "/srv"},
                        {"download_cache", "/srv/downloads", true, "/srv"}};
  measured.available_bytes = 100;
  // The figures agree with each other: 200 installed, 90 temporary and 10 in reserve make 300,
  // against 100 available.
  measured.required_peak_additional_bytes = 300;
  measured.installed_bytes = 200;
  measured.temporary_bytes = 90;
  measured.reserve_bytes = 10;
  measured.status = "insufficient";
  measured.reason = "INSTALLATION_SPACE_REQUIRED";

  CapacityVolume unmeasured;
  unmeasured.id = "volume-1";
  unmeasured.roles = {"reused_engine"};
  // A location whose path, existence and mount path are unknown keeps all three members as null.
  // An unknown existence must not turn into false.
  unmeasured.locations = {{"reused_engine", std::nullopt, std::nullopt, std::nullopt}};
  unmeasured.status = "unknown";
  unmeasured.reason = "STORAGE_MEASUREMENT_UNAVAILABLE";

  // The peak is not set on the whole record, and its text stays null although one volume has 300:
  // the writer does not add up the volumes.
  InstallationCapacity capacity;
  capacity.status = "insufficient";
  capacity.reason = "INSTALLATION_SPACE_REQUIRED";
  capacity.measured_at = 5;
  capacity.reusable_download_bytes = 1;
  capacity.resume_bytes = 2;
  capacity.installed_bytes = 200;
  capacity.temporary_bytes = 90;
  capacity.reserve_bytes = 10;
  capacity.volumes = {measured, unmeasured};

  // The same text is expected for the volume alone and inside the whole record, which ties the two
  // functions to one form.
  const std::string measured_text =
      R"({"id":"volume-2","roles":["model_installation","download_cache"],"display_name":"Data","label":"data",)"
      R"("mount_path":"/srv","locations":[{"role":"model_installation","path":"/srv/models/qwen","exists":false,"mount_path":"/srv"},)"
      R"({"role":"download_cache","path":"/srv/downloads","exists":true,"mount_path":"/srv"}],"available_bytes":100,)"
      R"("required_peak_additional_bytes":300,"installed_bytes":200,"temporary_bytes":90,"reserve_bytes":10,)"
      R"("status":"insufficient","reason":"INSTALLATION_SPACE_REQUIRED"})";
  const std::string unmeasured_text =
      R"({"id":"volume-1","roles":["reused_engine"],"display_name":null,"label":null,"mount_path":null,)"
      R"("locations":[{"role":"reused_engine","path":null,"exists":null,"mount_path":null}],"available_bytes":null,)"
      R"("required_peak_additional_bytes":null,"installed_bytes":0,"temporary_bytes":0,"reserve_bytes":0,)"
      R"("status":"unknown","reason":"STORAGE_MEASUREMENT_UNAVAILABLE"})";
  EXPECT_EQ(json::write_compact(capacity_volume_value(measured)), measured_text);
  EXPECT_EQ(json::write_compact(capacity_volume_value(unmeasured)), unmeasured_text);
  EXPECT_EQ(json::write_compact(installation_capacity_value(capacity)),
            R"({"status":"insufficient","reason":"INSTALLATION_SPACE_REQUIRED","measured_at":5,"missing_download_bytes":null,)"
            R"("reusable_download_bytes":1,"resume_bytes":2,"installed_bytes":200,"temporary_bytes":90,"reserve_bytes":10,)"
            R"("required_peak_additional_bytes":null,"assessment_basis":"unpacked_package",)"
            R"("reservation":false,"volumes":[)" +
                measured_text + "," + unmeasured_text + "]}");
}
