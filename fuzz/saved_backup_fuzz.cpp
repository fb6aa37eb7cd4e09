// The readers of a "b@ckup" left by an earlier run on arbitrary bytes: the
// same bytes serve as the saved flash directory and as the completion mark.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "updater/flash/flash_backup.h"
#include "updater/run/run_state.h"

namespace {

char gszWorkDir[] = "/tmp/saved_backup_fuzz.XXXXXX";

void RemoveWorkDir()
{
    std::error_code ec;
    std::filesystem::remove_all(gszWorkDir, ec);
}

const std::string &WorkDir()
{
    static const std::string dir = [] {
        if (mkdtemp(gszWorkDir) == nullptr) {
            abort();
        }
        std::string made = gszWorkDir;
        mkdir((made + "/b@ckup").c_str(), 0755);
        atexit(RemoveWorkDir);
        return made;
    }();
    return dir;
}

void WriteAll(const std::string &path, const uint8_t *pData, size_t cb)
{
    FILE *pFile = fopen(path.c_str(), "w");
    if (pFile == nullptr) {
        abort();
    }
    fwrite(pData, 1, cb, pFile);
    fclose(pFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    const std::string &dir = WorkDir();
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
