// Loop devices for the block devices of the emulated appliance.
#pragma once

#include <sys/types.h>

#include <string>

namespace vela::appliance {

// Binds a free loop device to the image file. The kernel clears the device
// once its last user (the returned descriptor, a mount of it) is gone, so
// nothing outlives the sandbox. Returns the loop device's descriptor and
// stores its device number in *pDev; throws std::runtime_error.
int AttachLoopDevice(const std::string &image, dev_t *pDev);

}  // namespace vela::appliance
