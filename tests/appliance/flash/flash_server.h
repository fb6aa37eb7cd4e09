// Serves the devices of a NorFlash (six, or eight when its driver lays it
// out itself) as the files mtd0 to mtd5 (mtd7) of a FUSE file system, from
// a child process, in the caller's mount namespace.
// Regular files, not character devices: programs that only open, read,
// write and send ioctls (the updater, dd, flashcp, flash_lock, mtd_debug)
// work on them; flash_erase does not, as its libmtd insists on a character
// device and on /proc/mtd or /sys/class/mtd. The kernel hands a program's
// read or write of more than 1 MiB to the model as several calls.
#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "nor_flash.h"

namespace vela::appliance {

class FlashServer {
public:
    FlashServer() = default;
    // Stops the server unless it was released.
    ~FlashServer();
    FlashServer(FlashServer &&other) noexcept;
    FlashServer &operator=(FlashServer &&other) noexcept;
    FlashServer(const FlashServer &) = delete;
    FlashServer &operator=(const FlashServer &) = delete;

    // Mounts the devices at mountPoint (an existing directory) and returns
    // once the files are visible there. On failure the result is not
    // running() and *error says why.
    static FlashServer Start(NorFlash &flash, const std::string &mountPoint, std::string *error = nullptr);

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Unmounts and waits for the server. True when it ended cleanly.
    bool Stop();
    // Leaves the server running after this object is gone: it ends by
    // itself when the process that started it ends (also across exec).
    pid_t Release();

private:
    explicit FlashServer(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Mounts the flash at <sandboxRoot>/dev/.flash and makes the sandbox's
// /dev/mtd0 to /dev/mtd5 (mtd7) links to its files. Meant to run inside the
// sandbox's mount namespace before it changes its root; the server lives
// until the calling process ends. The server's pid, or -1 (with a line on
// standard error).
pid_t MountFlashInto(const std::string &sandboxRoot, NorFlash &flash);

// A setup hook of the emulated appliance (Sandbox::AddSetupHook) that
// serves flash there with MountFlashInto; it throws std::runtime_error
// when it cannot.
inline auto ServeFlashHook(NorFlash &flash)
{
    return [pFlash = &flash](auto &context) {
        if (MountFlashInto(context.root(), *pFlash) < 0) {
            throw std::runtime_error("cannot serve the flash");
        }
    };
}

}  // namespace vela::appliance
