// Layer paths, loading one layer, the merged view and the merge itself.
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
using ::testing::MatchesRegex;

constexpr SERVICE_CFG_TYPE kBase = SERVICE_CFG_TYPE_BASE;
constexpr SERVICE_CFG_TYPE kOverride = SERVICE_CFG_TYPE_OVERRIDE;
constexpr SERVICE_CFG_TYPE kRun = SERVICE_CFG_TYPE_RUN;

// Each path is the layer's directory plus the service name and ".cfg"; building a path touches no
// file, so no sandbox is needed.
TEST(ServiceCfgConfigPathGetTest, PathOfEachLayer)
{
    const struct {
        SERVICE_CFG_TYPE type;
        const char *szPath;
    } kCases[] = {
        {kBase, "/usr/vela/etc/velaservice.d/smb.cfg"},
        {kOverride, "/usr/vela/etc/velaservice.override/smb.cfg"},
        {kRun, "/run/velaservice/service/smb.cfg"},
    };
    for (const auto &c : kCases) {
        // The buffer has room for the longest path checked here.
        char szPath[4095];
        EXPECT_EQ(VELAServiceCfgConfigPathGet(c.type, "smb", szPath, sizeof(szPath)), 0);
        EXPECT_STREQ(szPath, c.szPath);
    }
}

TEST(ServiceCfgConfigPathGetTest, RefusesBadArgumentsAndPathsThatDoNotFit)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        char szPath[64];
        // %s is replaced by each case's check text; each refused argument logs the check that
        // failed.
        const char *const kInvalid = "servicecfg_config_path_get:[0-9]+ Invaild Argument \\(%s\\)=\\[0\\]\n";
        const struct {
            const char *szServ;
            char *szPath;
            int cbPath;
            const char *szCheck;
        } kCases[] = {
            {nullptr, szPath, sizeof(szPath), "\\(\\(void \\*\\)0\\) != szServ"},
            {"smb", nullptr, sizeof(szPath), "\\(\\(void \\*\\)0\\) != szPath"},
            {"smb", szPath, 0, "0 < cbPath"},
        };
        for (const auto &c : kCases) {
            EXPECT_EQ(VELAServiceCfgConfigPathGet(kBase, c.szServ, c.szPath, c.cbPath), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
            char szExpected[256];
            snprintf(szExpected, sizeof(szExpected), kInvalid, c.szCheck);
            EXPECT_THAT(syslog.TakeTexts(), ElementsAre(MatchesRegex(szExpected)));
        }
        // -1 and 3 lie just outside the three layer types 0 to 2.
        for (int type : {-1, 3}) {
            EXPECT_EQ(VELAServiceCfgConfigPathGet(static_cast<SERVICE_CFG_TYPE>(type), "smb", szPath, sizeof(szPath)),
                      -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        }
        // A cut path would name another service's file.
        EXPECT_EQ(VELAServiceCfgConfigPathGet(kRun, "a-name-that-makes-the-path-longer-than-64", szPath, sizeof(szPath)),
                  -1);
        // The path is 25 characters of directory, a 41-character name and ".cfg", 70 in all plus
        // the terminator, so it does not fit 64 bytes. It is refused without a log line rather
        // than cut short.
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BUFFER_TOO_SMALL);
        EXPECT_THAT(syslog.TakeTexts(), IsEmpty());
    });
}

