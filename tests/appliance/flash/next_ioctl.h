// The ioctl behind a test program's own: the C library's, found past the
// program's definition.
#pragma once

#include <dlfcn.h>

namespace vela::appliance {

using IoctlFn = int (*)(int, unsigned long, ...);

inline IoctlFn NextIoctl()
{
    static const IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

}  // namespace vela::appliance
