/*
 * Checks how JSON request bodies and URL queries turn into typed records, and which status a
 * refused one carries. A table pairs body texts with expected statuses; each row holds a pointer
 * to a status_of instance, so rows for different record types run through the same parameterized
 * test. Separate tests then look at what a status cannot show: the decoded values, the handling of
 * media type and size, and the split between the internal diagnostic and the text for the client.
 * The query tests loop over request targets in the same way, comparing decoded members or the
 * refusal.
 */
#include <gtest/gtest.h>

#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/tls/tls_state.hpp"

namespace {

using namespace tavrin;

// 0 when the body decodes, else the rejection's status.
template <class T>
int status_of(std::string_view body) {
  // The media type is fixed here, so table rows differ by body alone; header handling has its own
  // test below.
  auto decoded = decode_json_body<T>("application/json", body);
  if (decoded) return 0;
  // Both 400 and 422 refusals must carry this code. A non-fatal EXPECT is needed because
  // GoogleTest's ASSERT macros return without a value and do not compile in a function returning
  // int.
  EXPECT_EQ(decoded.error().api_error().code, "INVALID_REQUEST");
  return decoded.error().status();
}

// One row of the body table. decode is a plain function pointer, which hides the record type:
// &status_of<Login> and &status_of<Change> have the same type and fit the same field.
struct BodyCase {
  std::string name;
  int (*decode)(std::string_view);
  std::string body;
  // 0 stands for an accepted body, following status_of, and is not an HTTP status.
  int status;
};

// Empty on purpose: it only binds the parameter type for TEST_P and the instantiation below.
class ManagementBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ManagementBodies, DecodedOrRejectedWithStatus) {
  const auto& c = GetParam();
  // A row can also fail inside status_of, on a wrong error code, even when the two statuses agree.
  EXPECT_EQ(c.decode(c.body), c.status) << c.body;
}

using component_storage::Browse;
using component_storage::Change;
using component_storage::Create;
using component_storage::Preview;
using security::Login;
using security::NewClient;
using security::Password;

// A complete JSON object with no trailing comma, so rows can splice it in as a member value: the
// text before it ends in "profile": and the text after it starts with a comma or the closing
// brace.
const std::string profile_body =
    R"({"revision":1,"engine":"e","backend":"cpu","gpu_layers":0,"context":512,"threads":0,"batch":32})";

