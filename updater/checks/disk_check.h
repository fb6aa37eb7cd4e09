// -d: may the package in gszVolume be installed over the system on disk?
#pragma once

#include "updater/common/result_codes.h"

// 0, UPDT_RESULT_MOUNT_ROOT, a version result code, or UPDT_EXIT_FAILURE
// outside the installer environment.
UPDT_RESULT UPDTCheckDiskSystem();
