// The boot device lock on the emulated appliance: the semaphore of the
// appliance's IPC namespace and every write to the kernel's install flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/sem.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/block_devices.h"
#include "appliance/kernel_flags.h"
#include "boot/vela_boot.h"

namespace vela::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char kReportPath[] = "/tmp/report";
constexpr int kNoSemaphore = -100;

int SemaphoreValue()
{
    int semId = semget(BOOT_SEM_KEY, 1, 0);
    return semId < 0 ? kNoSemaphore : semctl(semId, 0, GETVAL);
}

// Locks (mounting szDevice), releases, and reports the lock's result and
// the semaphore's value after each step.
int LockAndRelease(const char *szDevice)
{
    int locked = VELABootLock(szDevice, 1);
    int held = SemaphoreValue();
    VELABootLock(szDevice, 0);
    std::ofstream(kReportPath) << locked << " " << held << " " << SemaphoreValue() << "\n";
    return 0;
}

class ApplianceBootLockTest : public ApplianceTest {
protected:
    void SetUpAppliance(const char *szDynModule)
    {
        sandbox_.SetKernelFlag("vela_dyn_module", szDynModule);
        ASSERT_TRUE(flag_.Attach(sandbox_)) << flag_.error();
        ASSERT_TRUE(partition_.AddFile("zImage", "kernel").Attach(sandbox_)) << partition_.error();
    }

    std::string Report() { return sandbox_.ReadFile(kReportPath).value_or("<missing>"); }

    InstallFlagRecorder flag_;
    Ext2Device partition_{kUsbBootPartition};
};

TEST_F(ApplianceBootLockTest, OnAUsbBootDeviceTheLockRaisesTheInstallFlagAndTheReleaseLowersIt)
{
    SetUpAppliance("1\n");

    RunResult result = RunInAppliance([] { return LockAndRelease(nullptr); });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Report(), "0 0 1\n");
    EXPECT_THAT(flag_.Writes(), ElementsAre("1", "0"));
}

TEST_F(ApplianceBootLockTest, AFailedMountGivesBackTheSemaphoreAndTheInstallFlag)
{
    SetUpAppliance("1\n");

    RunResult result = RunInAppliance([] { return LockAndRelease("/dev/no-such-device"); });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The semaphore is back at 1 already after the failed lock.
    EXPECT_EQ(Report(), "-1 1 1\n");
    EXPECT_THAT(flag_.Writes(), ElementsAre("1", "0"));
}

TEST_F(ApplianceBootLockTest, WithoutAUsbBootDeviceTheInstallFlagIsLeftAlone)
{
    SetUpAppliance("0\n");

    RunResult result = RunInAppliance([] { return LockAndRelease(nullptr); });

    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Report(), "0 0 1\n");
    EXPECT_THAT(flag_.Writes(), IsEmpty());
}

}  // namespace
}  // namespace vela::appliance