// Malformed JSON, surplus array elements and trailing bytes give 400; well-formed JSON of the
// wrong shape gives 422. The first fault met decides, so "{} garbage" is 422 for its missing
// members, not 400 for the text behind them. Array forms are stricter about length than objects:
// Change may omit move_existing as an object, yet three elements are refused and the fourth must
// be at least null. Password accepts four elements as well as five. A numeric access in the
// diagnostic's settings is 400 although the JSON is well formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagementBodies,
    ::testing::Values(
        BodyCase{"login", &status_of<Login>, R"({"username":"admin","password":"p"})", 0},
        BodyCase{"login_array", &status_of<Login>, R"(["admin","p"])", 0},
        BodyCase{"login_extra_member", &status_of<Login>, R"({"username":"a","password":"p","remember":true})", 422},
        BodyCase{"login_extra_member_first", &status_of<Login>, R"({"x":null,"username":"a","password":"p"})", 422},
        BodyCase{"login_username_twice", &status_of<Login>, R"({"username":"a","username":"b","password":"p"})", 422},
        BodyCase{"login_empty_array", &status_of<Login>, "[]", 422},
        BodyCase{"login_short_array", &status_of<Login>, R"(["a"])", 422},
        BodyCase{"login_long_array", &status_of<Login>, R"(["a","p","x"])", 400},
        BodyCase{"login_null", &status_of<Login>, "null", 422},
        BodyCase{"login_number", &status_of<Login>, "5", 422},
        BodyCase{"login_empty_body", &status_of<Login>, "", 400},
        BodyCase{"login_only_whitespace", &status_of<Login>, " \r\n\t", 400},
        BodyCase{"login_second_object", &status_of<Login>, R"({"username":"a","password":"p"}{})", 400},
        BodyCase{"login_empty_object_then_text", &status_of<Login>, "{} garbage", 422},
        BodyCase{"login_byte_order_mark", &status_of<Login>, "\xEF\xBB\xBF{\"username\":\"a\",\"password\":\"p\"}", 400},
        BodyCase{"login_trailing_whitespace", &status_of<Login>, "{\"username\":\"a\",\"password\":\"p\"} \t\r\n", 0},
        BodyCase{"login_trailing_form_feed", &status_of<Login>, "{\"username\":\"a\",\"password\":\"p\"}\f", 400},
        BodyCase{"login_password_number", &status_of<Login>, R"({"username":"a","password":1})", 422},
        BodyCase{"login_bad_escape", &status_of<Login>, R"({"username":"\q","password":"p"})", 400},
        BodyCase{"login_truncated", &status_of<Login>, R"({"username":"a","password")", 400},

        BodyCase{"change_without_move_existing", &status_of<Change>, R"({"root":"/r","revision":3,"plan_token":"t"})", 0},
        BodyCase{"change_move_existing_null", &status_of<Change>,
                 R"({"root":"/r","revision":3,"plan_token":"t","move_existing":null})", 0},
        BodyCase{"change_without_plan_token", &status_of<Change>, R"({"root":"/r","revision":3})", 422},
        BodyCase{"change_revision_negative", &status_of<Change>, R"({"root":"/r","revision":-1,"plan_token":"t"})", 422},
        BodyCase{"change_revision_fraction", &status_of<Change>, R"({"root":"/r","revision":1.5,"plan_token":"t"})", 422},
        BodyCase{"change_revision_exponent", &status_of<Change>, R"({"root":"/r","revision":1e2,"plan_token":"t"})", 422},
        BodyCase{"change_revision_text", &status_of<Change>, R"({"root":"/r","revision":"1","plan_token":"t"})", 422},
        BodyCase{"change_array_of_four", &status_of<Change>, R"(["/r",3,"t",true])", 0},
        BodyCase{"change_array_with_null", &status_of<Change>, R"(["/r",3,"t",null])", 0},
        BodyCase{"change_array_of_three", &status_of<Change>, R"(["/r",3,"t"])", 422},
        BodyCase{"change_move_existing_text", &status_of<Change>,
                 R"({"root":"/r","revision":3,"plan_token":"t","move_existing":"yes"})", 422},

        BodyCase{"password_minimal", &status_of<Password>, R"({"revision":1,"enabled":false})", 0},
        BodyCase{"password_revision_fraction", &status_of<Password>, R"({"revision":2.0,"enabled":true})", 422},
        BodyCase{"password_revision_negative", &status_of<Password>, R"({"revision":-2,"enabled":true})", 422},
        BodyCase{"password_array_of_two", &status_of<Password>, R"([1,true])", 422},
        BodyCase{"password_array_of_four", &status_of<Password>, R"([1,true,null,null])", 0},
        BodyCase{"password_array_keeping_keys", &status_of<Password>, R"([1,true,"a","12345678",["k"]])", 0},
        BodyCase{"password_keeping_a_number", &status_of<Password>, R"({"revision":1,"enabled":true,"keep_clients":[1]})",
                 422},

        BodyCase{"install_offer_only", &status_of<installations::Install>, R"({"offer":"o"})", 0},
        BodyCase{"install_full", &status_of<installations::Install>, R"({"offer":"o","engine":"e","plan_token":"t"})", 0},
        BodyCase{"install_unknown", &status_of<installations::Install>, R"({"offer":"o","force":true})", 422},
        BodyCase{"update_offer", &status_of<updates::Install>, R"({"offer":"o"})", 0},
        BodyCase{"update_with_engine", &status_of<updates::Install>, R"({"offer":"o","engine":"e"})", 422},

        BodyCase{"browse_empty_object", &status_of<Browse>, "{}", 0},
        BodyCase{"browse_path_null", &status_of<Browse>, R"({"path":null})", 0},
        BodyCase{"browse_empty_array", &status_of<Browse>, "[]", 422},
        BodyCase{"browse_array_of_one", &status_of<Browse>, "[null]", 0},
        BodyCase{"create_array_of_two", &status_of<Create>, R"(["/parent","child"])", 0},
        BodyCase{"create_array_of_one", &status_of<Create>, R"(["/parent"])", 422},
        BodyCase{"preview_empty_array", &status_of<Preview>, "[]", 422},
        BodyCase{"preview_root_null", &status_of<Preview>, R"({"root":null})", 422},

        BodyCase{"new_client_no_scopes", &status_of<NewClient>, R"({"name":"n","scopes":[]})", 0},
        BodyCase{"new_client_unknown_scopes", &status_of<NewClient>, R"({"name":"n","scopes":["everything","x"]})", 0},
        BodyCase{"new_client_scope_number", &status_of<NewClient>, R"({"name":"n","scopes":[1]})", 422},
        BodyCase{"new_client_without_scopes", &status_of<NewClient>, R"({"name":"n"})", 422},

        BodyCase{"calibration", &status_of<calibration::Request>, R"({"profile":)" + profile_body + R"(,"backend":"cuda"})", 0},
        BodyCase{"calibration_profile_unknown_member", &status_of<calibration::Request>,
                 R"({"profile":{"revision":1,"x":1},"backend":"cuda"})", 422},
        BodyCase{"calibration_without_backend", &status_of<calibration::Request>, R"({"profile":)" + profile_body + "}", 422},
        // Decoding judges no value: an invalid profile reaches the handler.
        BodyCase{"calibration_invalid_profile_decodes", &status_of<calibration::Request>,
                 R"({"profile":{"revision":1,"engine":"e","backend":"METAL","gpu_layers":5000,"context":1,"threads":0,"batch":1},"backend":""})",
                 0},

        BodyCase{"tls_change_disable", &status_of<TlsChange>, R"({"enabled":false})", 0},
        BodyCase{"tls_change_extra", &status_of<TlsChange>, R"({"enabled":false,"force":1})", 422},
        BodyCase{"tls_change_config_port_wide", &status_of<TlsChange>,
                 R"({"enabled":true,"config":{"mode":"external","domain":"d","https_port":65536}})", 422},
        BodyCase{"diagnostic_empty", &status_of<DiagnosticRequest>, "{}", 0},
        BodyCase{"diagnostic_access_number", &status_of<DiagnosticRequest>,
                 R"({"settings":[900,120,false,false,1,"n",1]})", 400},
        BodyCase{"plan_without_checked_at", &status_of<PlanRequest>,
                 R"({"diagnostic":{},"configuration_id":"c","profiles":["Public"]})", 422}),
    [](const auto& info) { return info.param.name; });

