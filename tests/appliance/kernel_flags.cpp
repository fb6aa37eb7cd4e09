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

// One line per write, its bytes in hex, so a write of any byte survives.
std::string Hex(const std::string &data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::string Unhex(const std::string &text)
{
    std::string data;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        data += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return data;
}

}  // namespace

InstallFlagRecorder::InstallFlagRecorder(std::string initial) : initial_(std::move(initial))
{
    char szTemplate[] = "/tmp/vela-flag-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = szTemplate;
}

InstallFlagRecorder::~InstallFlagRecorder()
{
    std::error_code ec;
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_, ec);
    }
}

bool InstallFlagRecorder::Attach(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    // The supervisor shares the host's /tmp, so it can hand the writes to
    // the test process through a file there.
    std::string writesPath = dir_ + kWritesFile;
    std::string initial = initial_;
    sandbox.AddSetupHook([writesPath, initial](SetupContext &context) {
        auto fs = std::make_shared<ProgressFs>(initial, kFlagName);
        std::string mountDir = context.HostPath(kFlagFsDir);
        std::filesystem::create_directories(mountDir);
        fs->Mount(mountDir);
        std::string target = std::string(kFlagFsDir) + "/" + kFlagName;
        if (symlink(target.c_str(), context.HostPath(kInstallFlagPath).c_str()) != 0) {
            throw std::runtime_error(std::string("symlink ") + kInstallFlagPath + ": " + strerror(errno));
        }
        context.Watch(fs->fd(), [fs, writesPath] {
            fs->ServeOne();
            std::ofstream out(writesPath, std::ios::app);
            for (const ProgressEvent &event : fs->TakeEvents()) {
                if (event.kind == 'W') {
                    out << Hex(event.data) << '\n';
                }
            }
        });
        context.OnShutdown([fs] { fs->Unmount(); });
    });
    return true;
}

std::vector<std::string> InstallFlagRecorder::Writes() const
{
    std::vector<std::string> writes;
    std::ifstream in(dir_ + kWritesFile);
    std::string line;
    while (std::getline(in, line)) {
        writes.push_back(Unhex(line));
    }
    return writes;
}

}  // namespace vela::appliance