TEST(ServiceCfgRootObjectGetTest, MergesTheLayersMemberByMember)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        // The base holds every member; the override and run layers each replace some of them.
        WriteLayer(kBase, "svc", R"({"auto_start": "yes", "display_name": "base", "start_hook": "base",
            "stop_hook": "base", "required_resource": {"volume": ["v1"], "share": ["s1"]},
            "init_job_map": {"upstart": ["u"], "sysv": ["s"]}})");
        WriteLayer(kOverride, "svc", R"({"start_hook": "override", "stop_hook": "override",
            "required_resource": {"volume": ["v2"]}, "extra": [1, 2]})");
        WriteLayer(kRun, "svc", R"({"stop_hook": "run", "init_job_map": {"upstart": ["u2"]}, "custom": ["c"]})");

        // Layers merge in the order base, override, run, and a later member replaces an earlier
        // one of the same name. For example, stop_hook goes from base to override to run, and
        // start_hook stops at override.
        Json merged(VELAServiceCfgRootObjectGet("svc"));
        // Nested objects are replaced whole: no "share", no "sysv".
        EXPECT_TRUE(JsonEqual(merged.get(), R"({"auto_start": "yes", "display_name": "base", "start_hook": "override",
            "stop_hook": "run", "required_resource": {"volume": ["v2"]}, "extra": [1, 2],
            "init_job_map": {"upstart": ["u2"]}, "custom": ["c"]})"));

        // Each layer alone is its own file.
        Json run(VELAServiceCfgRootObjectGetByType("svc", kRun));
        // GetByType returns one layer's file as it is, with no merge.
        EXPECT_TRUE(JsonEqual(run.get(), R"({"stop_hook": "run", "init_job_map": {"upstart": ["u2"]}, "custom": ["c"]})"));
    });
}

// One kind of content in a later layer, and whether that layer's file survives the merged read.
struct LaterLayerCase {
    const char *szName;
    // Null means the layer file is not written at all.
    const char *szContent;  // nullptr: no file
    bool fKept;
};

// Content that is not JSON, or is empty, is kept and skipped. JSON that parses to a non-object is
// deleted and logged.
const LaterLayerCase kLaterLayers[] = {
    {"missing", nullptr, false},
    {"not JSON: kept and ignored", "start_hook=x", true},
    {"empty: kept and ignored", "", true},
    {"an array: deleted", R"(["start_hook"])", false},
    {"a string: deleted", R"("start_hook")", false},
    {"a number: deleted", "17\n", false},
};

TEST(ServiceCfgRootObjectGetTest, LaterLayerMissingUnparsableOrNotAnObject)
{
    // Each case is tried in both later layers while the other one holds valid content, showing
    // that only the broken layer is skipped.
    for (SERVICE_CFG_TYPE broken : {kOverride, kRun}) {
        for (const LaterLayerCase &c : kLaterLayers) {
            SCOPED_TRACE(std::string(c.szName) + " in layer " + std::to_string(broken));
            // A fresh sandbox per case keeps files and log lines from leaking between cases.
            RunWithServiceLayers([&](ServiceSyslog &syslog) {
                WriteLayer(kBase, "svc", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "start_hook": "b"})");
                const SERVICE_CFG_TYPE other = broken == kOverride ? kRun : kOverride;
                WriteLayer(other, "svc", R"({"stop_hook": "other"})");
                if (c.szContent != nullptr) {
                    WriteLayer(broken, "svc", c.szContent);
                }
                // Discards the lines logged while the files were set up.
                syslog.TakeTexts();

                Json merged(VELAServiceCfgRootObjectGet("svc"));
                EXPECT_TRUE(JsonEqual(merged.get(), R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
                    "start_hook": "b", "stop_hook": "other"})"));
                EXPECT_EQ(Exists(LayerPath(broken, "svc")), c.fKept);
                std::vector<std::string> logged = syslog.TakeTexts();
                // Only deleted files are logged, with the layer type given as its number.
                if (c.szContent != nullptr && !c.fKept) {
                    const std::string expected = "Incorrect object format on service [svc] type [" +
                                                 std::to_string(broken) + "] config, remove file [" +
                                                 LayerPath(broken, "svc") + "]";
                    ASSERT_EQ(logged.size(), 1u);
                    EXPECT_THAT(logged[0], HasSubstr(expected));
                } else {
                    EXPECT_THAT(logged, IsEmpty());
                }
            });
        }
    }
}

