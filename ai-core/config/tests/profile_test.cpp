/*
 * Pins down the JSON forms of a model profile, the faults reported when reading one, the
 * validator's bounds, and the values derived from a profile. Two fixtures feed most tests:
 * minimal, a text without the optional members, and full_profile, a valid object with all members
 * set. Tests usually change one thing in a fixture, so a failure points at that change. Reading
 * and validating are separate steps: a profile with out-of-range values reads successfully and is
 * refused only by validate_profile.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ai-core/config/profile.hpp"
#include "ai-core/tests/record_cases.hpp"

namespace {

using namespace tavrin;
using json::FaultCategory;

// Leaves out gpu_settings and device, the two members that may be absent. It must start with the
// brace directly followed by the first member, because tests insert text at index 1.
constexpr std::string_view minimal =
    R"({"revision":3,"engine":"llama-b1","backend":"cuda","gpu_layers":20,"context":4096,"threads":0,"batch":512})";

// A valid profile, as the as_given rule confirms, so the rule rows can break one thing at a time.
// The layer counts 12, 0 and 33 differ, which makes a mix-up between their sources visible.
Profile full_profile() {
  Profile p;
  // Positional: the first pair is cuda and the second vulkan, as the written form below shows.
  p.gpu_settings = GpuSettings{{"custom", 12}, {"maximum", 0}};
  p.revision = 2;
  p.engine = "llama-b1";
  p.backend = "vulkan";
  p.device = "Vulkan0";
  p.gpu_layers = 33;
  p.context = 8192;
  p.threads = 8;
  p.batch = 512;
  return p;
}

// Compares whole texts, so a change in member order, indentation or the treatment of absent
// members fails here.
TEST(ProfileForms, WrittenFormsExactly) {
  // The pretty form indents by two spaces, follows the declared member order and ends without a
  // line break.
  EXPECT_EQ(json::to_pretty(full_profile()), R"({
  "gpu_settings": {
    "cuda": {
      "mode": "custom",
      "layers": 12
    },
    "vulkan": {
      "mode": "maximum",
      "layers": 0
    }
  },
  "revision": 2,
  "engine": "llama-b1",
  "backend": "vulkan",
  "device": "Vulkan0",
  "gpu_layers": 33,
  "context": 8192,
  "threads": 8,
  "batch": 512
})");
  // The two optional members are written differently when absent: one disappears from the output
  // and the other stays as a null.
  auto minimal_read = json::read_json<Profile>(minimal);
  ASSERT_TRUE(minimal_read) << minimal_read.error().diagnostic();
  // No gpu_settings key at all, and device as null.
  EXPECT_EQ(json::to_compact(*minimal_read),
            R"({"revision":3,"engine":"llama-b1","backend":"cuda","device":null,"gpu_layers":20,"context":4096,"threads":0,"batch":512})");
  // Nine members less the omitted gpu_settings; the null device still counts.
  EXPECT_EQ(json::to_value(*minimal_read).as_object().size(), 8u);
}

// Anything computed from the written text must not depend on whether the author of a profile left
// an optional member out or wrote null.
TEST(ProfileForms, AbsentAndNullGpuSettingsGiveTheSameFingerprintDocument) {
  std::string with_null(minimal);
  // Index 1 is just behind the opening brace, so the text becomes
  // {"gpu_settings":null,"device":null,"revision":3 and so on. The trailing comma joins it to the
  // first existing member.
  with_null.insert(1, R"("gpu_settings":null,"device":null,)");
  auto a = json::read_json<Profile>(minimal);
  auto b = json::read_json<Profile>(with_null);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::to_compact(*a), json::to_compact(*b));
  EXPECT_EQ(json::to_pretty(*a), json::to_pretty(*b));
}

TEST(ProfileForms, ArrayFormsAndRoundTrips) {
  // Array and object forms may be mixed at each level: here the profile is an array, cuda is an
  // array, and vulkan is an object with its keys in reverse order.
  auto array = json::read_json<Profile>(R"([[["custom",12],{"layers":0,"mode":"maximum"}],2,"llama-b1","vulkan","Vulkan0",33,8192,8,512])");
  ASSERT_TRUE(array) << array.error().diagnostic();
  EXPECT_EQ(*array, full_profile());
  // An array has no names, so both optional members need a null to hold their places; without them
  // the later values would shift.
  auto with_null_first = json::read_json<Profile>(R"([null,3,"llama-b1","cuda",null,20,4096,0,512])");
  ASSERT_TRUE(with_null_first) << with_null_first.error().diagnostic();
  EXPECT_EQ(*with_null_first, *json::read_json<Profile>(minimal));
  // Reading the written text must give an equal profile, and writing that again must give the same
  // bytes, both with gpu_settings and without.
  for (const Profile& p : {full_profile(), *with_null_first}) {
    const std::string pretty = json::to_pretty(p);
    auto back = json::read_json<Profile>(pretty);
    ASSERT_TRUE(back) << back.error().diagnostic();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(json::to_pretty(*back), pretty);
  }
}

using record_cases::ReadFault;

// Carries the parameter type only; the row type is shared with other record tests through
// record_cases.hpp.
class ProfileReadFaults : public ::testing::TestWithParam<ReadFault> {};

TEST_P(ProfileReadFaults, RefusedWithCategoryAndPath) {
  const auto& c = GetParam();
  auto read = json::read_json<Profile>(c.text);
  // Fatal, because the lines below read the error, which exists only when the read failed.
  ASSERT_FALSE(read) << c.text;
  EXPECT_EQ(read.error().category, c.category) << read.error().diagnostic();
  // A lone dot is the record itself. Deeper places are joined with dots and indexes, as in
  // gpu_settings.cuda.layers or gpu_settings[0].
  EXPECT_EQ(json::path_text(read.error().path), c.path) << read.error().diagnostic();
  // A substring match. An empty expected message is found in any text, so the syntax rows leave
  // the wording unchecked.
  EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().diagnostic();
}

// Puts a member in front of the others in minimal, so a bad value in it is met before anything
// else. With "context":1 the inserted member is the first occurrence, and minimal's own context
// becomes the duplicate. The argument is passed without a comma.
std::string minimal_with(std::string_view member) {
  std::string text(minimal);
  text.insert(1, std::string(member) + ",");
  return text;
}

// An unknown key appears in the path itself, while a missing or duplicate member is reported at
// the record that holds it. An empty profile array reports length 1, not 0, because the leading
// gpu_settings may be absent and the next element is the first one truly missed; an empty
// gpu_settings array reports 0. Too few elements are a data fault, but too many are a syntax
// fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileReadFaults,
    ::testing::Values(
        ReadFault{"empty_object", "{}", FaultCategory::data, ".", "missing field `revision`"},
        ReadFault{"empty_array", "[]", FaultCategory::data, ".",
                  "invalid length 1, expected struct Profile with 9 elements"},
        ReadFault{"short_array", R"([null,1,"e","cpu",null,0,512,0])", FaultCategory::data, ".", "invalid length 8"},
        ReadFault{"long_array", R"([null,1,"e","cpu",null,0,512,0,32,1])", FaultCategory::syntax, ".", ""},
        ReadFault{"only_cuda", minimal_with(R"("gpu_settings":{"cuda":{"mode":"custom","layers":1}})"),
                  FaultCategory::data, "gpu_settings", "missing field `vulkan`"},
        ReadFault{"layers_key_unknown", minimal_with(R"("gpu_settings":{"cuda":{"Mode":"custom","layers":1}})"),
                  FaultCategory::data, "gpu_settings.cuda.Mode", "expected one of `mode`, `layers`"},
        ReadFault{"settings_key_unknown", minimal_with(R"("gpu_settings":{"metal":{}})"), FaultCategory::data,
                  "gpu_settings.metal", "expected one of `cuda`, `vulkan`"},
        ReadFault{"layers_array_short", minimal_with(R"("gpu_settings":[["custom"],["custom",1]])"),
                  FaultCategory::data, "gpu_settings[0]",
                  "invalid length 1, expected struct GpuLayers with 2 elements"},
        ReadFault{"gpu_settings_empty_array", minimal_with(R"("gpu_settings":[])"), FaultCategory::data, "gpu_settings",
                  "invalid length 0, expected struct GpuSettings with 2 elements"},
        ReadFault{"gpu_settings_broken_null", minimal_with(R"("gpu_settings":nul)"), FaultCategory::syntax,
                  "gpu_settings", ""},
        ReadFault{"layers_negative",
                  minimal_with(R"("gpu_settings":{"cuda":{"mode":"custom","layers":-1},"vulkan":["custom",1]})"),
                  FaultCategory::data, "gpu_settings.cuda.layers", "unsigned"},
        ReadFault{"context_beyond_32_bits", minimal_with(R"("context":4294967296)"), FaultCategory::data, "context",
                  "out of range"},
        ReadFault{"duplicate_key", minimal_with(R"("context":1)"), FaultCategory::data, ".",
                  "duplicate field `context`"},
        ReadFault{"unknown_key", minimal_with(R"("ctx":1)"), FaultCategory::data, "ctx", "unknown field `ctx`"},
        ReadFault{"backend_null", R"({"revision":1,"engine":"e","backend":null})", FaultCategory::data, "backend",
                  "invalid type: null"},
        ReadFault{"device_number", minimal_with(R"("device":5)"), FaultCategory::data, "device", "invalid type"},
        ReadFault{"revision_fraction", R"({"revision":1.5})", FaultCategory::data, "revision", "floating"},
        ReadFault{"not_a_record", "\"cuda\"", FaultCategory::data, ".", "struct Profile with 9 elements"}),
    [](const auto& info) { return info.param.name; });

// Reading enforces the integer width of a member and nothing narrower.
TEST(ProfileForms, IntegerWidths) {
  // 4294967296 is 2 to the power of 32, one more than gpu_layers can hold. The members after it
  // are missing, but the fault is raised at this value first.
  auto too_wide = json::read_json<Profile>(R"({"revision":1,"engine":"e","backend":"cpu","gpu_layers":4294967296})");
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(json::path_text(too_wide.error().path), "gpu_layers");
  EXPECT_EQ(too_wide.error().category, FaultCategory::data);
  // Both values are the largest for their width: 64 bits for revision, 32 bits for gpu_layers. The
  // zeros for context and batch would fail validation, yet they read without a fault.
  auto widest = json::read_json<Profile>(
      R"({"revision":18446744073709551615,"engine":"e","backend":"cpu","gpu_layers":4294967295,"context":0,"threads":0,"batch":0})");
  ASSERT_TRUE(widest) << widest.error().diagnostic();
  EXPECT_EQ(widest->revision, 18446744073709551615ull);
  EXPECT_EQ(widest->gpu_layers, 4294967295u);
}

// A map of profiles differs from a single record in its handling of repeated keys: a record
// refuses a duplicate field, the map accepts it and the last entry wins.
TEST(ProfileForms, ProfilesFileIsSortedAndKeepsTheLaterDuplicate) {
  // Holds zeta twice, first with the minimal profile and last with the full one, and places alpha
  // between them, so order and overwriting can both be observed.
  const std::string text = std::string(R"({"zeta":)") + std::string(minimal) + R"(,"alpha":)" +
                           json::to_compact(full_profile()) + R"(,"zeta":)" + json::to_compact(full_profile()) + "}";
  auto profiles = json::read_json<Profiles>(text);
  ASSERT_TRUE(profiles) << profiles.error().diagnostic();
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->begin()->first, "alpha");
  // Equal to the full profile, so the second zeta replaced the first instead of being dropped.
  EXPECT_EQ(profiles->at("zeta"), full_profile());
  const std::string pretty = json::to_pretty(*profiles);
  EXPECT_LT(pretty.find("\"alpha\""), pretty.find("\"zeta\""));
  EXPECT_EQ(json::to_pretty(Profiles{}), "{}");
  // Byte order: a non-ASCII id sorts after every ASCII one.
  Profiles mixed{{"\u00e9t\u00e9", full_profile()}, {"z", full_profile()}, {"Z", full_profile()}};
  // In UTF-8 the accented letter starts with byte 0xC3, above z at 0x7A, and Z at 0x5A comes
  // before both. Sorting by locale or ignoring case would give another order.
  const std::string mixed_text = json::to_compact(mixed);
  EXPECT_LT(mixed_text.find("\"Z\""), mixed_text.find("\"z\""));
  EXPECT_LT(mixed_text.find("\"z\""), mixed_text.find("\"\u00e9t\u00e9\""));
  // The array form is for records only; a map must be an object, and null does not stand for an
  // empty one.
  EXPECT_FALSE(json::read_json<Profiles>("[]"));
  EXPECT_FALSE(json::read_json<Profiles>("null"));
  // A broken profile makes the whole file unreadable; it is not validated.
  EXPECT_FALSE(json::read_json<Profiles>(R"({"m":{}})"));
  // The backend name, layer count, context, threads and batch all break validator rules, which
  // shows that loading the file does not apply them.
  EXPECT_TRUE(json::read_json<Profiles>(R"({"m":{"revision":1,"engine":"","backend":"GPU","gpu_layers":5000,"context":1,"threads":9999,"batch":1}})"));
}

// One validator row: change edits a fresh copy of full_profile, and valid is the verdict expected
// afterwards.
struct Rule {
  std::string name;
  std::function<void(Profile&)> change;
  bool valid;
};

class ProfileRules : public ::testing::TestWithParam<Rule> {};

TEST_P(ProfileRules, ValidatorAtItsBounds) {
  // Built anew for each row, so an edit cannot leak into the next one.
  Profile profile = full_profile();
  GetParam().change(profile);
  const auto verdict = validate_profile(profile);
  if (GetParam().valid) {
    EXPECT_TRUE(verdict);
  } else {
    ASSERT_FALSE(verdict);
    // The same code and message come back whichever rule was broken; only the row's name tells
    // which one it was.
    EXPECT_EQ(verdict.error().code, "INVALID_PROFILE");
    EXPECT_EQ(verdict.error().message, "INVALID_PROFILE");
  }
}

// Most rows come in pairs, the last accepted value and the first refused one: context 512 to
// 262144, threads up to 512, batch 32 to 8192, device up to 128 bytes. The limits for layers
// differ by one: 999 inside gpu_settings, 1000 for gpu_layers. A device may hold a dash but not
// begin with one, and line breaks are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRules,
    ::testing::Values(
        Rule{"as_given", [](Profile&) {}, true},
        Rule{"no_gpu_settings", [](Profile& p) { p.gpu_settings.reset(); }, true},
        Rule{"mode_capital", [](Profile& p) { p.gpu_settings->cuda.mode = "Maximum"; }, false},
        Rule{"mode_other", [](Profile& p) { p.gpu_settings->vulkan.mode = "auto"; }, false},
        Rule{"layers_999", [](Profile& p) { p.gpu_settings->cuda.layers = 999; }, true},
        Rule{"layers_1000", [](Profile& p) { p.gpu_settings->cuda.layers = 1000; }, false},
        Rule{"vulkan_bad_on_cuda_backend",
             [](Profile& p) {
               // With cuda selected the vulkan entry is not the one in use, but it is validated
               // all the same.
               p.backend = "cuda";
               p.gpu_settings->vulkan.layers = 1000;
             },
             false},
        Rule{"vulkan_bad_on_cpu_backend",
             [](Profile& p) {
               // Even a profile that runs on the CPU needs valid entries for both GPU backends if
               // gpu_settings is present.
               p.backend = "cpu";
               p.gpu_settings->vulkan.mode = "";
             },
             false},
        Rule{"backend_auto", [](Profile& p) { p.backend = "auto"; }, true},
        Rule{"backend_cpu", [](Profile& p) { p.backend = "cpu"; }, true},
        Rule{"backend_cuda", [](Profile& p) { p.backend = "cuda"; }, true},
        Rule{"backend_upper", [](Profile& p) { p.backend = "CUDA"; }, false},
        Rule{"backend_metal", [](Profile& p) { p.backend = "metal"; }, false},
        Rule{"context_511", [](Profile& p) { p.context = 511; }, false},
        Rule{"context_512", [](Profile& p) { p.context = 512; }, true},
        Rule{"context_262144", [](Profile& p) { p.context = 262'144; }, true},
        Rule{"context_262145", [](Profile& p) { p.context = 262'145; }, false},
        Rule{"threads_0", [](Profile& p) { p.threads = 0; }, true},
        Rule{"threads_512", [](Profile& p) { p.threads = 512; }, true},
        Rule{"threads_513", [](Profile& p) { p.threads = 513; }, false},
        Rule{"gpu_layers_1000", [](Profile& p) { p.gpu_layers = 1000; }, true},
        Rule{"gpu_layers_1001", [](Profile& p) { p.gpu_layers = 1001; }, false},
        Rule{"batch_31", [](Profile& p) { p.batch = 31; }, false},
        Rule{"batch_32", [](Profile& p) { p.batch = 32; }, true},
        Rule{"batch_8192", [](Profile& p) { p.batch = 8192; }, true},
        Rule{"batch_8193", [](Profile& p) { p.batch = 8193; }, false},
        Rule{"device_absent", [](Profile& p) { p.device.reset(); }, true},
        Rule{"device_empty", [](Profile& p) { p.device = ""; }, true},
        Rule{"device_128", [](Profile& p) { p.device = std::string(128, 'd'); }, true},
        Rule{"device_129", [](Profile& p) { p.device = std::string(129, 'd'); }, false},
        Rule{"device_leading_dash", [](Profile& p) { p.device = "-ngl"; }, false},
        Rule{"device_inner_dash", [](Profile& p) { p.device = "CUDA-0"; }, true},
        Rule{"device_line_feed", [](Profile& p) { p.device = "CUDA0\n--x"; }, false},
        Rule{"device_carriage_return", [](Profile& p) { p.device = "CUDA0\r"; }, false},
        Rule{"revision_and_engine_unchecked",
             [](Profile& p) {
               // The validator leaves these two members alone, so a zero revision and an empty
               // engine name pass.
               p.revision = 0;
               p.engine = "";
             },
             true}),
    [](const auto& info) { return info.param.name; });

// The index is the member's place in declared order, from 0 to 8. Matching is case-sensitive, so
// Batch is unknown although batch is the last member.
TEST(ProfileRules, FieldIndex) {
  EXPECT_EQ(profile_field_index("gpu_settings"), 0u);
  EXPECT_EQ(profile_field_index("batch"), 8u);
  auto unknown = profile_field_index("Batch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown field `Batch`, expected one of `gpu_settings`, `revision`, `engine`, `backend`, `device`, "
            "`gpu_layers`, `context`, `threads`, `batch`");
}

// The model's context window is the second argument. It is used as it is up to 8192 and capped
// there, so 4096 stays and 131072 becomes 8192.
TEST(ProfileRules, DefaultProfileOfAModelWithoutOne) {
  const Profile small = default_profile("eng", 4096);
  EXPECT_EQ(json::to_compact(small),
            R"({"revision":1,"engine":"eng","backend":"auto","device":null,"gpu_layers":0,"context":4096,"threads":0,"batch":512})");
  EXPECT_TRUE(validate_profile(small));
  EXPECT_EQ(default_profile("eng", 131072).context, 8192u);
  EXPECT_EQ(default_profile("eng", 8192).context, 8192u);
  // 2 to the power of 40 does not fit in 32 bits, and its low 32 bits are zero. The cap therefore
  // has to be applied before narrowing, or the context would come out as 0.
  EXPECT_EQ(default_profile("eng", 1ull << 40).context, 8192u);
  // A model whose window is below the smallest context yields an invalid profile.
  EXPECT_FALSE(validate_profile(default_profile("eng", 256)));
}

// Follows how the layer argument is chosen from the profile's backend, its gpu_settings and the
// engine's backend.
TEST(ProfileRules, GpuLayersArgument) {
  struct Case {
    std::string name;
    std::string backend;
    std::optional<GpuSettings> gpu;
    std::string engine_backend;
    std::string expected;
  };
  // The 7 beside maximum is there to be ignored: that mode must yield 999 whatever its layer count
  // says.
  const GpuSettings gpu{{"custom", 12}, {"maximum", 7}};
  // The mirror image, with the modes swapped, so each backend is tried in both modes.
  const GpuSettings custom{{"maximum", 3}, {"custom", 21}};
  // The rows give an order of precedence. A cpu on either side yields 0, even against auto. Next,
  // auto is passed on as the word auto, with gpu_settings ignored. Otherwise the entry in
  // gpu_settings decides: cuda has its own, and other names such as rocm take the vulkan one,
  // giving 21 here. Only without gpu_settings does the plain gpu_layers count.
  for (const auto& c : {
           Case{"profile_cpu", "cpu", gpu, "cuda", "0"},
           Case{"engine_cpu", "cuda", gpu, "cpu", "0"},
           Case{"engine_cpu_beats_auto", "auto", std::nullopt, "cpu", "0"},
           Case{"auto", "auto", gpu, "cuda", "auto"},
           Case{"cuda_custom", "cuda", gpu, "cuda", "12"},
           Case{"cuda_maximum", "cuda", custom, "cuda", "999"},
           Case{"vulkan_maximum", "vulkan", gpu, "vulkan", "999"},
           Case{"vulkan_custom", "vulkan", custom, "vulkan", "21"},
           Case{"other_backend_takes_vulkan", "rocm", custom, "rocm", "21"},
           Case{"without_gpu_settings", "cuda", std::nullopt, "cuda", "33"},
       }) {
    // Keeps gpu_layers at 33, the value the last row expects when gpu_settings is absent.
    Profile p = full_profile();
    p.backend = c.backend;
    p.gpu_settings = c.gpu;
    EXPECT_EQ(gpu_layers_argument(p, c.engine_backend), c.expected) << c.name;
  }
}

}  // namespace
