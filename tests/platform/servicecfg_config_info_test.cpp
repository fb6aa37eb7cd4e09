// The lists of a service: read from the merged view, replaced in the layer
// their key names.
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

constexpr SERVICE_CFG_TYPE kBase = SERVICE_CFG_TYPE_BASE;
constexpr SERVICE_CFG_TYPE kOverride = SERVICE_CFG_TYPE_OVERRIDE;
constexpr SERVICE_CFG_TYPE kRun = SERVICE_CFG_TYPE_RUN;

// Expected row of the library's key table: the bit that selects a list, its member name, the
// object it sits in (null at top level) and the layer a Set writes.
struct ListKey {
    int32_t keyBit;
    const char *szMember;
    const char *szParent;
    SERVICE_CFG_TYPE layer;
};

// The order follows the table, not the bits: custom, bit 128, comes third, and it alone is written
// to the run layer.
constexpr ListKey kListKeys[] = {
    {1, "volume", "required_resource", kOverride},
    {2, "share", "required_resource", kOverride},
    {128, "custom", nullptr, kRun},
    {4, "upstart", "init_job_map", kOverride},
    {8, "sysv", "init_job_map", kOverride},
    {16, "required_velaservice", nullptr, kOverride},
    {32, "conflict_velaservice", nullptr, kOverride},
    {64, "firewall_section_map", nullptr, kOverride},
    {256, "request_service", nullptr, kOverride},
};

// A base holding every list, each with two items named after the member.
constexpr const char kBaseWithLists[] = R"({"auto_start": "yes",
    "required_resource": {"volume": ["volume-1", "volume-2"], "share": ["share-1", "share-2"]},
    "custom": ["custom-1", "custom-2"],
    "init_job_map": {"upstart": ["upstart-1", "upstart-2"], "sysv": ["sysv-1", "sysv-2"]},
    "required_velaservice": ["required_velaservice-1", "required_velaservice-2"],
    "conflict_velaservice": ["conflict_velaservice-1", "conflict_velaservice-2"],
    "firewall_section_map": ["firewall_section_map-1", "firewall_section_map-2"],
    "request_service": ["request_service-1", "request_service-2"]})";

TEST(ServiceCfgInfoKeyTableTest, RowsInOrder)
{
    // Rows are compared in sequence, and a row with a null szMember must follow the last one.
    const SERVICE_CFG_INFO_KEY *pRow = VELAServiceCfgInfoKeyTable();
    for (const ListKey &key : kListKeys) {
        SCOPED_TRACE(key.szMember);
        EXPECT_EQ(pRow->keyBit, key.keyBit);
        EXPECT_STREQ(pRow->szMember, key.szMember);
        EXPECT_STREQ(pRow->szParent, key.szParent);
        EXPECT_EQ(pRow->layer, key.layer);
        ++pRow;
    }
    EXPECT_EQ(pRow->szMember, nullptr);
}

TEST(ServiceCfgConfigInfoTest, ReadsEachListByItsKeyBit)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", kBaseWithLists);
        // With only the base layer present, each list is read by its single bit.
        for (const ListKey &key : kListKeys) {
            SCOPED_TRACE(key.szMember);
            TestList list;
            ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", key.keyBit, list.address()), 0);
            const std::string member = key.szMember;
            EXPECT_THAT(list.Items(), ElementsAre(member + "-1", member + "-2"));
        }
    });
}

// Each list goes to its own layer, holding the items in order, duplicates
// included, and the merged view shows it; no other layer is written.
TEST(ServiceCfgConfigInfoTest, ReplacesEachListInItsLayer)
{
    // Each key gets fresh layers, so the layer written holds only that one list.
    for (const ListKey &key : kListKeys) {
        SCOPED_TRACE(key.szMember);
        RunWithServiceLayers([&](ServiceSyslog &) {
            WriteLayer(kBase, "svc", kBaseWithLists);
            // The duplicate is written as given. A read returns n2 and n1, dropping the repeat
            // while keeping the order of first appearance.
            TestList list{"n2", "n1", "n2"};
            ASSERT_EQ(VELAServiceCfgConfigInfoSet("svc", key.keyBit, list.get()), 0);

            std::string member = std::string("{\"") + key.szMember + "\": [\"n2\", \"n1\", \"n2\"]}";
            std::string expected = key.szParent == nullptr ? member : std::string("{\"") + key.szParent + "\": " + member + "}";
            EXPECT_TRUE(JsonEqual(ReadLayer(key.layer, "svc").get(), expected));
            // Whichever of run and override the key does not name must not be created.
            EXPECT_FALSE(Exists(LayerPath(key.layer == kRun ? kOverride : kRun, "svc")));

            TestList read;
            ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", key.keyBit, read.address()), 0);
            EXPECT_THAT(read.Items(), ElementsAre("n2", "n1"));
        });
    }
}

