// The appliance kernel's flag file "/proc/sys/kernel/vela_install_flag"
// with every write to it recorded, as the boot device lock's users count on
// it. The file is served by a one-file FUSE file system of the sandbox's
// supervisor; "/proc/sys/kernel/vela_install_flag" is a symbolic link to it.
#pragma once

#include <string>
#include <vector>

#include "appliance/fuse_device.h"
#include "appliance/sandbox.h"

namespace vela::appliance {

inline constexpr const char kInstallFlagPath[] = "/proc/sys/kernel/vela_install_flag";

class InstallFlagRecorder {
public:
    explicit InstallFlagRecorder(std::string initial = "0\n");
    InstallFlagRecorder(const InstallFlagRecorder &) = delete;
    InstallFlagRecorder &operator=(const InstallFlagRecorder &) = delete;

    // Hooks the file into the sandbox, before it starts. False with error()
    // set on failure.
    bool Attach(Sandbox &sandbox);
    const std::string &error() const { return record_.error(); }

    // The bytes of each write so far, in order.
    std::vector<std::string> Writes() const;

private:
    std::string initial_;
    // The supervisor shares the host's /tmp, so it hands the writes to the
    // test process through a file there.
    RecordDir record_;
};

}  // namespace vela::appliance