TEST(ServiceCfgRootObjectGetTest, NoViewWithoutAValidBase)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        // Later layers alone are no configuration.
        WriteLayer(kOverride, "gone", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}})");
        WriteLayer(kRun, "gone", R"({"auto_start": "yes"})");
        syslog.TakeTexts();
        // Without a base file there is no view, even though the override holds both required keys.
        EXPECT_EQ(VELAServiceCfgRootObjectGet("gone"), nullptr);
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(HasSubstr("service config for service [gone] is not exist")));

        WriteLayer(kBase, "array", "[1]");
        EXPECT_EQ(VELAServiceCfgRootObjectGet("array"), nullptr);
        EXPECT_THAT(syslog.TakeTexts(), ElementsAre(HasSubstr("Incorrect object format on service [array]")));
        // A non-object base is logged but kept, unlike later layers, where such files are deleted.
        EXPECT_TRUE(Exists(LayerPath(kBase, "array")));

        WriteLayer(kBase, "text", "auto_start=yes");
        // Clears the error code so that ERR_JSON_FORMAT below must come from this call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VELAServiceCfgRootObjectGet("text"), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(HasSubstr(std::string("[").append(LayerPath(kBase, "text")) + "] is not a json format file."),
                                HasSubstr("Failed to validate service file [" + LayerPath(kBase, "text") + "]")));

        // A null auto_start counts as a missing required key, so validation fails.
        WriteLayer(kBase, "invalid", R"({"auto_start": null, "init_job_map": {"upstart": ["u"]}})");
        EXPECT_EQ(VELAServiceCfgRootObjectGet("invalid"), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
        EXPECT_THAT(syslog.TakeTexts(), ElementsAre(HasSubstr("required key [auto_start] not exist"),
                                                    HasSubstr("CheckFromat failed"),
                                                    HasSubstr("Failed to validate service file")));
    });
}

TEST(ServiceCfgRootObjectGetTest, RefusesBadArguments)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        EXPECT_EQ(VELAServiceCfgRootObjectGet(nullptr), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(VELAServiceCfgRootObjectGetByType(nullptr, kRun), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        // Both entry points log the same file tag and the same failed check.
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(MatchesRegex("servicecfg_root_object_get:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != szServ\\)=\\[0\\]\n"),
                                MatchesRegex("servicecfg_root_object_get:[0-9]+ Invaild Argument \\(\\(\\(void \\*\\)0\\) != szServ\\)=\\[0\\]\n")));

        // Type 3 is refused with ERR_BAD_PARAMETERS and a log line naming the service.
        EXPECT_EQ(VELAServiceCfgRootObjectGetByType("svc", static_cast<SERVICE_CFG_TYPE>(3)), nullptr);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_THAT(syslog.TakeTexts(), ElementsAre(HasSubstr("Fail to get config for service [svc]")));
    });
}

TEST(ServiceCfgObjectMergeTest, SharesValuesAndIgnoresNonObjects)
{
    Json dst = ParseJson(R"({"a": 1, "b": {"x": 1, "y": 2}})");
    Json src = ParseJson(R"({"b": {"x": 3}, "c": null})");
    // Copies src's members into dst. A same-named member is replaced whole, so "b" loses "y", and
    // a null member is added as it is.
    VELAServiceCfgObjectMerge(src.get(), dst.get());
    // Freeing src leaves dst intact, so the merge holds its own references to the copied values.
    src.reset();  // the merged object holds its own references
    EXPECT_TRUE(JsonEqual(dst.get(), R"({"a": 1, "b": {"x": 3}, "c": null})"));

    Json array = ParseJson("[1]");
    // Merges from or into a non-object or null, and an object merged into itself, change nothing.
    VELAServiceCfgObjectMerge(array.get(), dst.get());
    VELAServiceCfgObjectMerge(nullptr, dst.get());
    VELAServiceCfgObjectMerge(dst.get(), array.get());
    VELAServiceCfgObjectMerge(dst.get(), nullptr);
    VELAServiceCfgObjectMerge(dst.get(), dst.get());
    EXPECT_TRUE(JsonEqual(dst.get(), R"({"a": 1, "b": {"x": 3}, "c": null})"));
    EXPECT_TRUE(JsonEqual(array.get(), "[1]"));
}

}  // namespace
}  // namespace vela::test
