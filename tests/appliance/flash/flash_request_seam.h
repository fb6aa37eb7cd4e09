// How a test program finds the emulated flash behind one of its open
// files. The flash server answers the extended attribute kModelAttribute
// of each device file with the address of its NorFlash and the device
// number. The address holds in every process forked from the one that made
// the NorFlash (the test, the sandbox's supervisor, the server, a run in
// the appliance), as the flash's state is a shared mapping. Used where a
// request cannot travel through the kernel and FUSE to the server (a test
// program under qemu-user): see flash_request_seam.cpp.
#pragma once

#include <cstdint>

namespace vela::appliance {

inline constexpr const char kModelAttribute[] = "user.velaflash.model";
inline constexpr uint32_t kModelRefMagic = 0x564C4153;  // "VLAS"

struct FlashModelRef {
    uint64_t address;  // the NorFlash, in the processes that share it
    uint32_t device;
    uint32_t magic;
};
static_assert(sizeof(FlashModelRef) == 16);

}  // namespace vela::appliance