// Decoding neither trims nor judges values, so a handler sees exactly what was sent. The
// parameterized rows are registered under the Cases/ prefix, which keeps this plain TEST in a
// suite of its own despite the shared name.
TEST(ManagementBodies, ValuesHandedOverAsRead) {
  // Array elements fill the members by position: root, revision, plan_token, move_existing. The
  // spaces around /r and the empty token must come through unchanged.
  auto change = decode_json_body<component_storage::Change>("application/json", R"(["  /r ",3,"",false])");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->root, "  /r ");
  EXPECT_EQ(change->revision, 3u);
  EXPECT_EQ(change->plan_token, "");
  EXPECT_EQ(change->move_existing, false);
  // Three things vary at once against the first body: a charset parameter on the media type,
  // members out of declared order, and move_existing left out. None of them may cause a refusal.
  auto without = decode_json_body<component_storage::Change>("application/json; charset=utf-8",
                                                             R"({"plan_token":"t","revision":0,"root":""})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->move_existing);
  // Omitted credentials must stay absent rather than become empty strings, so that leaving one out
  // can be told from sending "".
  auto password = decode_json_body<security::Password>("application/json", R"({"enabled":true,"revision":9})");
  ASSERT_TRUE(password);
  EXPECT_FALSE(password->username);
  EXPECT_FALSE(password->password);
  // Both members are strings, so a swapped order would still decode; only comparing the values
  // shows that parent comes first.
  auto create = decode_json_body<component_storage::Create>("application/json", R"(["/p","n"])");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->parent, "/p");
  EXPECT_EQ(create->name, "n");
  // The table only proves that an offer alone is accepted; here the two omitted members are shown
  // to be absent.
  auto install = decode_json_body<installations::Install>("application/json", R"({"offer":"o"})");
  ASSERT_TRUE(install);
  EXPECT_FALSE(install->engine);
  EXPECT_FALSE(install->plan_token);
}

