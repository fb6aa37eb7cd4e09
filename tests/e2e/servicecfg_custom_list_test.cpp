// At the end of a failed update the reason "kvr-upgrade" is taken out of
// the "custom" list of every add-on package's service: here on the real
// layer files of the emulated appliance, through the service queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "core/vlibc_list.h"
#include "servicecfg/vela_servicecfg.h"

namespace vela::appliance {
namespace {

constexpr const char kBaseDir[] = "/usr/vela/etc/velaservice.d/";
constexpr const char kOverrideDir[] = "/usr/vela/etc/velaservice.override/";
constexpr const char kRunDir[] = "/run/velaservice/service/";
constexpr const char kReason[] = "kvr-upgrade";

struct JsonPut {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Equal JSON values of a file of the appliance and the expected text.
::testing::AssertionResult FileHoldsJson(const std::optional<std::string> &content, const std::string &expected)
{
    if (!content) {
        return ::testing::AssertionFailure() << "no such file";
    }
    Json actual(json_tokener_parse(content->c_str()));
    Json want(json_tokener_parse(expected.c_str()));
    if (actual && want && json_object_equal(actual.get(), want.get())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "holds " << *content << ", want " << expected;
}

std::string Base(const std::string &members)
{
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})" + (members.empty() ? "" : ", " + members) +
           "}";
}

// The updater's clean-up: every add-on package's "custom" list loses the
// reason and is written back. The exit status counts the lists changed,
// 100 and up for a failure.
int RemoveReasonFromPackages()
{
    STR_LIST *pServices = VLIBCListAlloc(0);
    STR_LIST *pCustom = VLIBCListAlloc(0);
    int changed = 0;
    if (VELAServiceEnum(&pServices) != 0) {
        changed = 100;
    }
    for (int i = 0; changed < 100 && i < pServices->count; ++i) {
        const char *szService = VLIBCListGet(pServices, i);
        if (!VELAServiceIsPackage(szService)) {
            continue;
        }
        VLIBCListReset(pCustom);
        if (VELAServiceCfgConfigInfoGet(szService, SERVICE_CFG_KEY_CUSTOM, &pCustom) != 0) {
            changed = 101;
            break;
        }
        int index = VLIBCListFind(pCustom, kReason);
        if (index < 0) {
            continue;
        }
        VLIBCListRemove(pCustom, index);
        if (VELAServiceCfgConfigInfoSet(szService, SERVICE_CFG_KEY_CUSTOM, pCustom) != 0) {
            changed = 102;
            break;
        }
        ++changed;
    }
    VLIBCListFree(pCustom);
    VLIBCListFree(pServices);
    return changed;
}

// The number of services whose merged "custom" list, read in the
// appliance, differs from the expected items.
int CountCustomMismatches(const std::map<std::string, std::vector<std::string>> &expected)
{
    int mismatches = 0;
    for (const auto &[service, items] : expected) {
        STR_LIST *pCustom = VLIBCListAlloc(0);
        std::vector<std::string> actual;
        if (VELAServiceCfgConfigInfoGet(service.c_str(), SERVICE_CFG_KEY_CUSTOM, &pCustom) == 0) {
            for (int i = 0; i < pCustom->count; ++i) {
                actual.push_back(VLIBCListGet(pCustom, i));
            }
        }
        VLIBCListFree(pCustom);
        if (actual != items) {
            fprintf(stderr, "%s: %zu items\n", service.c_str(), actual.size());
            ++mismatches;
        }
    }
    return mismatches;
}

class ServiceCustomListTest : public ApplianceTest {};

TEST_F(ServiceCustomListTest, RemovingTheUpgradeReasonFromPackagesWorksOnLayeredFiles)
{
    const std::map<std::string, std::string> base = {
        // Reason only in the base: the run layer takes the shortened list.
        {"pkg-base", Base(R"("is_package": "yes", "custom": ["kvr-upgrade", "keep"])")},
        // Reason in the run layer, which also holds other members.
        {"pkg-run", Base(R"("is_package": "yes", "custom": ["base-reason"])")},
        // The reason was the run layer's only item: the member goes, and the
        // base's list shows again.
        {"pkg-only", Base(R"("is_package": "yes", "custom": ["base-reason"])")},
        // A package by its override layer.
        {"pkg-override", Base(R"("is_package": "no")")},
        // Not a package: left alone.
        {"plain", Base(R"("is_package": "no", "custom": ["kvr-upgrade"])")},
        // Invalid: moved aside by the enumeration.
        {"broken", R"({"is_package": "yes", "custom": ["kvr-upgrade"]})"},
    };
    for (const auto &[service, text] : base) {
        sandbox_.AddFile(kBaseDir + service + ".cfg", text);
    }
    sandbox_.AddFile(std::string(kRunDir) + "pkg-run.cfg", R"({"custom": ["kvr-upgrade", "other"], "stop_hook": "x"})");
    sandbox_.AddFile(std::string(kRunDir) + "pkg-only.cfg", R"({"custom": ["kvr-upgrade"]})");
    sandbox_.AddFile(std::string(kOverrideDir) + "pkg-override.cfg", R"({"is_package": "yes"})");
    sandbox_.AddFile(std::string(kRunDir) + "pkg-override.cfg", R"({"custom": ["a", "kvr-upgrade", "b"]})");

    RunResult run = RunInAppliance(RemoveReasonFromPackages);
    EXPECT_EQ(run.exitStatus, 4) << run.err;

    EXPECT_TRUE(FileHoldsJson(sandbox_.ReadFile(std::string(kRunDir) + "pkg-base.cfg"), R"({"custom": ["keep"]})"));
    EXPECT_TRUE(FileHoldsJson(sandbox_.ReadFile(std::string(kRunDir) + "pkg-run.cfg"),
                              R"({"custom": ["other"], "stop_hook": "x"})"));
    EXPECT_TRUE(FileHoldsJson(sandbox_.ReadFile(std::string(kRunDir) + "pkg-only.cfg"), "{}"));
    EXPECT_TRUE(FileHoldsJson(sandbox_.ReadFile(std::string(kRunDir) + "pkg-override.cfg"), R"({"custom": ["a", "b"]})"));
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kRunDir) + "plain.cfg"));
    EXPECT_FALSE(sandbox_.ReadFile(std::string(kBaseDir) + "broken.cfg"));
    EXPECT_TRUE(sandbox_.ReadFile(std::string(kBaseDir) + "error/broken.cfg"));
    // Base and override files are never written.
    for (const auto &[service, text] : base) {
        if (service != "broken") {
            EXPECT_EQ(sandbox_.ReadFile(kBaseDir + service + ".cfg"), text) << service;
        }
    }
    EXPECT_EQ(sandbox_.ReadFile(std::string(kOverrideDir) + "pkg-override.cfg"), R"({"is_package": "yes"})");

    const std::map<std::string, std::vector<std::string>> merged = {
        {"pkg-base", {"keep"}},
        {"pkg-run", {"other"}},
        {"pkg-only", {"base-reason"}},
        {"pkg-override", {"a", "b"}},
        {"plain", {"kvr-upgrade"}},
    };
    run = RunInAppliance([&merged] { return CountCustomMismatches(merged); });
    EXPECT_EQ(run.exitStatus, 0) << run.err;

    // A second clean-up finds nothing left to remove.
    run = RunInAppliance(RemoveReasonFromPackages);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

}  // namespace
}  // namespace vela::appliance
