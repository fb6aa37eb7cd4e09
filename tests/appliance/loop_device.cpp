/*
 * Attaches an image file to a free loop device through /dev/loop-control, asking for a new device
 * whenever another process claims the offered one first. The returned descriptor keeps the device
 * bound, and autoclear detaches it once that descriptor and any mounts of it are gone.
 */
#include "appliance/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/scoped.h"

namespace vela::appliance {
namespace {

constexpr int kAttempts = 50;

// Reads errno when it is called, so it must be built before anything else can change errno.
std::runtime_error Failure(const std::string &what)
{
    return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

int AttachLoopDevice(const std::string &image, dev_t *pDev)
{
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) {
        throw Failure("open /dev/loop-control");
    }
    UniqueFd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.valid()) {
        throw Failure("open " + image);
    }
    // Tests running in parallel may take the free device between the two
    // requests: then ask again.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // A negative result means no free device can be had; the loop stops and the failure is
        // thrown with that errno.
        int minor = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (minor < 0) {
            break;
        }
        UniqueFd loop(open(("/dev/loop" + std::to_string(minor)).c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.valid()) {
            // A failure to open the node uses up one attempt and asks for another number.
            continue;
        }
        loop_config config = {};
        config.fd = static_cast<uint32_t>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // LOOP_CONFIGURE sets the backing file and the flags in one call. EBUSY means another
        // process bound the device after it was reported free, so another is requested, up to 50
        // attempts in all.
        if (ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) {
                continue;
            }
            break;
        }
        struct stat st = {};
        if (fstat(loop.get(), &st) != 0) {
            break;
        }
        *pDev = st.st_rdev;
        // release hands the descriptor to the caller, who must close it.
        return loop.release();
    }
    // Also reached after 50 busy devices, in which case the message carries EBUSY.
    throw Failure("attach a loop device to " + image);
}

}  // namespace vela::appliance
