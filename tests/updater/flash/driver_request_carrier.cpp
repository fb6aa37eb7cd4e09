// The flash driver that lays the flash out itself takes its format
// request's unit count as the argument itself, and its layout and table
// requests move 32 and 64 bytes although their numbers encode 4. FUSE, which
// serves the emulated flash, can only carry as many bytes as a number
// encodes, from the address the argument gives. So in this test program the
// three requests reach the emulated flash in a carried form (the count by
// address, the records with their true sizes); every other request passes
// unchanged. The updater's code is the same as on the appliance.
#include <sys/ioctl.h>

#include <cstdarg>
#include <cstdint>

#include "mtd_abi.h"
#include "next_ioctl.h"

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    uint32_t units = 0;
    const vela::appliance::CarriedRequest carried = vela::appliance::CarryDriverRequest(request, argument, &units);
    return vela::appliance::NextIoctl()(fd, carried.number, carried.argument);
}
