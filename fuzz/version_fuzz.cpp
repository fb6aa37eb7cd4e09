// The version-record readers on an arbitrary file: the same bytes serve as
// the package's VERSION and as the installed system's settings and VERSION.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/checks/version.h"

namespace {

// One private directory for the process, holding both layouts; a plain
// array, so that it outlives every destructor for the removal at exit.
char gszWorkDir[] = "/tmp/version_fuzz.XXXXXX";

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
        mkdir((made + "/etc.defaults").c_str(), 0755);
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
    WriteAll(dir + "/VERSION", pData, cb);
    WriteAll(dir + "/etc.defaults/VERSION", pData, cb);
    WriteAll(dir + "/etc.defaults/velainfo.conf", pData, cb);

    PATCH_VERSION_INFO patch{};
    int code = 0;
    int result = UPDTGetPatchVersion(dir.c_str(), &patch, &code);
    if ((result == 0) != (code == 0) || (result != 0 && code != 7 && code != 9)) {
        abort();
    }
    SYS_VERSION_INFO sys{};
    code = 0;
    result = UPDTGetSysVersion(dir.c_str(), &sys, &code);
    if ((result == 0) != (code == 0) || (result != 0 && code != 6 && code != 8)) {
        abort();
    }
    if (result == 0 && (sys.buildnumber == 0 || sys.version <= 99)) {
        abort();  // an accepted record passed the validation
    }
    return 0;
}