TEST(ServiceCfgConfigInfoTest, AnEmptiedListShowsTheLowerLayersListAgain)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", kBaseWithLists);
        WriteLayer(kRun, "svc", R"({"custom": ["kvr-upgrade"], "stop_hook": "run"})");
        WriteLayer(kOverride, "svc", R"({"init_job_map": {"upstart": ["o"]}})");

        // A null list removes custom from the run layer and keeps stop_hook, so the merged view
        // falls back to the base's two items.
        ASSERT_EQ(VELAServiceCfgConfigInfoSet("svc", 128, nullptr), 0);
        EXPECT_TRUE(JsonEqual(ReadLayer(kRun, "svc").get(), R"({"stop_hook": "run"})"));
        TestList custom;
        ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", 128, custom.address()), 0);
        EXPECT_THAT(custom.Items(), ElementsAre("custom-1", "custom-2"));

        // Under a parent the emptied parent stays and still hides the base's.
        TestList empty;
        // An empty list acts like null: the member is removed rather than written as [].
        ASSERT_EQ(VELAServiceCfgConfigInfoSet("svc", 4, empty.get()), 0);
        EXPECT_TRUE(JsonEqual(ReadLayer(kOverride, "svc").get(), R"({"init_job_map": {}})"));
        TestList sysv;
        ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", 8, sysv.address()), 0);
        EXPECT_THAT(sysv.Items(), IsEmpty());
    });
}

TEST(ServiceCfgConfigInfoTest, AParentThatIsNoObjectIsReplaced)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", kBaseWithLists);
        WriteLayer(kOverride, "svc", R"({"required_resource": "text", "display_name": "kept"})");
        TestList list{"v"};
        // A parent holding a string is replaced by an object holding just volume, and display_name
        // is kept.
        ASSERT_EQ(VELAServiceCfgConfigInfoSet("svc", 1, list.get()), 0);
        EXPECT_TRUE(JsonEqual(ReadLayer(kOverride, "svc").get(),
                              R"({"required_resource": {"volume": ["v"]}, "display_name": "kept"})"));
        TestList share;
        ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", 2, share.address()), 0);
        // share comes out empty because the override's required_resource now hides the base's
        // entirely.
        EXPECT_THAT(share.Items(), IsEmpty());
    });
}

TEST(ServiceCfgConfigInfoTest, ALayerHoldingAnArrayIsDeletedThenWritten)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        WriteLayer(kBase, "svc", kMinimalBase);
        WriteLayer(kRun, "svc", R"(["custom"])");
        TestList list{"x"};
        syslog.TakeTexts();
        // A layer holding an array is no object, so the Set fails, logs, and removes the run layer
        // file.
        EXPECT_EQ(VELAServiceCfgConfigInfoSet("svc", 128, list.get()), -1);
        EXPECT_FALSE(Exists(LayerPath(kRun, "svc")));
        EXPECT_THAT(Logged(syslog, "servicecfg_config_info_set:"),
                    ElementsAre(HasSubstr(" Failed to get json object for set service config info")));
        // With the file gone, the same Set starts from an empty object and succeeds.
        ASSERT_EQ(VELAServiceCfgConfigInfoSet("svc", 128, list.get()), 0);
        EXPECT_TRUE(JsonEqual(ReadLayer(kRun, "svc").get(), R"({"custom": ["x"]})"));
    });
}

