#include "core/vlibc_error.h"

namespace {

// One record for the whole process, deliberately without a lock: the
// programs using it are single-threaded and children get a copy at fork.
struct ERROR_RECORD {
    int code;
    const char *szFile;
    int line;
};

ERROR_RECORD gErrorRecord = {0, nullptr, 0};

}  // namespace

void VLIBCErrorSet(int code, const char *szFile, int line)
{
    gErrorRecord = {code, szFile, line};
}

int VLIBCErrorGetCode()
{
    return gErrorRecord.code;
}

const char *VLIBCErrorGetFile()
{
    return gErrorRecord.szFile;
}

int VLIBCErrorGetLine()
{
    return gErrorRecord.line;
}
