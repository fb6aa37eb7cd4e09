// The readers of a "b@ckup" left by an earlier run on arbitrary bytes: the
// same bytes serve as the saved flash directory and as the completion mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "work_dir.h"
#include "updater/flash/flash_backup.h"
#include "updater/common/run_state.h"

using vela::fuzz::WriteAll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    const std::string &dir = vela::fuzz::WorkDir("b@ckup");
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", dir.c_str());
    WriteAll(dir + "/b@ckup/mtd_FIS Directory", pData, cb);
    WriteAll(dir + "/b@ckup/complete", pData, cb);

    vela::UniqueMalloc<FIS_DIRECTORY_RECORD> block;
    const int32_t cRecords = UPDTReadSavedDirectory(&block);
    if (cRecords > 0) {
        if (block == nullptr || size_t(cRecords) * sizeof(FIS_DIRECTORY_RECORD) > cb) {
            abort();
        }
        for (int32_t i = 0; i < cRecords; ++i) {
            if (uint8_t(block.get()[i].name[0]) == 0xFF) {
                abort();
            }
        }
    }
    (void)UPDTCheckBackup();
    return 0;
}