// The small bodies here are valid Login arrays, so a refusal of one of them can only come from the
// media type.
TEST(ManagementBodies, MediaTypeAndSize) {
  // A parameter without a value spoils the whole header, even though the type before it is the
  // accepted one.
  EXPECT_EQ(decode_json_body<security::Login>("application/json;charset", R"(["a","p"])").error().status(), 415);
  // A request with no media type gets the same 415 as one with an unusable type; JSON is not
  // assumed.
  EXPECT_EQ(decode_json_body<security::Login>(std::nullopt, R"(["a","p"])").error().status(), 415);
  // Types with the +json suffix are accepted besides application/json itself.
  EXPECT_TRUE(decode_json_body<security::Login>("application/merge-patch+json", R"(["a","p"])"));
  // One byte past the limit. The content is only spaces, which the table shows to be a 400 when
  // short, so getting 413 proves that the size outranks the parse result.
  const std::string oversized(body_limit_bytes + 1, ' ');
  auto too_large = decode_json_body<security::Login>("application/json", oversized);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().status(), 413);
  // Compares code and status together. This refusal has its own code, so it could not go through
  // status_of, which expects INVALID_REQUEST.
  EXPECT_EQ(too_large.error().api_error(), (ApiError{"BODY_TOO_LARGE", 413}));
}

// A refusal holds two texts: a diagnostic with the path of the fault, and an API error without it.
// The path must not reach the response body.
TEST(ManagementBodies, RejectionNamesThePathButStaysInside) {
  // The number 7 for zone is the fault, four levels deep. The other required members of the plan
  // are missing too, but reading stops at the 7 before their absence is noticed.
  auto rejected = decode_json_body<PlanRequest>(
      "application/json",
      R"({"diagnostic":{"tls":{"mode":"letsencrypt","domain":"d","dns":{"provider":"ovh","zone":7}}}})");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().status(), 422);
  // Only the path and its separator are matched, which leaves the wording after the colon free to
  // change.
  EXPECT_NE(rejected.error().diagnostic.find("diagnostic.tls.dns.zone: "), std::string::npos)
      << rejected.error().diagnostic;
  // The code is repeated as the message, so the client learns neither the member nor the reason.
  EXPECT_EQ(api_error_body(rejected.error().api_error()),
            R"({"error":{"code":"INVALID_REQUEST","message":"INVALID_REQUEST","type":"invalid_request_error"}})");
}

