#include "appliance/block_devices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "appliance/loop_device.h"

namespace vela::appliance {
namespace {

// Runs a tool of the host with a fixed search path; true on exit status 0.
bool RunTool(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    char szPath[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
    char *envp[] = {szPath, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Ext2Device::Ext2Device(std::string name, uint64_t cbSize)
    : node_("/dev/" + name), cbSize_(cbSize), work_("vela-ext2"), error_(work_.error())
{
}

Ext2Device &Ext2Device::AddFile(const std::string &path, const std::string &content)
{
    files_[path] = content;
    return *this;
}

bool Ext2Device::Attach(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    std::string tree = work_.path() + "/tree";
    std::string image = work_.path() + "/image.ext2";
    std::error_code ec;
    std::filesystem::create_directories(tree, ec);
    for (const auto &[path, content] : files_) {
        std::filesystem::path file = std::filesystem::path(tree) / path;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out.good()) {
            error_ = "cannot write " + file.string();
            return false;
        }
    }
    if (ec || !RunTool({"mkfs.ext2", "-q", "-F", "-d", tree, image, std::to_string(cbSize_ / 1024)})) {
        error_ = "mkfs.ext2 of " + image + " failed";
        return false;
    }
    std::string node = node_;
    sandbox.AddSetupHook([image, node](SetupContext &context) {
        dev_t dev = 0;
        int loop = AttachLoopDevice(image, &dev);
        context.OnShutdown([loop] { close(loop); });
        context.MakeNode(node, S_IFBLK | 0660, dev);
    });
    return true;
}

}  // namespace vela::appliance
