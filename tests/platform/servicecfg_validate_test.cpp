// Validation of base-layer files against the rule table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc_error.h"
#include "platform/servicecfg_support.h"

namespace vela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char kPath[] = "/usr/vela/etc/velaservice.d/svc.cfg";

// A base file holding every member of the rules, each of its type.
constexpr const char kFullBase[] = R"({
  "service_name": "svc", "ip_sensitive": "yes", "mtu_sensitive": "no", "link_sensitive": "no",
  "hostname_sensitive": "no", "user_controllable": "yes", "support_one_click_enable": "no",
  "auto_start": "yes",
  "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
  "init_job_map": {"upstart": ["u"], "sysv": ["s"]},
  "required_velaservice": ["a"], "conflict_velaservice": ["b"], "firewall_section_map": ["f"],
  "status_hook": "h", "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
  "display_name": "Service", "skip_bootup_check": "no", "request_service": ["r"],
  "set_start_on_bootup": "yes", "set_stop_on_bootup": "no",
  "unknown_member": 42
})";

struct Rule {
    const char *szKey;
    const char *szParent;  // nullptr: top level
    json_type type;
    bool fOptional;
};

constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, true},
    {"ip_sensitive", nullptr, json_type_string, true},
    {"mtu_sensitive", nullptr, json_type_string, true},
    {"link_sensitive", nullptr, json_type_string, true},
    {"hostname_sensitive", nullptr, json_type_string, true},
    {"user_controllable", nullptr, json_type_string, true},
    {"support_one_click_enable", nullptr, json_type_string, true},
    {"auto_start", nullptr, json_type_string, false},
    {"volume", "required_resource", json_type_array, true},
    {"share", "required_resource", json_type_array, true},
    {"custom", "required_resource", json_type_array, true},
    {"init_job_map", nullptr, json_type_object, false},
    {"upstart", "init_job_map", json_type_array, false},
    {"sysv", "init_job_map", json_type_array, true},
    {"required_velaservice", nullptr, json_type_array, true},
    {"conflict_velaservice", nullptr, json_type_array, true},
    {"firewall_section_map", nullptr, json_type_array, true},
    {"status_hook", nullptr, json_type_string, true},
    {"start_hook", nullptr, json_type_string, true},
    {"stop_hook", nullptr, json_type_string, true},
    {"restart_hook", nullptr, json_type_string, true},
    {"reload_hook", nullptr, json_type_string, true},
    {"display_name", nullptr, json_type_string, true},
    {"skip_bootup_check", nullptr, json_type_string, true},
    {"request_service", nullptr, json_type_array, true},
    {"set_start_on_bootup", nullptr, json_type_string, true},
    {"set_stop_on_bootup", nullptr, json_type_string, true},
};

// kFullBase with the rule's member set to `value` (nullptr: removed).
std::string WithMember(const Rule &rule, json_object *pValue)
{
    Json root = ParseJson(kFullBase);
    json_object *pContainer = root.get();
    if (rule.szParent != nullptr) {
        json_object_object_get_ex(root.get(), rule.szParent, &pContainer);
    }
    json_object_object_del(pContainer, rule.szKey);
    if (pValue != nullptr) {
        json_object_object_add(pContainer, rule.szKey, pValue);
    }
    return json_object_to_json_string(root.get());
}

// A value of another type than the rule asks for.
json_object *WrongTypeFor(json_type type)
{
    return type == json_type_string ? json_object_new_boolean(1) : json_object_new_string("x");
}

json_object *EmptyOf(json_type type)
{
    return type == json_type_array ? json_object_new_array() : nullptr;
}

// Validates `text` as the base file; the lines logged are returned.
int Validate(ServiceSyslog &syslog, const std::string &text, std::vector<std::string> *pLogged = nullptr)
{
    EXPECT_TRUE(WriteFile(kPath, text));
    syslog.TakeTexts();
    int result = VELAServiceCfgValidate(kPath);
    std::vector<std::string> logged = syslog.TakeTexts();
    if (pLogged != nullptr) {
        *pLogged = logged;
    }
    return result;
}

