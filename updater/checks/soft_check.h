// -p: the soft pre-check of the package beside the program.
#pragma once

// UPDT_RESULT_OK when there is nothing to tell the user, else
// UPDT_RESULT_SOFT_CHECK_TELL.
int UPDTSoftCheck();
