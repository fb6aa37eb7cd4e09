// Top-level string values of the merged view and the add-on package test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/vlibc_error.h"
#include "platform/servicecfg_support.h"

namespace vela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr SERVICE_CFG_TYPE kBase = SERVICE_CFG_TYPE_BASE;
constexpr SERVICE_CFG_TYPE kOverride = SERVICE_CFG_TYPE_OVERRIDE;

TEST(ServiceCfgStringValueGetTest, ValuesOfTheMergedView)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
            "display_name": "Base Name", "start_hook": "base", "count": 5, "gone": "base"})");
        WriteLayer(kOverride, "svc", R"({"start_hook": "/usr/bin/start", "gone": null})");

        char szValue[32];
        // A found string value returns 1 and is copied into the buffer.
        EXPECT_EQ(VELAServiceCfgStringValueGet("svc", "display_name", szValue, sizeof(szValue)), 1);
        EXPECT_STREQ(szValue, "Base Name");
        // The override's value wins over the base's.
        EXPECT_EQ(VELAServiceCfgStringValueGet("svc", "start_hook", szValue, sizeof(szValue)), 1);
        EXPECT_STREQ(szValue, "/usr/bin/start");
        // With 5 bytes at most 4 characters and the terminator fit, so "Base Name" becomes "Base".
        EXPECT_EQ(VELAServiceCfgStringValueGet("svc", "display_name", szValue, 5), 1);
        EXPECT_STREQ(szValue, "Base");

        // Missing, or null in the latest layer: 0, the buffer untouched.
        for (const char *szKey : {"missing", "gone"}) {
            strcpy(szValue, "untouched");
            // The override's null replaces the base string in the merged view, so "gone" counts as
            // missing.
            EXPECT_EQ(VELAServiceCfgStringValueGet("svc", szKey, szValue, sizeof(szValue)), 0) << szKey;
            EXPECT_STREQ(szValue, "untouched");
        }
        // A value that is a number or an object is an error, not a miss.
        for (const char *szKey : {"count", "init_job_map"}) {
            EXPECT_EQ(VELAServiceCfgStringValueGet("svc", szKey, szValue, sizeof(szValue)), -1) << szKey;
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
        }
        // Without a base file the merged view does not exist, so the call fails.
        EXPECT_EQ(VELAServiceCfgStringValueGet("none", "display_name", szValue, sizeof(szValue)), -1);

        const struct {
            const char *szServ;
            const char *szKey;
            char *szValue;
            int cbValue;
        } kRefused[] = {
            {nullptr, "k", szValue, 8}, {"svc", nullptr, szValue, 8}, {"svc", "k", nullptr, 8}, {"svc", "k", szValue, 0}};
        // Each null pointer and the zero size are refused.
        for (const auto &c : kRefused) {
            EXPECT_EQ(VELAServiceCfgStringValueGet(c.szServ, c.szKey, c.szValue, c.cbValue), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        }
    });
}

TEST(ServiceIsPackageTest, OnlyTheExactStringYes)
{
    const struct {
        const char *szIsPackage;  // JSON text of the member; nullptr: no member
        int result;
    } kCases[] = {
        {R"("yes")", 1}, {R"("Yes")", 0}, {R"("yes ")", 0}, {R"("yesno")", 0}, {R"("no")", 0},
        {"true", 0},     {"null", 0},     {nullptr, 0},
    };
    RunWithServiceLayers([&](ServiceSyslog &syslog) {
        for (const auto &c : kCases) {
            const char *szText = c.szIsPackage != nullptr ? c.szIsPackage : "(none)";
            std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]})";
            if (c.szIsPackage != nullptr) {
                base += std::string(R"(, "is_package": )") + c.szIsPackage;
            }
            // Each round rewrites the same base file with only is_package changed.
            WriteLayer(kBase, "pkg", base + "}");
            // Only the exact JSON string "yes" gives 1; a different case, a trailing space, a
            // longer string, a boolean, null or no member give 0.
            EXPECT_EQ(VELAServiceIsPackage("pkg"), c.result) << szText;
        }
        // The override layer decides over the base.
        WriteLayer(kOverride, "pkg", R"({"is_package": "yes"})");
        // The last base written has no is_package, so the 1 comes from the override layer alone.
        EXPECT_EQ(VELAServiceIsPackage("pkg"), 1);
        // No base file: no package.
        EXPECT_EQ(VELAServiceIsPackage("none"), 0);

        syslog.TakeTexts();
        // A null name gives 0, not -1, but still sets ERR_BAD_PARAMETERS and logs the failed
        // check.
        EXPECT_EQ(VELAServiceIsPackage(nullptr), 0);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(MatchesRegex("service_is_package:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != szService\\)=\\[0\\]\n")));
    });
}

}  // namespace
}  // namespace vela::test
