// Start-up of the core library: runs before main in every program that
// links it. The library is a static archive, whose members are only linked
// when referenced; its CMake target makes every link reference
// VLIBCStartupAnchor so that this file is never left out.
#include "core/vlibc_lock.h"
#include "core/vlibc_proc.h"

extern "C" {
extern const int VLIBCStartupAnchor;
const int VLIBCStartupAnchor = 1;
}

namespace {

// The pipe-list handler first: fork child handlers run in the order they
// were registered, so a child has a free pipe-list lock before its lock
// files are closed. An early priority lets static constructors of the
// program already use the library.
__attribute__((constructor(101))) void VLIBCStartup()
{
    VLIBCProcPopenInit();
    VLIBCFileLockTableInit();
}

}  // namespace
