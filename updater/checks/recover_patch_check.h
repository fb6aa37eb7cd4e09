// -a: verification of the recovery patch.
#pragma once

// 0 when the recovery patch below szRoot verifies, else UPDT_EXIT_FAILURE.
int UPDTCheckRecoverPatch(const char *szRoot);