TEST(ManagementQueries, InferenceModels) {
  // One request target with its expected outcome. For refused targets the two optional members are
  // not compared and stay nullopt.
  struct Case {
    std::string name;
    std::string target;
    bool accepted;
    // nullopt means the key was absent, while an empty string means "model=" was sent; the
    // model_empty row depends on the difference.
    std::optional<std::string> model;
    std::optional<std::uint32_t> context_window;
  };
  // Percent escapes are decoded before the number is read, so %2B8192 becomes +8192 and yields
  // 8192. The upper bound is that of 32 bits: 4294967295 passes and 4294967296 does not. Empty
  // pairs between ampersands are skipped, whereas an unknown key, a key in other case or a
  // repeated key refuses the whole query. An empty value is fine for model but is no number for
  // context_window.
  for (const auto& c : {
           Case{"no_query", "/api/v1/inference/models", true, std::nullopt, std::nullopt},
           Case{"empty_query", "/api/v1/inference/models?", true, std::nullopt, std::nullopt},
           Case{"empty_pairs", "/api/v1/inference/models?&&", true, std::nullopt, std::nullopt},
           Case{"context_only", "/api/v1/inference/models?context_window=4096", true, std::nullopt, 4096},
           Case{"encoded_plus", "/api/v1/inference/models?context_window=%2B8192", true, std::nullopt, 8192},
           // A literal plus is a space in this encoding, and a space is no digit.
           Case{"literal_plus", "/api/v1/inference/models?context_window=+8192", false, std::nullopt, std::nullopt},
           Case{"widest", "/api/v1/inference/models?context_window=4294967295", true, std::nullopt, 4294967295u},
           Case{"beyond_32_bits", "/api/v1/inference/models?context_window=4294967296", false, std::nullopt, std::nullopt},
           Case{"minus_one", "/api/v1/inference/models?context_window=-1", false, std::nullopt, std::nullopt},
           Case{"empty_value", "/api/v1/inference/models?context_window=", false, std::nullopt, std::nullopt},
           Case{"no_equals", "/api/v1/inference/models?context_window", false, std::nullopt, std::nullopt},
           Case{"hex", "/api/v1/inference/models?context_window=0x10", false, std::nullopt, std::nullopt},
           Case{"both", "/api/v1/inference/models?model=qwen&context_window=512", true, "qwen", 512},
           Case{"plus_in_model", "/api/v1/inference/models?model=a+b%2Fc", true, "a b/c", std::nullopt},
           Case{"model_empty", "/api/v1/inference/models?model=", true, "", std::nullopt},
           Case{"model_twice", "/api/v1/inference/models?model=a&model=b", false, std::nullopt, std::nullopt},
           Case{"capital_key", "/api/v1/inference/models?Model=a", false, std::nullopt, std::nullopt},
           Case{"other_key", "/api/v1/inference/models?limit=5", false, std::nullopt, std::nullopt},
       }) {
    auto decoded = decode_query<InferenceModelsQuery>(c.target);
    // Must be fatal: after a mismatch the branches below would read a value or an error that is
    // not there. It also ends the loop, so later rows are not run.
    ASSERT_EQ(decoded.has_value(), c.accepted) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->model, c.model) << c.name;
      EXPECT_EQ(decoded->context_window, c.context_window) << c.name;
    } else {
      // Query refusals are 400 even for a wrong value or an unknown key, where a JSON body with
      // the same kind of fault gets 422.
      EXPECT_EQ(decoded.error().status(), 400) << c.name;
      EXPECT_EQ(decoded.error().api_error().code, "INVALID_REQUEST") << c.name;
    }
  }
}

// Covers the second query type with fewer rows, mainly where it differs: it knows engine but not
// model, the key the other query accepts.
TEST(ManagementQueries, Backends) {
  struct Case {
    std::string target;
    bool accepted;
    std::optional<std::string> engine;
  };
  // Repeating a key is refused even when both values are equal. The lone byte from %FF is not
  // valid UTF-8; it is replaced by U+FFFD, written here as its three bytes EF BF BD, and the query
  // is still accepted.
  for (const auto& c : {
           Case{"/api/v1/models/m/backends", true, std::nullopt},
           Case{"/api/v1/models/m/backends?engine=llama-b1", true, "llama-b1"},
           Case{"/api/v1/models/m/backends?engine=a&engine=a", false, std::nullopt},
           Case{"/api/v1/models/m/backends?model=a", false, std::nullopt},
           Case{"/api/v1/models/m/backends?engine=%FF", true, "\xEF\xBF\xBD"},
       }) {
    auto decoded = decode_query<BackendsQuery>(c.target);
    // Acceptance is all that is checked for refused rows here. The target doubles as the row's
    // name in a failure message.
    ASSERT_EQ(decoded.has_value(), c.accepted) << c.target;
    if (decoded) {
      EXPECT_EQ(decoded->engine, c.engine) << c.target;
    }
  }
}

}  // namespace
