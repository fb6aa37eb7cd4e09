// -d: may the package in gszVolume be installed over the system on disk?
#pragma once

// 0, UPDT_RESULT_MOUNT_ROOT, a version result code, or UPDT_EXIT_FAILURE
// outside the installer environment.
int UPDTCheckDiskSystem();
