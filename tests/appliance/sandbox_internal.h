// What the test process and the sandbox's supervisor share: the
// configuration handed over by fork, the layout of the temporary directory
// and the messages on the pipes between them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appliance/sandbox.h"

namespace vela::appliance {

struct LayoutItem {
    enum class Kind { Dir, File, Symlink, Bind };
    Kind kind;
    std::string path;  // sandbox path
    std::string text;  // file content, symlink target or host path
    mode_t mode = 0;
    bool readOnly = true;
};

struct DeviceNode {
    std::string name;
    mode_t mode;
    dev_t dev;
};

struct SandboxConfig {
    std::string tempDir;  // on the host, removed by the test process
    bool installer = false;
    std::vector<std::pair<std::string, std::string>> kernelFlags;
    std::vector<std::pair<std::string, std::string>> etcDefaults;
    std::vector<DeviceNode> devices;
    std::vector<LayoutItem> layout;
    std::optional<std::string> progress;
    std::vector<SetupHook> hooks;
    std::optional<Emulation> emulation;  // paths inside the appliance

    // Everything below lives on a tmpfs that only the supervisor's
    // namespace sees, so it vanishes with the namespace.
    std::string nsDir() const { return tempDir + "/ns"; }
    std::string rootDir() const { return nsDir() + "/root"; }
    std::string upperDir() const { return nsDir() + "/upper"; }
    std::string workDir() const { return nsDir() + "/work"; }
};

// Where the progress file system is mounted inside the appliance; the
// progress file is bound from it onto its name.
inline constexpr const char kProgressDir[] = "/run/appliance-status";
inline constexpr const char kProgressPath[] = "/tmp/update.progress";
inline constexpr const char kUpdateLogPath[] = "/var/log/velaupdate.log";
inline constexpr const char kMessagePath[] = "/tmp/update.message";
// Fresh tmpfs mounts of the appliance, whose content counts as changes.
inline constexpr const char *kFreshDirs[] = {"/tmp", "/run", "/var/log"};

// Supervisor -> test process: the setup's outcome.
enum class SetupStatus : uint8_t { Ok = 0, Failed = 1, Unavailable = 2 };
// Test process -> supervisor.
inline constexpr char kCmdSync = 'S';
inline constexpr char kCmdQuit = 'Q';

// Joins a sandbox path to a directory; rejects relative paths and "..".
std::string JoinSandboxPath(const std::string &dir, std::string_view sandboxPath);

// Blocking, whole-buffer pipe I/O; false on error or end of file.
bool WriteAll(int fd, const void *pData, size_t cb);
bool ReadExact(int fd, void *pData, size_t cb);

class Message {
public:
    void PutU8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void PutU64(uint64_t v) { buf_.append(reinterpret_cast<const char *>(&v), sizeof(v)); }
    void PutString(std::string_view s)
    {
        PutU64(s.size());
        buf_.append(s);
    }
    bool Send(int fd) const;
    const std::string &bytes() const { return buf_; }

private:
    std::string buf_;
};

// Reads what a Message wrote, straight from the pipe.
class MessageReader {
public:
    explicit MessageReader(int fd) : fd_(fd) {}
    uint8_t U8();
    uint64_t U64();
    std::string String();

private:
    int fd_;
};

// Reads a file of the appliance through a descriptor of its root, resolving
// symbolic links inside the appliance.
std::optional<std::string> ReadFileIn(int rootFd, std::string_view sandboxPath);

// The supervisor: builds the appliance in a new namespace, reports the
// setup's outcome on replyFd and serves commands from commandFd. Never
// returns.
[[noreturn]] void RunSupervisor(const SandboxConfig &config, int commandFd, int replyFd);

}  // namespace vela::appliance
