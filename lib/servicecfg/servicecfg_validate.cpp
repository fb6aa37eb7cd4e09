/*
 * Checks a base-layer service file against a fixed table of rules. The file must be readable and
 * must parse as JSON. Each rule then names a member, either at the top level or inside a top-level
 * object, with the json-c type it must have and whether it may be missing. The rules are walked in
 * table order, the first failure stops the walk and logs its reason, and the public function turns
 * any rule failure into ERR_JSON_FORMAT.
 */
#include <cerrno>
#include <unistd.h>

#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_validate";

using vela::servicecfg::MemberOrNull;
using vela::servicecfg::UniqueJson;

// Values of the rule's optional field; CheckRule compares only with kOptional, so any other value
// acts as required.
constexpr int32_t kOptional = 1;
constexpr int32_t kRequired = 0;

// Walked in this order; the first failing row decides the message.
constexpr SERVICE_CFG_RULE kRules[] = {
    {"service_name", nullptr, json_type_string, kOptional},
    {"ip_sensitive", nullptr, json_type_string, kOptional},
    {"mtu_sensitive", nullptr, json_type_string, kOptional},
    {"link_sensitive", nullptr, json_type_string, kOptional},
    {"hostname_sensitive", nullptr, json_type_string, kOptional},
    {"user_controllable", nullptr, json_type_string, kOptional},
    {"support_one_click_enable", nullptr, json_type_string, kOptional},
    {"auto_start", nullptr, json_type_string, kRequired},
    {"volume", "required_resource", json_type_array, kOptional},
    {"share", "required_resource", json_type_array, kOptional},
    {"custom", "required_resource", json_type_array, kOptional},
    {"init_job_map", nullptr, json_type_object, kRequired},
    {"upstart", "init_job_map", json_type_array, kRequired},
    {"sysv", "init_job_map", json_type_array, kOptional},
    {"required_velaservice", nullptr, json_type_array, kOptional},
    {"conflict_velaservice", nullptr, json_type_array, kOptional},
    {"firewall_section_map", nullptr, json_type_array, kOptional},
    {"status_hook", nullptr, json_type_string, kOptional},
    {"start_hook", nullptr, json_type_string, kOptional},
    {"stop_hook", nullptr, json_type_string, kOptional},
    {"restart_hook", nullptr, json_type_string, kOptional},
    {"reload_hook", nullptr, json_type_string, kOptional},
    {"display_name", nullptr, json_type_string, kOptional},
    {"skip_bootup_check", nullptr, json_type_string, kOptional},
    {"request_service", nullptr, json_type_array, kOptional},
    {"set_start_on_bootup", nullptr, json_type_string, kOptional},
    {"set_stop_on_bootup", nullptr, json_type_string, kOptional},
    {nullptr, nullptr, 0, 0},
};
// The end row with a null szKey stops CheckFromat, so adding or removing a rule must change this
// count too.
static_assert(sizeof(kRules) / sizeof(kRules[0]) == 28, "27 rules and the end row");

// True when the row passes. szPath names the top level, which has no
// member name of its own, when the top-level value is not an object.
bool CheckRule(json_object *pRoot, const SERVICE_CFG_RULE &rule, const char *szPath)
{
    // A rule with a parent looks inside that top-level member. A missing or JSON-null parent fails
    // only required rules, though a missing init_job_map already fails on its own row before the
    // upstart row is reached.
    json_object *pContainer = rule.szParent == nullptr ? pRoot : MemberOrNull(pRoot, rule.szParent);
    if (pContainer == nullptr) {
        if (rule.optional == kOptional) {
            return true;
        }
        SERVICECFG_LOG("required object [%s] is not exist", rule.szParent);
        return false;
    }
    // A parent of the wrong type fails even an optional rule, so "required_resource": [] fails the
    // volume row; with no parent, a non-object top level is logged under szPath.
    if (!json_object_is_type(pContainer, json_type_object)) {
        SERVICECFG_LOG("[%s] is not a json type object", rule.szParent != nullptr ? rule.szParent : szPath);
        return false;
    }
    json_object *pMember = MemberOrNull(pContainer, rule.szKey);
    if (pMember == nullptr) {
        if (rule.optional == kOptional) {
            return true;
        }
        SERVICECFG_LOG("required key [%s] not exist", rule.szKey);
        return false;
    }
    if (!json_object_is_type(pMember, static_cast<json_type>(rule.type))) {
        SERVICECFG_LOG("[%s] json type is not correct", rule.szKey);
        return false;
    }
    // An array that is present must hold at least one item even for an optional rule; such a rule
    // passes without items only when the member is missing.
    if (rule.type == json_type_array && json_object_array_length(pMember) == 0) {
        SERVICECFG_LOG("[%s] json array is empty", rule.szKey);
        return false;
    }
    return true;
}

bool CheckFromat(json_object *pRoot, const char *szPath)
{
    for (const SERVICE_CFG_RULE *pRule = kRules; pRule->szKey != nullptr; ++pRule) {
        if (!CheckRule(pRoot, *pRule, szPath)) {
            return false;
        }
    }
    return true;
}
}  // namespace

int VELAServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        SERVICECFG_LOG("Bad Parameters.");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only ENOENT is reported as a missing file; any other access failure, such as no read
    // permission, becomes a generic failure.
    if (access(szPath, R_OK) != 0) {
        VLIBC_SET_ERROR(errno == ENOENT ? ERR_FILE_NOT_EXIST : ERR_GENERIC_FAILURE);
        return -1;
    }
    // A file that does not parse ends here, because json_object_from_file yields NULL for it.
    UniqueJson root(json_object_from_file(szPath));
    if (!root) {
        SERVICECFG_LOG("[%s] is not a json format file.", szPath);
        VLIBC_SET_ERROR(ERR_JSON_FORMAT);
        return -1;
    }
    if (!CheckFromat(root.get(), szPath)) {
        SERVICECFG_LOG("[%s] CheckFromat failed", szPath);
        VLIBC_SET_ERROR(ERR_JSON_FORMAT);
        return -1;
    }
    return 0;
}
