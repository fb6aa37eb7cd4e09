/*
 * When UPDTStart reports the run finished, its exit status is returned; otherwise the arguments
 * choose a mode.
 */
#include "updater/modes.h"

int main(int argc, char **argv)
{
    UPDT_RUN_FLAGS flags = {};
    int exitStatus = 0;
    if (UPDTStart(argc, argv, &flags, &exitStatus)) {
        return exitStatus;
    }
    return UPDTDispatch(argc, argv, &flags);
}
