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
constexpr fuse_ino_t kDeviceIno = 2;
constexpr uint32_t kClockRequest = 0xC0074B05;

// What one served device knows: its answers and where its record goes.
struct DeviceState {
    std::string clock;
    std::map<uint32_t, int> refusals;
    std::string requestsPath;
};

DeviceState &State(fuse_req_t req)
{
    return *static_cast<DeviceState *>(fuse_req_userdata(req));
}

struct stat Attr(fuse_ino_t ino)
{
    struct stat st = {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
    }
    return st;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *szName)
{
    if (parent != FUSE_ROOT_ID || strcmp(szName, kDeviceName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e = {};
    e.ino = kDeviceIno;
    e.attr = Attr(kDeviceIno);
    fuse_reply_entry(req, &e);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st = Attr(ino);
    fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *pInfo)
{
    if (ino != kDeviceIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    pInfo->direct_io = 1;
    fuse_reply_open(req, pInfo);
}

// One line per request: its number and the bytes handed in, in hex.
void Record(const DeviceState &state, uint32_t request, const void *pIn, size_t cbIn)
{
    std::ofstream out(state.requestsPath, std::ios::app);
    char szNumber[16];
    snprintf(szNumber, sizeof(szNumber), "%08x ", request);
    out << szNumber;
    const auto *pBytes = static_cast<const unsigned char *>(pIn);
    for (size_t i = 0; i < cbIn; ++i) {
        char szByte[3];
        snprintf(szByte, sizeof(szByte), "%02x", pBytes[i]);
        out << szByte;
    }
    out << '\n';
}

void OnIoctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
             const void *pIn, size_t cbIn, size_t cbOut)
{
    const DeviceState &state = State(req);
    if (flags & FUSE_IOCTL_COMPAT) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    Record(state, cmd, pIn, cbIn);
    if (auto refusal = state.refusals.find(cmd); refusal != state.refusals.end()) {
        fuse_reply_err(req, refusal->second);
        return;
    }
    std::string answer(static_cast<const char *>(pIn), cbIn);
    if (cmd == kClockRequest) {
        answer = state.clock;
    }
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
    ~DeviceFs()
    {
        Unmount();
        free(buf_.mem);
    }
    DeviceFs(const DeviceFs &) = delete;
    DeviceFs &operator=(const DeviceFs &) = delete;

    void Mount(const std::string &mountpoint)
    {
        const char *argv[] = {"appliance-bios", "-o", "fsname=appliance-bios,subtype=velabios", nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
        pSession_ = fuse_session_new(&args, &kOps, sizeof(kOps), &state_);
        if (pSession_ == nullptr) {
            throw std::system_error(ENODEV, std::generic_category(), "fuse_session_new failed");
        }
        errno = 0;
        if (fuse_session_mount(pSession_, mountpoint.c_str()) != 0) {
            throw std::system_error(errno != 0 ? errno : ENODEV, std::generic_category(),
                                    "cannot mount FUSE at " + mountpoint);
        }
        mounted_ = true;
    }
    int fd() const { return fuse_session_fd(pSession_); }
    void ServeOne()
    {
        if (fuse_session_receive_buf(pSession_, &buf_) > 0) {
            fuse_session_process_buf(pSession_, &buf_);
        }
    }
    void Unmount()
    {
        if (pSession_ == nullptr) {
            return;
        }
        if (mounted_) {
            fuse_session_unmount(pSession_);
            mounted_ = false;
        }
        fuse_session_destroy(pSession_);
        pSession_ = nullptr;
    }

private:
    DeviceState state_;
    fuse_session *pSession_ = nullptr;
    bool mounted_ = false;
    fuse_buf buf_ = {};
};

std::string Unhex(const std::string &text)
{
    std::string data;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        data += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return data;
}

}  // namespace

BiosDevice::BiosDevice() : clock_(7, '\0')
{
    char szTemplate[] = "/tmp/vela-bios-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = szTemplate;
}

BiosDevice::~BiosDevice()
{
    std::error_code ec;
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_, ec);
    }
}

BiosDevice &BiosDevice::SetClock(uint8_t hour, uint8_t minute, uint8_t second)
{
    clock_[0] = static_cast<char>(second);
    clock_[1] = static_cast<char>(minute);
    clock_[2] = static_cast<char>(hour);
    return *this;
}

BiosDevice &BiosDevice::Refuse(uint32_t request, int error)
{
    refusals_[request] = error;
    return *this;
}

bool BiosDevice::Attach(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    // The supervisor shares the host's /tmp, so the record reaches the
    // test process through a file there.
    DeviceState state{clock_, refusals_, dir_ + kRequestsFile};
    sandbox.AddSetupHook([state](SetupContext &context) {
        auto fs = std::make_shared<DeviceFs>(state);
        const std::string mountDir = context.HostPath(kDeviceFsDir);
        std::filesystem::create_directories(mountDir);
        fs->Mount(mountDir);
        const std::string target = std::string(kDeviceFsDir) + "/" + kDeviceName;
        if (symlink(target.c_str(), context.HostPath(kBiosDevicePath).c_str()) != 0) {
            throw std::runtime_error(std::string("symlink ") + kBiosDevicePath + ": " + strerror(errno));
        }
        context.Watch(fs->fd(), [fs] { fs->ServeOne(); });
        context.OnShutdown([fs] { fs->Unmount(); });
    });
    return true;
}

std::vector<BiosRequest> BiosDevice::Requests() const
{
    std::vector<BiosRequest> requests;
    std::ifstream in(dir_ + kRequestsFile);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        requests.push_back({static_cast<uint32_t>(std::stoul(line.substr(0, space), nullptr, 16)),
                            Unhex(line.substr(space + 1))});
    }
    return requests;
}

}  // namespace vela::appliance
