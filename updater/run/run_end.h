// The end of every update run: the rollback, the closing steps and the
// failure report, or the success end.
#pragma once

#include "updater/common/run_state.h"

// The end of every run: the ways in of UPDT_RUN_END. The exit status.
UPDT_RESULT UPDTEndRun(UPDT_RUN *pRun, UPDT_RUN_END way);

// Takes "kvr-upgrade" out of the "custom" list of every add-on package's
// service on build "7135".
void UPDTResetUpgradeStopReason();
