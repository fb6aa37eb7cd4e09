// GoogleTest fixture for scenarios on the emulated appliance: a sandbox with
// the standard devices and the updater under test at /upd@te/updater, whose
// directory is the package directory. Configure sandbox_ in the test, then
// run; the sandbox starts on the first run.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "appliance/sandbox.h"

namespace vela::appliance {

inline constexpr const char kUpdaterPath[] = "/upd@te/updater";

class ApplianceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string &why = WhyUnavailable(); !why.empty()) {
            GTEST_SKIP() << "no emulated appliance on this machine: " << why;
        }
        sandbox_.AddStandardDevices();
#ifdef VELA_UPDATER_PATH
        sandbox_.InstallProgram(VELA_UPDATER_PATH, kUpdaterPath);
#endif
#ifdef VELA_UPDATER_EMULATOR
        // The updater under test is the appliance's 32-bit ARM build.
        Emulation emulation;
        emulation.emulator = VELA_UPDATER_EMULATOR;
        emulation.loader = VELA_UPDATER_LOADER;
        std::istringstream dirs(VELA_UPDATER_LIBRARY_DIRS);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            emulation.libraryDirs.push_back(dir);
        }
        emulation.preload = VELA_UPDATER_PRELOAD;
        emulation.machine = EM_ARM;
        sandbox_.SetEmulation(emulation);
#endif
    }

    // Starts the sandbox if needed; false (with a test failure) when it
    // cannot be built.
    bool StartAppliance()
    {
        if (!sandbox_.started() && !sandbox_.Start()) {
            ADD_FAILURE() << "cannot build the appliance: " << sandbox_.error();
            return false;
        }
        return true;
    }

    RunResult RunUpdater(const std::vector<std::string> &args, const RunOptions &options = {})
    {
        std::vector<std::string> argv = {kUpdaterPath};
        argv.insert(argv.end(), args.begin(), args.end());
        return StartAppliance() ? sandbox_.Run(argv, options) : RunResult{};
    }

    RunResult RunInAppliance(const std::function<int()> &fn, const RunOptions &options = {})
    {
        return StartAppliance() ? sandbox_.RunFunction(fn, options) : RunResult{};
    }

    Sandbox sandbox_;

private:
    // Builds one bare sandbox per test program: when the machine lacks
    // root, namespaces, overlayfs or FUSE, every scenario skips.
    static const std::string &WhyUnavailable()
    {
        static const std::string why = [] {
            Sandbox probe;
            if (probe.Start() || !probe.unavailable()) {
                return std::string();
            }
            return probe.error();
        }();
        return why;
    }
};

}  // namespace vela::appliance
