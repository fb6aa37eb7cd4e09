// Scenarios of the flash plan, writer, backup and rollback: an emulated NOR
// flash served as /dev/mtd0 to /dev/mtd5 inside the emulated appliance, an
// update package in /upd@te, and the updater's own functions run there.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/checksum_list.h"
#include "appliance/sample_package.h"
#include "appliance/volumes.h"
#include "flash_server.h"
#include "nor_flash.h"
#include "updater/flash/flash_backup.h"
#include "updater/flash/flash_plan.h"
#include "updater/flash/flash_writer.h"
#include "support/log_pattern.h"
#include "updater/common/run_state.h"

namespace vela::test {

using appliance::FisRecord;
using appliance::FlashFault;
using appliance::FlashLayout;
using appliance::FlashLogEntry;
using appliance::FlashOp;
using appliance::FlashSnapshot;
using appliance::NorFlash;
using appliance::RunResult;

using appliance::kPackageDir;
using appliance::kSettings;
using appliance::kSystemVersion;
// The VERSION of the package the update scenarios install: 6.0.7300 of the
// same model.
inline constexpr const char kPackageVersion[] =
    "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\nproductversion=\"6.0\"\n"
    "buildnumber=\"7300\"\nextractsize=\"4096\"\npackageextractsize=\"1024\"\n"
    "indexdbextractsize=\"10\"\nvelahdpackimgextractsize=\"10\"\n";

// The model as an update run finds it: the cksum, its settings, and its
// system disk with a data volume of 64 MiB, for the test to attach.
inline void AddModelSystem(appliance::Sandbox &sandbox, appliance::Storage &storage)
{
    appliance::InstallCksum(sandbox);
    sandbox.SetEtcDefault("velainfo.conf", kSettings);
    appliance::AddModelDisk(storage, 64 * 1024 * 1024);
}

// Bytes that differ from one image to the next and are never all 0xFF.
inline std::string Image(size_t cb, uint8_t seed)
{
    return appliance::SeededBytes(cb, seed);
}

inline std::vector<uint8_t> Bytes(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The flash of the update scenarios: RedBoot 4 erase blocks, zImage 8,
// rd.gz 8, one each for vendor, RedBoot Config and the FIS Directory, and
// 2 spare; every partition holds data of its own (data length: its size
// less 100), so that a byte written or restored wrong shows.
inline FlashLayout SeededFlash(uint32_t eraseBlockSize, uint32_t firstSeed = 40)
{
    return appliance::SeededSixPartitionLayout(eraseBlockSize, {4, 8, 8, 1, 1, 1}, 2, firstSeed);
}

// A block of memory that a forked child writes and the test reads.
template <typename T>
class Shared {
public:
    Shared()
    {
        void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        p_ = new (p) T{};
    }
    ~Shared() { munmap(p_, sizeof(T)); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    T *operator->() const { return p_; }
    T &operator*() const { return *p_; }

private:
    T *p_;
};

// The rows as a run left them, for the test to look at.
struct PlanResult {
    int rc = -2;
    uint32_t eraseBlockSize = 0;
    PATCH_INFO rows[kMtdPartitions + 1] = {};
};

// What one update run of the flash phase returned, and its rows.
struct UpdateResult {
    int plan = -2;
    int backup = -2;
    int patch = -2;
    int rollback = -2;
    PATCH_INFO rows[kMtdPartitions + 1] = {};
};

struct UpdateSteps {
    bool backup = false;
    bool rollbackOnFailure = false;
    // Runs right before the writer, e.g. to arm a fault.
    std::function<void()> beforePatch;
};

// The tables the update run copies at the start of its flash phase.
inline void LoadMtdTables()
{
    memset(grgPatchInfo, 0, sizeof(grgPatchInfo));
    std::copy(std::begin(kMtdPatchInfo), std::end(kMtdPatchInfo), grgPatchInfo);
    gcPatchInfo = kMtdPartitions;
    memset(grgMtdDeviceMap, 0, sizeof(grgMtdDeviceMap));
    std::copy(std::begin(kMtdDeviceMap), std::end(kMtdDeviceMap), grgMtdDeviceMap);
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", kFisDirectoryDevice);
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPackageDir);
    UPDTResetFlashProgress();
}

// The directory as the update run reads it before planning.
inline std::vector<FIS_DIRECTORY_RECORD> ReadDirectory()
{
    int32_t cbUsed = 0;
    const int32_t cRecords = VELAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbUsed);
    if (cRecords <= 0) {
        return {};
    }
    std::vector<FIS_DIRECTORY_RECORD> records(static_cast<size_t>(cRecords));
    if (VELAMTDGetPartitionInfo(gszDevMtdPartition, records.data(), cbUsed, &cbUsed) != cRecords) {
        return {};
    }
    return records;
}

// text against pattern, where "#" stands for a run of digits (source lines).
inline bool MatchesPattern(const std::string &text, const std::string &pattern)
{
    return vela::test::MatchesWithNumbers(text, pattern, "#");
}

class FlashApplianceTest : public appliance::ApplianceTest {
protected:
    // Lays the flash out; call before the first run.
    void UseFlash(const FlashLayout &layout)
    {
        flash_ = std::make_unique<NorFlash>(layout);
        sandbox_.AddSetupHook(appliance::ServeFlashHook(*flash_));
        sandbox_.AddDir(kPackageDir);
    }

