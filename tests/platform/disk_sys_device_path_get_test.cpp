/*
 * Checks VELADiskSysDevicePathGet, which picks the system device from the supportraid value in
 * /etc.defaults/velainfo.conf and copies it into a buffer of the size it is given. Each case
 * writes that file inside RunInSandbox, then checks the return value, the text and a guard byte.
 * The second test shows that bad arguments are refused and logged, and that the setting read
 * during that refused call is reused later.
 */
#include <gtest/gtest.h>

#include <string>

#include "disk/vela_disk.h"
#include "support/child_sandbox.h"

namespace vela::test {
namespace {

// Turns one check into a failure line, or into nothing when it holds, so checks can be joined with
// + and the total is empty only if all of them pass.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

struct SYS_DEVICE_CASE {
    const char *szName;
    const char *szRaid;  // value of "supportraid"
    // Size handed to the call. The copy keeps at most cbBuffer - 1 characters and ends with a
    // zero, so 5 gives "/dev" and 8 cuts "/dev/md0" to "/dev/md".
    int cbBuffer;
    const char *szExpected;
};

const SYS_DEVICE_CASE kCases[] = {
    {"RaidModel", "yes", 32, "/dev/md0"},
    {"OtherModel", "no", 32, "/dev/sda1"},
    {"CutToTheBuffer", "no", 5, "/dev"},
    {"ExactFit", "no", 10, "/dev/sda1"},
    {"OneByteShort", "yes", 8, "/dev/md"},
};

class SysDevicePathTest : public ::testing::TestWithParam<SYS_DEVICE_CASE> {};

TEST_P(SysDevicePathTest, NamesTheSystemDevice)
{
    RunInSandbox([&]() -> std::string {
        const SYS_DEVICE_CASE &c = GetParam();
        if (std::string why = WriteFileWithParents("/etc.defaults/velainfo.conf",
                                                   std::string("supportraid=") + c.szRaid + "\n");
            !why.empty()) {
            return why;
        }
        // One guard byte behind the size the call is given.
        char szPath[33];
        // Filling with 'x' lets the last check see whether the byte at index cbBuffer was touched;
        // the largest size is 32, so index 32 stays free as the guard.
        memset(szPath, 'x', sizeof(szPath));
        int result = VELADiskSysDevicePathGet(szPath, c.cbBuffer);
        return Expect(result == 0, "result") + Expect(std::string(szPath) == c.szExpected, szPath) +
               Expect(szPath[c.cbBuffer] == 'x', "wrote past the size");
    }, {.fMiniRoot = true});
}

INSTANTIATE_TEST_SUITE_P(Models, SysDevicePathTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST(SysDevicePathRefusalTest, BadBufferIsLoggedAfterTheRaidSettingWasLoaded)
{
    RunInSandbox([&]() -> std::string {
        // Started before the calls so that the syslog message of the refused calls is caught.
        SyslogCapture capture;
        if (std::string why = capture.Start("/run"); !why.empty()) {
            return why;
        }
        if (std::string why = WriteFileWithParents("/etc.defaults/velainfo.conf", "supportraid=yes\n");
            !why.empty()) {
            return why;
        }
        char szPath[32];
        std::string failures = Expect(VELADiskSysDevicePathGet(nullptr, 32) == -1, "NULL buffer") +
                               Expect(VELADiskSysDevicePathGet(szPath, 0) == -1, "size 0");
        failures += capture.Expect(LOG_USER | LOG_ERR, "disk/disk_sys_device_path_get:18 out put szDevPath can not be NULL "
                                            "and path length can't be zero");
        // The refused call already loaded the answer: a later change is not seen.
        if (std::string why = WriteText("/etc.defaults/velainfo.conf", "supportraid=no\n"); !why.empty()) {
            return why;
        }
        VELADiskSysDevicePathGet(szPath, sizeof(szPath));
        return failures + Expect(std::string(szPath) == "/dev/md0", szPath);
    }, {.fMiniRoot = true});
}

}  // namespace
}  // namespace vela::test
