// The end of every update run: the rollback, the closing steps and the
// failure report, or the success end.
#pragma once

#include "updater/run/run_state.h"

// How a phase leaves for the end of the run.
enum class UPDT_RUN_END {
    Success,   // post-action done: success record, "b@ckup" removed, closing steps
    Rollback,  // rollback, "b@ckup" removed, closing steps, failure report
    Closing,   // closing steps, failure report
    Report,    // failure report only
};

// Sets the result code and names the way out of the phase.
inline UPDT_RUN_END UPDTFail(UPDT_RUN *pRun, int result, UPDT_RUN_END way = UPDT_RUN_END::Closing)
{
    pRun->result = result;
    return way;
}

// The end of every run: the ways in of UPDT_RUN_END. The exit status.
int UPDTEndRun(UPDT_RUN *pRun, UPDT_RUN_END way);

// Removes "b@ckup" of the package directory; never fails the run.
void UPDTRemoveBackupDir();

// Takes "kvr-upgrade" out of the "custom" list of every add-on package's
// service on build "7135".
void UPDTResetUpgradeStopReason();
