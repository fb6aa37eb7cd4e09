/*
 * Serves the install flag file from a one-file progress file system in the sandbox's supervisor
 * and records every write to it. Attach registers a setup hook that mounts the file system, links
 * the flag path to it and, after each request, appends the hex of each write event as one line of
 * a file in the record directory. Writes, called in the test process, reads those lines back in
 * order and unhexes them.
 */
#include "appliance/kernel_flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "appliance/progress_fs.h"
#include "appliance/sandbox_internal.h"
#include "core/scoped.h"

namespace vela::appliance {
namespace {

constexpr const char kFlagName[] = "vela_install_flag";
constexpr const char kFlagFsDir[] = "/run/appliance-kernel";
constexpr const char kWritesFile[] = "/writes";

}  // namespace

InstallFlagRecorder::InstallFlagRecorder(std::string initial)
    : initial_(std::move(initial)), record_("vela-flag")
{
}

bool InstallFlagRecorder::Attach(Sandbox &sandbox)
{
    if (!record_.error().empty()) {
        return false;
    }
    std::string writesPath = record_.path() + kWritesFile;
    // The hook may run after Attach returns, so it holds its own copies rather than referring to
    // this object.
    std::string initial = initial_;
    sandbox.AddSetupHook([writesPath, initial](SetupContext &context) {
        auto fs = std::make_shared<ProgressFs>(initial, kFlagName);
        ServeDevice(context, fs, kFlagFsDir, kFlagName, kInstallFlagPath, [fs, writesPath] {
            // Opened in append mode for each request, so lines from successive requests add up;
            // events of any kind other than 'W' are dropped.
            std::ofstream out(writesPath, std::ios::app);
            for (const ProgressEvent &event : fs->TakeEvents()) {
                if (event.kind == 'W') {
                    out << Hex(event.data) << '\n';
                }
            }
        });
    });
    return true;
}

std::vector<std::string> InstallFlagRecorder::Writes() const
{
    std::vector<std::string> writes;
    std::ifstream in(record_.path() + kWritesFile);
    std::string line;
    // Before any write the file does not exist, so getline fails at once and the vector comes back
    // empty.
    while (std::getline(in, line)) {
        writes.push_back(Unhex(line));
    }
    return writes;
}

}  // namespace vela::appliance
