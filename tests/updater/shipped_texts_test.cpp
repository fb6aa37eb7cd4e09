// The language files installed beside the updater: every key the soft
// check reads has a value it can hold, and the version template takes
// exactly the one text it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/vlibc_file.h"

namespace vela::test {
namespace {

constexpr int kValueSize = 512;  // 511 characters and the terminator
constexpr const char *kKeys[] = {"not_enough_version", "incompatible_desc", "never_support_desc", "full_volume_desc",
                                 "confirm_continue"};

TEST(ShippedTexts, EveryLanguageHasEveryKeyAndOneVersionSlot)
{
    const std::filesystem::path texts = std::filesystem::path(VELA_SOURCE_DIR) / "updater" / "texts";
    int cLanguages = 0;
    for (const auto &language : std::filesystem::directory_iterator(texts)) {
        const std::string strings = (language.path() / "strings").string();
        ++cLanguages;
        for (const char *szKey : kKeys) {
            char szValue[kValueSize + 1] = {};
            EXPECT_GT(VLIBCFileGetKeyValue(strings.c_str(), szKey, szValue, sizeof(szValue), 0), 0)
                << strings << ": " << szKey;
            EXPECT_LT(strlen(szValue), size_t(kValueSize)) << strings << ": " << szKey;
            const std::string value = szValue;
            const size_t slot = value.find('%');
            if (std::string(szKey) == "not_enough_version") {
                ASSERT_NE(slot, std::string::npos) << strings;
                EXPECT_EQ(value.substr(slot, 2), "%s") << strings;
                EXPECT_EQ(value.find('%', slot + 1), std::string::npos) << strings;
            } else {
                EXPECT_EQ(slot, std::string::npos) << strings << ": " << szKey << " is shown as it is";
            }
        }
    }
    EXPECT_GE(cLanguages, 1);
    EXPECT_TRUE(std::filesystem::exists(texts / "enu" / "strings")) << "the default language";
}

}  // namespace
}  // namespace vela::test
