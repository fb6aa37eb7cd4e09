// Serves a FUSE file system with a single file, which stands for the appliance's BIOS control
// device. BiosDevice collects the clock bytes and the refusals for each request. Attach copies
// these, together with the path of the record file, into a DeviceState and registers a setup hook
// that mounts a DeviceFs through ServeDevice. The FUSE callbacks reach that state as the session's
// user data: lookup and open admit only the one file, and each ioctl is appended to the record
// file before it is answered. Requests() reads that file back in the test process.
#define FUSE_USE_VERSION 35
#include "appliance/bios_device.h"

#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vela::appliance {
namespace {

constexpr const char kDeviceName[] = "velabios";
constexpr const char kDeviceFsDir[] = "/run/appliance-bios";
constexpr const char kRequestsFile[] = "/requests";
// Inode 2 is the only file; the directory holding it is FUSE_ROOT_ID.
constexpr fuse_ino_t kDeviceIno = 2;
constexpr uint32_t kClockRequest = 0xC0074B05;

// What one served device knows: its answers and where its record goes.
struct DeviceState {
    // Seven bytes holding second, minute and hour first, with the rest zero.
    std::string clock;
    std::map<uint32_t, int> refusals;
    std::string requestsPath;
};

// This is the pointer DeviceFs::Mount passes to the session, namely the DeviceFs's own state_.
DeviceState &State(fuse_req_t req)
{
    return *static_cast<DeviceState *>(fuse_req_userdata(req));
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *szName)
{
    // Only "velabios", directly under the root, exists.
    if (parent != FUSE_ROOT_ID || strcmp(szName, kDeviceName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e = {};
    e.ino = kDeviceIno;
    e.attr = OneFileAttr(kDeviceIno, 0600);
    fuse_reply_entry(req, &e);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st = OneFileAttr(ino, 0600);
    fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *pInfo)
{
    // The only other inode that can be opened is the root directory.
    if (ino != kDeviceIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // direct_io keeps reads and writes away from the page cache, so each one reaches the handlers.
    pInfo->direct_io = 1;
    fuse_reply_open(req, pInfo);
}

// One line per request: its number and the bytes handed in, in hex.
void Record(const DeviceState &state, uint32_t request, const void *pIn, size_t cbIn)
{
    // The file is opened in append mode on every request, so lines keep the order in which
    // requests arrived.
    std::ofstream out(state.requestsPath, std::ios::app);
    char szNumber[16];
    // Eight hex digits and a space take 10 bytes with the terminator, which fits in 16.
    snprintf(szNumber, sizeof(szNumber), "%08x ", request);
    out << szNumber << Hex(std::string_view(static_cast<const char *>(pIn), cbIn)) << '\n';
}

void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
             const void *pIn, size_t cbIn, size_t cbOut)
{
    const DeviceState &state = State(req);
    // Compat ioctls are refused before they are recorded, so they never appear in Requests().
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    // Recording comes before the refusal check, so refused requests are listed too.
    Record(state, cmd, pIn, cbIn);
    if (auto refusal = state.refusals.find(cmd); refusal != state.refusals.end()) {
        fuse_reply_err(req, refusal->second);
        return;
    }
    // Any request other than the clock one is answered with its own input.
    std::string answer(static_cast<const char *>(pIn), cbIn);
    if (cmd == kClockRequest) {
        answer = state.clock;
    }
    // The answer is fitted to the caller's output size. With cbIn 4 and cbOut 7, the reply is the
    // four input bytes followed by three zeros; a longer answer is cut.
    answer.resize(cbOut);
    fuse_reply_ioctl(req, 0, answer.data(), answer.size());
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops = {};
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.open = OnOpen;
    ops.ioctl = OnIoctl;
    return ops;
}();

// The mounted session, served by the supervisor's loop.
class DeviceFs {
public:
    explicit DeviceFs(DeviceState state) : state_(std::move(state)) {}

    void Mount(const std::string &mountpoint)
    {
        session_.Mount(mountpoint, "appliance-bios", "velabios", kOps, &state_);
    }
    int fd() const { return session_.fd(); }
    void ServeOne() { session_.ServeOne(); }
    void Unmount() { session_.Unmount(); }

private:
    DeviceState state_;
    FuseSession session_;
};

}  // namespace

// The clock reads 00:00:00 until SetClock is called.
BiosDevice::BiosDevice() : clock_(7, '\0'), record_("vela-bios") {}

BiosDevice &BiosDevice::SetClock(uint8_t hour, uint8_t minute, uint8_t second)
{
    clock_[0] = static_cast<char>(second);
    clock_[1] = static_cast<char>(minute);
    clock_[2] = static_cast<char>(hour);
    return *this;
}

BiosDevice &BiosDevice::Refuse(uint32_t request, int error)
{
    // Refusing the same request again replaces its errno.
    refusals_[request] = error;
    return *this;
}

bool BiosDevice::Attach(Sandbox &sandbox)
{
    if (!record_.error().empty()) {
        return false;
    }
    // The hook captures a copy of this state, so SetClock or Refuse calls after Attach do not
    // reach the served device.
    DeviceState state{clock_, refusals_, record_.path() + kRequestsFile};
    sandbox.AddSetupHook([state](SetupContext &context) {
        ServeDevice(context, std::make_shared<DeviceFs>(state), kDeviceFsDir, kDeviceName, kBiosDevicePath);
    });
    return true;
}

std::vector<BiosRequest> BiosDevice::Requests() const
{
    std::vector<BiosRequest> requests;
    std::ifstream in(record_.path() + kRequestsFile);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        // The number before the first space is parsed as hex, and the rest is unhexed into the
        // data. Lines without a space are skipped.
        requests.push_back({static_cast<uint32_t>(std::stoul(line.substr(0, space), nullptr, 16)),
                            Unhex(line.substr(space + 1))});
    }
    return requests;
}

}  // namespace vela::appliance