TEST(ServiceCfgValidateTest, EveryRuleByTypeAndOptionalFlag)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        std::filesystem::create_directories("/usr/vela/etc/velaservice.d");
        EXPECT_EQ(Validate(syslog, kFullBase), 0);
        for (const Rule &rule : kRules) {
            SCOPED_TRACE(rule.szKey);
            std::vector<std::string> logged;
            const std::string failed = std::string(" [") + kPath + "] CheckFromat failed";

            // Missing, and null, which counts as missing.
            for (json_object *pValue : {static_cast<json_object *>(nullptr), json_object_new_null()}) {
                int result = Validate(syslog, WithMember(rule, pValue), &logged);
                if (rule.fOptional) {
                    EXPECT_EQ(result, 0);
                    EXPECT_THAT(logged, IsEmpty());
                } else {
                    EXPECT_EQ(result, -1);
                    EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
                    ASSERT_EQ(logged.size(), 2u);
                    EXPECT_THAT(logged[0], HasSubstr(std::string(" required key [") + rule.szKey + "] not exist"));
                    EXPECT_THAT(logged[1], HasSubstr(failed));
                }
            }

            EXPECT_EQ(Validate(syslog, WithMember(rule, WrongTypeFor(rule.type)), &logged), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
            ASSERT_EQ(logged.size(), 2u);
            EXPECT_THAT(logged[0], HasSubstr(std::string(" [") + rule.szKey + "] json type is not correct"));
            EXPECT_THAT(logged[1], HasSubstr(failed));

            if (json_object *pEmpty = EmptyOf(rule.type)) {
                EXPECT_EQ(Validate(syslog, WithMember(rule, pEmpty), &logged), -1);
                ASSERT_EQ(logged.size(), 2u);
                EXPECT_THAT(logged[0], HasSubstr(std::string(" [") + rule.szKey + "] json array is empty"));
            }
        }
    });
}

struct ShapeCase {
    const char *szName;
    const char *szText;
    int result;
    const char *szFirstMessage;  // nullptr: nothing logged
};

const ShapeCase kShapes[] = {
    {"minimal base passes", kMinimalBase, 0, nullptr},
    {"no required_resource passes", R"({"auto_start":"no","init_job_map":{"upstart":["u"]}})", 0, nullptr},
    {"required_resource as a string fails although its rows are optional",
     R"({"auto_start":"no","required_resource":"x","init_job_map":{"upstart":["u"]}})", -1,
     " [required_resource] is not a json type object"},
    {"null required_resource counts as missing",
     R"({"auto_start":"no","required_resource":null,"init_job_map":{"upstart":["u"]}})", 0, nullptr},
    {"init_job_map missing", R"({"auto_start":"no"})", -1, " required key [init_job_map] not exist"},
    {"init_job_map as an array", R"({"auto_start":"no","init_job_map":["u"]})", -1,
     " [init_job_map] json type is not correct"},
    {"upstart missing", R"({"auto_start":"no","init_job_map":{"sysv":["s"]}})", -1,
     " required key [upstart] not exist"},
    {"empty sysv fails though optional", R"({"auto_start":"no","init_job_map":{"upstart":["u"],"sysv":[]}})", -1,
     " [sysv] json array is empty"},
    {"auto_start as a JSON boolean", R"({"auto_start":true,"init_job_map":{"upstart":["u"]}})", -1,
     " [auto_start] json type is not correct"},
    {"service_name as a number", R"({"service_name":5,"auto_start":"no","init_job_map":{"upstart":["u"]}})", -1,
     " [service_name] json type is not correct"},
    {"display_name null passes", R"({"display_name":null,"auto_start":"no","init_job_map":{"upstart":["u"]}})", 0,
     nullptr},
    {"top level an array", R"([1, 2])", -1, " [/usr/vela/etc/velaservice.d/svc.cfg] is not a json type object"},
    {"not JSON", "auto_start=yes", -1, " [/usr/vela/etc/velaservice.d/svc.cfg] is not a json format file."},
    {"empty file", "", -1, " [/usr/vela/etc/velaservice.d/svc.cfg] is not a json format file."},
};

TEST(ServiceCfgValidateTest, ShapesOfTheFile)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        std::filesystem::create_directories("/usr/vela/etc/velaservice.d");
        for (const ShapeCase &c : kShapes) {
            SCOPED_TRACE(c.szName);
            std::vector<std::string> logged;
            EXPECT_EQ(Validate(syslog, c.szText, &logged), c.result);
            if (c.szFirstMessage == nullptr) {
                EXPECT_THAT(logged, IsEmpty());
                continue;
            }
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
            EXPECT_STREQ(VLIBCErrorGetFile(), "servicecfg_validate");
            ASSERT_FALSE(logged.empty());
            EXPECT_THAT(logged[0], HasSubstr(c.szFirstMessage));
            EXPECT_THAT(logged[0], ::testing::StartsWith("servicecfg_validate:"));
        }
    });
}

TEST(ServiceCfgValidateTest, UnreadablePathsAndBadArgument)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        EXPECT_EQ(VELAServiceCfgValidate("/usr/vela/etc/missing.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_FILE_NOT_EXIST);

        ASSERT_TRUE(WriteFile("/usr/vela/etc/file", "x"));
        EXPECT_EQ(VELAServiceCfgValidate("/usr/vela/etc/file/inner.cfg"), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_GENERIC_FAILURE);
        EXPECT_THAT(syslog.TakeTexts(), IsEmpty());

        EXPECT_EQ(VELAServiceCfgValidate(nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_THAT(syslog.TakeTexts(), ElementsAre(::testing::MatchesRegex("servicecfg_validate:[0-9]+ Bad Parameters\\.")));
    });
}

}  // namespace
}  // namespace vela::test