    void AddImage(const std::string &file, const std::string &bytes)
    {
        sandbox_.AddFile(std::string(kPackageDir) + "/" + file, bytes);
    }

    // Runs fn in the package directory with the MTD tables loaded and the
    // directory read; fn's result is the run's exit status.
    RunResult RunWithDirectory(const std::function<int(std::vector<FIS_DIRECTORY_RECORD> &)> &fn)
    {
        appliance::RunOptions options;
        options.cwd = kPackageDir;
        RunResult result = RunInAppliance(
            [&] {
                LoadMtdTables();
                std::vector<FIS_DIRECTORY_RECORD> directory = ReadDirectory();
                return directory.empty() ? 99 : fn(directory);
            },
            options);
        EXPECT_EQ(result.exitStatus, 0) << "the run in the appliance ended badly: " << result.err;
        return result;
    }

    // The plan, its rows kept in *pResult.
    RunResult RunPlan(PlanResult *pResult)
    {
        return RunWithDirectory([pResult](std::vector<FIS_DIRECTORY_RECORD> &directory) {
            pResult->rc = UPDTInitPatchInfo(directory.data(), int32_t(directory.size()));
            pResult->eraseBlockSize = gEraseBlockSize;
            std::copy(grgPatchInfo, grgPatchInfo + kMtdPartitions + 1, pResult->rows);
            return 0;
        });
    }

    // The plan, then as steps asks the backup, the writer and the rollback.
    RunResult RunUpdate(UpdateResult *pResult, const UpdateSteps &steps = {})
    {
        return RunWithDirectory([&](std::vector<FIS_DIRECTORY_RECORD> &directory) {
            const int32_t cRecords = int32_t(directory.size());
            pResult->plan = UPDTInitPatchInfo(directory.data(), cRecords);
            if (pResult->plan != 0) {
                return 0;
            }
            if (steps.backup) {
                pResult->backup = UPDTBackupOldPartition(directory.data(), cRecords);
                if (pResult->backup != 0) {
                    return 0;
                }
            }
            if (steps.beforePatch) {
                steps.beforePatch();
            }
            pResult->patch = UPDTDoPatch(directory.data(), cRecords);
            std::copy(grgPatchInfo, grgPatchInfo + kMtdPartitions + 1, pResult->rows);
            if (pResult->patch != 0 && steps.rollbackOnFailure) {
                flash_->ClearFaults();
                pResult->rollback = UPDTRollBack(directory.data(), cRecords);
            }
            return 0;
        });
    }

public:
    static bool Logged(const RunResult &result, const std::string &message)
    {
        const std::vector<std::string> messages = result.SyslogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // pattern: the message with "#" for any run of digits (source lines).
    static bool LoggedLike(const RunResult &result, const std::string &pattern)
    {
        for (const std::string &message : result.SyslogMessages()) {
            if (MatchesPattern(message, pattern)) {
                return true;
            }
        }
        return false;
    }

    static std::vector<FlashLogEntry> OpsOf(const std::vector<FlashLogEntry> &log, FlashOp op, int device = -1)
    {
        std::vector<FlashLogEntry> found;
        std::copy_if(log.begin(), log.end(), std::back_inserter(found), [&](const FlashLogEntry &e) {
            return e.op == op && (device < 0 || e.device == device);
        });
        return found;
    }

    // Operations that change the flash: placement, erase, write, entry.
    static size_t ChangingOps(const std::vector<FlashLogEntry> &log)
    {
        return size_t(std::count_if(log.begin(), log.end(), [](const FlashLogEntry &e) {
            return e.op == FlashOp::Place || e.op == FlashOp::Erase || e.op == FlashOp::Write ||
                   e.op == FlashOp::SetEntry;
        }));
    }

    // Progress numbers of the records "P:<n>:      " written by a run.
    static std::vector<int> ProgressOf(const RunResult &result)
    {
        std::vector<int> numbers;
        for (const appliance::ProgressWrite &w : result.progressWrites) {
            int number = 0;
            if (sscanf(w.data.c_str(), "P:%d:", &number) == 1) {
                numbers.push_back(number);
            }
        }
        return numbers;
    }

protected:
    std::unique_ptr<NorFlash> flash_;
};

// Update runs of the whole program on the model set up by AddModelSystem;
// the test lays out the flash and the package and attaches storage_.
class ModelApplianceTest : public FlashApplianceTest {
protected:
    void SetUp() override
    {
        FlashApplianceTest::SetUp();
        if (!IsSkipped()) {
            AddModelSystem(sandbox_, storage_);
        }
    }

    appliance::Storage storage_;
};

}  // namespace vela::test
