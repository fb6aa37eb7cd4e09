// The MTD requests of a test program built for the appliance's processor,
// which runs under qemu-user: qemu passes no MTD request or request of the
// flash driver to the kernel (it answers ENOSYS), so they could never reach
// the emulated flash through FUSE. In such a program this `ioctl` hands a
// request on a device file of the emulated flash straight to its model, in
// the calling process: the request number and the record the caller laid
// out, unchanged. Only the three requests of the driver that lays the flash
// out itself go in their carried form, as driver_request_carrier.cpp hands
// them on in a host build. Requests on any other file go to the kernel.
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "flash_request_seam.h"
#include "mtd_abi.h"
#include "next_ioctl.h"
#include "nor_flash.h"

namespace {

namespace abi = vela::appliance;

// The model and device behind fd, or false for any other file.
bool ModelOf(int fd, abi::NorFlash **ppFlash, int *pDevice)
{
    abi::FlashModelRef ref{};
    const int savedErrno = errno;
    const ssize_t cb = fgetxattr(fd, abi::kModelAttribute, &ref, sizeof(ref));
    errno = savedErrno;
    if (cb != ssize_t(sizeof(ref)) || ref.magic != abi::kModelRefMagic) {
        return false;
    }
    *ppFlash = reinterpret_cast<abi::NorFlash *>(uintptr_t(ref.address));
    *pDevice = int(ref.device);
    return true;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    abi::NorFlash *pFlash = nullptr;
    int device = -1;
    if (!ModelOf(fd, &pFlash, &device)) {
        return abi::NextIoctl()(fd, request, argument);
    }
    uint32_t units = 0;
    const abi::CarriedRequest carried = abi::CarryDriverRequest(request, argument, &units);
    const int result = pFlash->Ioctl(device, unsigned(carried.number), carried.argument);
    if (result < 0) {
        errno = -result;
        return -1;
    }
    return result;
}