TEST(ServiceCfgConfigInfoTest, ReadsDistinctStringsAfterTheCallersItems)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
            "custom": ["a", "b", "b", 5, null, ["c"]], "required_velaservice": null})");
        TestList list{"a"};
        // Get appends only strings not yet in the list. "a" is already there, "b" is added once,
        // and 5, null and ["c"] are skipped.
        ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", 128, list.address()), 0);
        EXPECT_THAT(list.Items(), ElementsAre("a", "b"));

        // Absent lists, also as a missing parent or a null member, add nothing.
        for (int32_t keyBit : {1, 2, 16, 64}) {
            ASSERT_EQ(VELAServiceCfgConfigInfoGet("svc", keyBit, list.address()), 0);
        }
        EXPECT_THAT(list.Items(), ElementsAre("a", "b"));
    });
}

TEST(ServiceCfgConfigInfoTest, RefusesBadKeysAndArguments)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        WriteLayer(kBase, "svc", kMinimalBase);
        WriteLayer(kOverride, "svc", R"({"required_resource": ["not", "an", "object"]})");
        TestList list{"keep"};
        // 0 and 512 match no row, 3 and 129 set two bits, and -1 sets every bit. Both calls refuse
        // each of them with ERR_BAD_PARAMETERS.
        for (int32_t keyBit : {0, 3, 129, 512, -1}) {
            SCOPED_TRACE(keyBit);
            EXPECT_EQ(VELAServiceCfgConfigInfoGet("svc", keyBit, list.address()), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
            EXPECT_EQ(VELAServiceCfgConfigInfoSet("svc", keyBit, list.get()), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        }
        STR_LIST *pNone = nullptr;
        EXPECT_EQ(VELAServiceCfgConfigInfoGet(nullptr, 128, list.address()), -1);
        EXPECT_EQ(VELAServiceCfgConfigInfoGet("svc", 128, nullptr), -1);
        // A pointer to a null list is refused just like a null address.
        EXPECT_EQ(VELAServiceCfgConfigInfoGet("svc", 128, &pNone), -1);
        EXPECT_EQ(VELAServiceCfgConfigInfoSet(nullptr, 128, list.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);

        // The override's required_resource is an array, not an object, so reading volume fails
        // with ERR_JSON_FORMAT.
        EXPECT_EQ(VELAServiceCfgConfigInfoGet("svc", 1, list.address()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_JSON_FORMAT);
        EXPECT_EQ(VELAServiceCfgConfigInfoGet("none", 128, list.address()), -1);
        // No failure changed the caller's list, and no failed Set created a run layer.
        EXPECT_THAT(list.Items(), ElementsAre("keep"));
        EXPECT_FALSE(Exists(LayerPath(kRun, "svc")));
    });
}

TEST(ServiceCfgListGetFromArrayTest, CountsAndRefusals)
{
    Json obj = ParseJson(R"({"l": ["x", "y", "x", true], "s": "x", "n": null})");
    TestList list{"y", "z"};
    // Returns 3, the number of strings in l ("x", "y", "x"), though only "x" is added. "y" is
    // already present, the second "x" is a duplicate, and true is skipped.
    EXPECT_EQ(VELAServiceCfgListGetFromArray(obj.get(), "l", list.address()), 3);
    EXPECT_THAT(list.Items(), ElementsAre("y", "z", "x"));
    // A string, a null and a missing key all count as no list and return 0.
    for (const char *szKey : {"s", "n", "missing"}) {
        EXPECT_EQ(VELAServiceCfgListGetFromArray(obj.get(), szKey, list.address()), 0) << szKey;
    }
    STR_LIST *pNone = nullptr;
    EXPECT_EQ(VELAServiceCfgListGetFromArray(nullptr, "l", list.address()), -1);
    EXPECT_EQ(VELAServiceCfgListGetFromArray(obj.get(), nullptr, list.address()), -1);
    EXPECT_EQ(VELAServiceCfgListGetFromArray(obj.get(), "l", nullptr), -1);
    EXPECT_EQ(VELAServiceCfgListGetFromArray(obj.get(), "l", &pNone), -1);
    EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
    // None of the refusals touched the list.
    EXPECT_EQ(list.get()->count, 3);
}

}  // namespace
}  // namespace vela::test
