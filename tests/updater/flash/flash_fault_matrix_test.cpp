// For every flash operation of a three-partition update, a failure injected
// there either is recovered within the writer's attempts, leaving the
// images right, or makes the writer fail and the rollback restore the flash
// byte for byte: contents, windows and directory entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_fixture.h"
#include "mtd_abi.h"

namespace vela::test {
namespace {

using appliance::FaultKind;
using appliance::FlashWindow;

constexpr uint32_t kBlock = 0x4000;

// Puts the flash back as it was, windows included, with no faults and an
// empty log.
void Restore(NorFlash &flash, const FlashSnapshot &snapshot)
{
    flash.ClearFaults();
    flash.SetBytes(0, snapshot.array);
    for (int device = 0; device < appliance::kFlashDevices; ++device) {
        appliance::PartitionPlacement placement = {snapshot.windows[size_t(device)].offset,
                                                   snapshot.windows[size_t(device)].size};
        flash.Ioctl(device, appliance::kPlacePartition, &placement);
    }
    flash.ResetLog();
}

std::string Describe(const FlashFault &fault)
{
    static const char *const kKinds[] = {"errno", "short write", "stuck bit", "corrupt read"};
    return std::string(appliance::FlashOpName(fault.op)) + " #" + std::to_string(fault.call) + " of mtd" +
           std::to_string(fault.device) + ": " + kKinds[int(fault.kind)];
}

// The faults to try at one logged operation.
std::vector<FlashFault> FaultsAt(const FlashLogEntry &e)
{
    std::vector<FlashFault> faults = {{.device = e.device, .op = e.op, .call = e.call, .kind = FaultKind::Errno}};
    if (e.op == FlashOp::Write) {
        faults.push_back({.device = e.device, .op = e.op, .call = e.call, .kind = FaultKind::ShortWrite,
                          .count = uint32_t(e.length / 2)});
        faults.push_back({.device = e.device, .op = e.op, .call = e.call, .kind = FaultKind::StuckBit, .offset = 0});
    } else if (e.op == FlashOp::Read) {
        faults.push_back({.device = e.device, .op = e.op, .call = e.call, .kind = FaultKind::CorruptRead, .offset = 0});
    }
    return faults;
}

// Inside the attempts: a failure there costs an attempt, not the update.
bool RetriedWithinAttempts(FlashOp op)
{
    return op == FlashOp::Unlock || op == FlashOp::Erase || op == FlashOp::Write || op == FlashOp::Read;
}

// The flash as the writer left it, but for the bytes behind each written
// image inside its partition: a failed erase step there is never seen by
// the verification, which compares the image only, so they may keep what
// the partition held before.
FlashSnapshot ImagesOnly(FlashSnapshot actual, const FlashSnapshot &expected, const PATCH_INFO *pRows)
{
    for (int i = 0; i < kMtdPartitions; ++i) {
        if (pRows[i].fneedupdate != 1) {
            continue;
        }
        const uint32_t tail = pRows[i].start + uint32_t(pRows[i].datalen);
        const uint32_t end = pRows[i].start + pRows[i].size;
        std::copy(expected.array.begin() + tail, expected.array.begin() + end, actual.array.begin() + tail);
    }
    return actual;
}

class FlashFaultMatrixTest : public FlashApplianceTest {};

TEST_F(FlashFaultMatrixTest, EveryFailureIsRecoveredOrRolledBack)
{
    UseFlash(SeededFlash(kBlock, 60));
    AddImage("RedBoot.msys", Image(3 * kBlock - 100, 1));
    AddImage("zImage", Image(9 * kBlock - 7, 2));  // one block more than its partition: rd.gz moves
    AddImage("rd.bin", Image(5 * kBlock, 3));
    const FlashSnapshot pristine = flash_->Dump();

    Shared<UpdateResult> update;
    UpdateSteps steps = {.backup = true, .rollbackOnFailure = true, .beforePatch = [&] { flash_->ResetLog(); }};
    RunResult reference = RunUpdate(&*update, steps);
    ASSERT_EQ(update->backup, 0) << reference.err;
    ASSERT_EQ(update->patch, 0);
    const std::vector<FlashLogEntry> operations = flash_->Log();
    const FlashSnapshot updated = flash_->Dump();
    ASSERT_NE(updated.windows[2], pristine.windows[2]);
    ASSERT_GT(operations.size(), 50u);

    steps.backup = false;  // the copies in b@ckup stay from the first run
    size_t recovered = 0;
    size_t rolledBack = 0;
    for (const FlashLogEntry &operation : operations) {
        for (const FlashFault &fault : FaultsAt(operation)) {
            SCOPED_TRACE(Describe(fault));
            Restore(*flash_, pristine);
            *update = UpdateResult{};
            steps.beforePatch = [&] {
                flash_->ResetLog();
                flash_->AddFault(fault);
            };
            const RunResult result = RunUpdate(&*update, steps);
            ASSERT_EQ(update->plan, 0) << result.err;
            if (update->patch == 0) {
                ++recovered;
                EXPECT_EQ(DescribeDifference(updated, ImagesOnly(flash_->Dump(), updated, update->rows)), "")
                    << "images not right";
                continue;
            }
            ++rolledBack;
            EXPECT_FALSE(RetriedWithinAttempts(fault.op)) << "should have been retried";
            EXPECT_EQ(update->patch, -1);
            EXPECT_EQ(update->rollback, 0);
            EXPECT_EQ(DescribeDifference(pristine, flash_->Dump()), "") << "not restored";
        }
    }
    RecordProperty("recovered", int(recovered));
    RecordProperty("rolled_back", int(rolledBack));
    EXPECT_GT(recovered, 0u);
    EXPECT_GT(rolledBack, 0u);
}

}  // namespace
}  // namespace vela::test
