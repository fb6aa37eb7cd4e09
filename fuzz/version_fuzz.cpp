// The version-record readers on an arbitrary file: the same bytes serve as
// the package's VERSION and as the installed system's settings and VERSION.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "work_dir.h"
#include "updater/common/version.h"

using vela::fuzz::WriteAll;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    const std::string &dir = vela::fuzz::WorkDir("etc.defaults");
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
