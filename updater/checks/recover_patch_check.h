// -a: verification of the recovery patch.
#pragma once

#include "updater/common/result_codes.h"

// 0 when the recovery patch below szRoot verifies, else UPDT_EXIT_FAILURE.
UPDT_RESULT UPDTCheckRecoverPatch(const char *szRoot);
