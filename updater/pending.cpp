// Stand-ins for operations of the updater that are not in this build yet.
// Each one goes when its real definition lands; until then the program
// reports the mode as unavailable instead of pretending it ran.
#include "updater/log.h"
#include "updater/modes.h"

namespace {
constexpr const char kSourceName[] = "updater";
constexpr int kUnavailable = -1;

int Unavailable(const char *szWhat)
{
    UPDT_LOG("%s is not available in this build", szWhat);
    return kUnavailable;
}
}  // namespace

int UPDTRunHooks(int)
{
    return Unavailable("hooks");
}
