/*
 * Emulates a NOR flash array for tests: one anonymous shared mapping holds a State record (mutex,
 * windows, call counters, faults, log, armed stop), a one-byte-per-block lock map and the array
 * bytes, so every process forked after construction sees and changes the same flash. Each request
 * checks the device, takes the process-shared Guard, counts the call per device and operation,
 * matches injected faults, applies the operation and appends a log entry. Writes, erases,
 * placements and entry updates count as changes toward an armed stop, which can scramble the
 * touched blocks and kill the calling process once the lock is released. Two layouts exist: a
 * directory of 256-byte records with six windows, or eight partitions laid out by driver requests.
 * Test-side accessors read and set bytes, locks, faults and the log under the same lock.
 */
#include "nor_flash.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>

#include "mtd_abi.h"

namespace vela::appliance {

namespace {

// Fixed capacities, since faults and log live in the fixed-size shared State.
constexpr size_t kMaxFaults = 64;
constexpr size_t kLogCapacity = 32768;

// Indexed by FlashOp's value, so the order must follow the enum's.
constexpr const char *kOpNames[kFlashOpCount] = {
    "open", "read", "write", "truncate", "getinfo", "erase", "lock", "unlock", "place", "setentry", "ioctl",
    "format", "layout", "gettable",
};

// These types are stored in the shared State and copied in and out of it member by member.
static_assert(std::is_trivially_copyable_v<FlashFault>);
static_assert(std::is_trivially_copyable_v<FlashLogEntry>);
static_assert(std::is_trivially_copyable_v<FlashWindow>);

uint32_t LoadLe32(const uint8_t *p)
{
    // Byte 0 is the least significant whatever the host's order: bytes 78 56 34 12 give
    // 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(value >> (8 * i));
    }
}

void EncodeRecord(uint8_t *p, const FisRecord &record)
{
    // Zeroing the whole record first gives the name its terminator; CheckLayout keeps names below
    // 16 bytes.
    std::memset(p, 0, kFisRecordSize);
    std::memcpy(p, record.name.data(), record.name.size());
    StoreLe32(p + kFisFlashBaseAt, record.flashBase);
    StoreLe32(p + kFisMemBaseAt, record.memBase);
    StoreLe32(p + kFisSizeAt, record.size);
    StoreLe32(p + kFisEntryPointAt, record.entryPoint);
    StoreLe32(p + kFisDataLengthAt, record.dataLength);
}

FisRecord DecodeRecord(const uint8_t *p)
{
    FisRecord record;
    // A name filling all 16 bytes has no terminator and is read as 16 characters.
    record.name.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), kFisNameSize));
    record.flashBase = LoadLe32(p + kFisFlashBaseAt);
    record.memBase = LoadLe32(p + kFisMemBaseAt);
    record.size = LoadLe32(p + kFisSizeAt);
    record.entryPoint = LoadLe32(p + kFisEntryPointAt);
    record.dataLength = LoadLe32(p + kFisDataLengthAt);
    return record;
}

bool SameName(std::string_view a, std::string_view b)
{
    // Case-insensitive, and only for names of equal length.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

size_t RoundUp(size_t value, size_t unit)
{
    // RoundUp(5, 4) is 8; an exact multiple stays as it is.
    return (value + unit - 1) / unit * unit;
}

// The parent of pid from /proc, or 0.
pid_t ParentOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        return 0;
    }
    char text[1024] = {};
    const size_t cb = std::fread(text, 1, sizeof(text) - 1, file);
    std::fclose(file);
    text[cb] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const char *end = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    // Any failure to read or parse yields 0, which ends KillBranch's walk.
    if (end == nullptr || std::sscanf(end + 1, " %c %d", &state, &parent) != 2) {
        return 0;
    }
    return pid_t(parent);
}

// SIGKILL to pid and its ancestors below survivor, the eldest first so that
// none of them sees a child die and goes on; pid alone when survivor is no
// ancestor of it.
void KillBranch(pid_t pid, pid_t survivor)
{
    std::vector<pid_t> branch;
    // The walk stops at survivor, at pid 1, or at 0 from a failed lookup; with survivor S over A
    // over B over pid, branch becomes pid, B, A.
    for (pid_t p = pid; p > 1 && p != survivor; p = ParentOf(p)) {
        branch.push_back(p);
    }
    // If the walk did not end directly below survivor (no survivor given, pid being survivor, or
    // the walk reaching init or a failed lookup), only pid is killed.
    if (survivor <= 0 || branch.empty() || ParentOf(branch.back()) != survivor) {
        branch.assign(1, pid);
    }
    // Reverse order kills A first, then B, then pid.
    for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
        kill(*it, SIGKILL);
    }
}

}  // namespace

const char *FlashOpName(FlashOp op)
{
    // op must be below kFlashOpCount.
    return kOpNames[static_cast<size_t>(op)];
}

FlashLayout SixPartitionLayout(uint32_t eraseBlockSize, const std::array<uint32_t, kFlashDevices> &blocks,
                               uint32_t spareBlocks)
{
    static constexpr const char *kNames[kFlashDevices] = {"RedBoot", "zImage", "rd.gz",
                                                           "vendor", "RedBoot Config", "FIS Directory"};
    FlashLayout layout;
    layout.eraseBlockSize = eraseBlockSize;
    uint32_t offset = 0;
    for (int i = 0; i < kFlashDevices; ++i) {
        // Partitions follow each other from 0: with {2,8,8,1,1,1} blocks the bases are 0, 2, 10,
        // 18, 19 and 20 blocks.
        layout.directory.push_back({.name = kNames[i], .flashBase = offset, .size = blocks[i] * eraseBlockSize});
        offset += blocks[i] * eraseBlockSize;
    }
    // Spare blocks lie after the last partition, in no record.
    layout.arraySize = offset + spareBlocks * eraseBlockSize;
    return layout;
}

std::string SeededBytes(size_t cb, uint32_t seed)
{
    std::string bytes(cb, '\0');
    uint32_t state = 0x9E3779B9u * (seed + 1u);
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        // Each byte is taken from the state's upper half masked with 0xFE, so every byte is even
        // and never 0xFF; the same seed always gives the same bytes.
        c = char((state >> 16) & 0xFE);
    }
    return bytes;
}

FlashLayout SeededSixPartitionLayout(uint32_t eraseBlockSize, const std::array<uint32_t, kFlashDevices> &blocks,
                                     uint32_t spareBlocks, uint32_t firstSeed,
                                     const std::function<uint32_t(const FisRecord &)> &dataLength)
{
    FlashLayout layout = SixPartitionLayout(eraseBlockSize, blocks, spareBlocks);
    for (size_t i = 0; i < layout.directory.size(); ++i) {
        FisRecord &record = layout.directory[i];
        // Without a dataLength function each record's data is 100 bytes shorter than its record.
        record.dataLength = dataLength ? dataLength(record) : record.size - 100;
        // The directory partition gets no content, since the constructor writes the directory
        // there.
        if (record.name != "FIS Directory") {
            // Each record's bytes use their own seed, firstSeed plus its index.
            const std::string bytes = SeededBytes(record.dataLength, firstSeed + uint32_t(i));
            layout.contents.push_back({record.flashBase, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        }
    }
    return layout;
}

// Sits at the start of the mapping; the lock map and the array follow at the offsets it holds.
struct NorFlash::State {
    pthread_mutex_t mutex;
    uint32_t arraySize = 0;
    uint32_t eraseBlockSize = 0;
    uint32_t blockCount = 0;
    // Absolute offset of the first directory record; with the driver layout it equals arraySize,
    // so no directory scan finds a record.
    uint32_t directoryOffset = 0;
    // kDriverPartitions with the driver layout.
    int deviceCount = kFlashDevices;
    bool driverLayout = false;
    // Used only when driverLayout is set.
    DriverPartition table[kDriverPartitions] = {};
    FlashWindow windows[kMaxFlashDevices];
    // Per device and operation, counting from 1 at the first call after construction or ResetLog.
    uint32_t calls[kMaxFlashDevices][kFlashOpCount] = {};
    uint32_t faultCount = 0;
    FlashFault faults[kMaxFaults];
    // Keeps counting past kLogCapacity, while only the first kLogCapacity entries are kept.
    uint64_t logCount = 0;
    FlashLogEntry log[kLogCapacity];
    // Byte offsets from the start of the mapping, used by LockMap and Array.
    size_t lockMapAt = 0;
    size_t arrayAt = 0;
    FlashStop stop;
    // Changes since ArmStop or ResetLog, compared with the armed stop's change number.
    uint32_t changes = 0;
    bool stopFired = false;
    // Process a fired stop kills, set through SetCaller; 0 makes StopHere kill the process calling
    // the model.
    pid_t caller = 0;
};

// The state is shared with other processes, so the lock is process-shared
// and robust: a child killed while holding it does not stall the test.
class NorFlash::Guard {
public:
    explicit Guard(State *state) : mutex_(&state->mutex)
    {
        if (pthread_mutex_lock(mutex_) == EOWNERDEAD) {
            // Marked consistent so later lockers go on; whatever the dead owner left half done
            // stays as it is.
            pthread_mutex_consistent(mutex_);
        }
    }
    ~Guard() { pthread_mutex_unlock(mutex_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    pthread_mutex_t *mutex_;
};

namespace {

FlashWindows WindowsOf(const FlashLayout &layout)
{
    if (layout.windows) {
        // Given windows win; otherwise the first six directory records give them, and a device
        // with no record keeps an empty window at 0.
        return *layout.windows;
    }
    FlashWindows windows{};
    for (size_t i = 0; i < size_t(kFlashDevices) && i < layout.directory.size(); ++i) {
        windows[i] = {layout.directory[i].flashBase, layout.directory[i].size};
    }
    return windows;
}

uint32_t DirectoryOffsetOf(const FlashLayout &layout)
{
    // An explicit offset wins over the record named "FIS Directory", which is matched
    // case-insensitively.
    if (layout.directoryOffset) {
        return *layout.directoryOffset;
    }
    for (const FisRecord &record : layout.directory) {
        if (SameName(record.name, "FIS Directory")) {
            return record.flashBase;
        }
    }
    throw std::invalid_argument("no \"FIS Directory\" record and no directory offset");
}

void CheckLayout(const FlashLayout &layout, const FlashWindows &windows, uint32_t directoryOffset)
{
    if (layout.arraySize == 0 || layout.eraseBlockSize == 0) {
        throw std::invalid_argument("array and erase block sizes must not be 0");
    }
    for (const FlashWindow &window : windows) {
        // 64-bit sums, so a window near the 32-bit limit cannot wrap past the check.
        if (uint64_t(window.offset) + window.size > layout.arraySize) {
            throw std::invalid_argument("a window lies beyond the array");
        }
    }
    for (const FisRecord &record : layout.directory) {
        if (record.name.size() >= kFisNameSize) {
            throw std::invalid_argument("directory name too long: " + record.name);
        }
    }
    // One record more than the directory holds, for the erased first byte that ends the list: six
    // records at block 20 need 7 * 256 bytes from there.
    if (uint64_t(directoryOffset) + (layout.directory.size() + 1) * kFisRecordSize > layout.arraySize) {
        throw std::invalid_argument("the directory does not fit into the array");
    }
    for (const FlashContent &content : layout.contents) {
        if (uint64_t(content.offset) + content.bytes.size() > layout.arraySize) {
            throw std::invalid_argument("content lies beyond the array");
        }
    }
}

void CheckDriverLayout(const FlashLayout &layout)
{
    // A driver layout must be whole erase blocks, as its partitions are counted in blocks.
    if (layout.arraySize == 0 || layout.eraseBlockSize == 0 || layout.arraySize % layout.eraseBlockSize != 0) {
        throw std::invalid_argument("the array must be whole erase blocks");
    }
    // Windows come from the table instead, and no directory exists.
    if (!layout.directory.empty() || layout.windows || layout.directoryOffset) {
        throw std::invalid_argument("the driver's own layout has no directory and no given windows");
    }
    uint64_t end = 0;
    for (const DriverPartition &partition : *layout.driverTable) {
        if (partition.size % layout.eraseBlockSize != 0 || partition.dataLength > partition.size) {
            throw std::invalid_argument("a partition is not whole erase blocks or its data exceeds it");
        }
        // Summed in 64 bits, so the partitions cannot wrap past the check below.
        end += partition.size;
    }
    if (end > layout.arraySize) {
        throw std::invalid_argument("the partitions lie beyond the array");
    }
    for (const FlashContent &content : layout.contents) {
        if (uint64_t(content.offset) + content.bytes.size() > layout.arraySize) {
            throw std::invalid_argument("content lies beyond the array");
        }
    }
}

}  // namespace

NorFlash::NorFlash(const FlashLayout &layout)
{
    const bool driverLayout = layout.driverTable.has_value();
    FlashWindows windows{};
    // For the driver layout this stays arraySize, so directory scans start at the array's end and
    // find no record.
    uint32_t directoryOffset = layout.arraySize;
    if (driverLayout) {
        CheckDriverLayout(layout);
    } else {
        windows = WindowsOf(layout);
        directoryOffset = DirectoryOffsetOf(layout);
        CheckLayout(layout, windows, directoryOffset);
    }

    // Rounded up, so a partial last block still gets a lock map byte.
    const uint32_t blockCount = uint32_t(RoundUp(layout.arraySize, layout.eraseBlockSize) / layout.eraseBlockSize);
    const size_t lockMapAt = RoundUp(sizeof(State), 64);
    // Mapping: State, then the lock map at the next 64-byte boundary, then the array at the next
    // 64-byte boundary after the lock map's blockCount bytes.
    const size_t arrayAt = RoundUp(lockMapAt + blockCount, 64);
    mappingSize_ = arrayAt + layout.arraySize;
    // MAP_SHARED and anonymous: shared with every child forked afterwards and zero-filled, so
    // every block starts unlocked.
    void *mapping = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw std::runtime_error("cannot map the flash state");
    }
    // Placement new value-initializes State inside the mapping; the destructor only unmaps and
    // never runs ~State.
    state_ = new (mapping) State();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Process-shared so forked children can lock it, robust so Guard can recover from a dead
    // owner.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&state_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    state_->arraySize = layout.arraySize;
    state_->eraseBlockSize = layout.eraseBlockSize;
    state_->blockCount = blockCount;
    state_->directoryOffset = directoryOffset;
    std::copy(windows.begin(), windows.end(), state_->windows);
    if (driverLayout) {
        state_->driverLayout = true;
        state_->deviceCount = kDriverPartitions;
        std::copy(layout.driverTable->begin(), layout.driverTable->end(), state_->table);
        // The windows follow the table from offset 0.
        LayOutWindows();
    }
    state_->lockMapAt = lockMapAt;
    state_->arrayAt = arrayAt;
    // Must come after arrayAt is set, since Array reads it; contents are written over the erased
    // array below.
    std::memset(Array(), kErasedByte, layout.arraySize);

    for (const FlashContent &content : layout.contents) {
        // SetBytes clips each content to the array and takes the lock, which is initialized by
        // now.
        SetBytes(content.offset, content.bytes);
    }
    if (driverLayout) {
        return;
    }
    // The directory is written after the contents, so it overwrites any content that overlaps it.
    uint8_t *p = Array() + directoryOffset;
    // Records follow each other 256 bytes apart; the erased byte after the last ends the list for
    // FindRecord and Directory.
    for (const FisRecord &record : layout.directory) {
        EncodeRecord(p, record);
        p += kFisRecordSize;
    }
    *p = kErasedByte;
}

NorFlash::~NorFlash()
{
    if (state_ != nullptr) {
        // Unmaps only this process's view; other processes keep theirs.
        munmap(state_, mappingSize_);
    }
}

uint8_t *NorFlash::Array() const
{
    return reinterpret_cast<uint8_t *>(state_) + state_->arrayAt;
}

uint8_t *NorFlash::LockMap() const
{
    return reinterpret_cast<uint8_t *>(state_) + state_->lockMapAt;
}

bool NorFlash::ValidDevice(int device) const
{
    // deviceCount does not change after construction, so this needs no lock.
    return device >= 0 && device < state_->deviceCount;
}

uint32_t NorFlash::NextCall(int device, FlashOp op)
{
    // Pre-increment: the first call is number 1, matching a fault's call 1; a fault's call 0
    // matches every call.
    return ++state_->calls[device][static_cast<size_t>(op)];
}

const FlashFault *NorFlash::MatchFault(int device, FlashOp op, uint32_t call) const
{
    for (uint32_t i = 0; i < state_->faultCount; ++i) {
        const FlashFault &fault = state_->faults[i];
        // The first matching fault in the order added wins; kAnyDevice matches every device.
        if ((fault.device == kAnyDevice || fault.device == device) && fault.op == op &&
            (fault.call == 0 || fault.call == call)) {
            return &fault;
        }
    }
    return nullptr;
}

void NorFlash::Record(const FlashLogEntry &entry)
{
    if (state_->logCount < kLogCapacity) {
        state_->log[state_->logCount] = entry;
    }
    ++state_->logCount;
}

bool NorFlash::RangeLocked(uint64_t offset, uint64_t length) const
{
    if (length == 0) {
        return false;
    }
    const uint64_t first = offset / state_->eraseBlockSize;
    const uint64_t last = (offset + length - 1) / state_->eraseBlockSize;
    // Every block the range touches, even partly, counts: offset 0x1FFFF with length 2 touches
    // blocks 1 and 2 of 64 KiB; blocks at or beyond blockCount are skipped.
    for (uint64_t block = first; block <= last && block < state_->blockCount; ++block) {
        if (LockMap()[block] != 0) {
            return true;
        }
    }
    return false;
}

// Sends the kill of a fired stop once the operation has logged its call
// and let go of the flash (declared before the operation's Guard).
struct NorFlash::KillAfter {
    pid_t victim = 0;
    pid_t survivor = 0;
    ~KillAfter()
    {
        if (victim > 0) {
            KillBranch(victim, survivor);
        }
    }
};

// Counts one change; true when the armed stop fires on it (the caller then
// logs the call as faulted and fails it with EIO).
bool NorFlash::StopHere(uint64_t absolute, uint64_t length, KillAfter &kill)
{
    // Every call counts, even one that fails afterwards for another reason.
    ++state_->changes;
    const FlashStop &stop = state_->stop;
    // Fires once, on exactly the stop.change-th change since ArmStop; a change number of 0 never
    // fires.
    if (state_->stopFired || stop.change == 0 || stop.change != state_->changes) {
        return false;
    }
    state_->stopFired = true;
    if (stop.powerCut && length > 0 && absolute < state_->arraySize) {
        const uint64_t block = state_->eraseBlockSize;
        const uint64_t first = absolute / block * block;
        // The power cut scrambles whole erase blocks around the range, clipped to the array:
        // absolute 0x10005 with length 2 and 64 KiB blocks scrambles 0x10000 to 0x1FFFF.
        const uint64_t end = std::min<uint64_t>(RoundUp(size_t(absolute + length), size_t(block)), state_->arraySize);
        // The scrambled bytes depend only on seed and change, so a run can be repeated exactly.
        uint32_t value = stop.seed * 2654435761u + stop.change;
        for (uint64_t at = first; at < end; ++at) {
            value = value * 1103515245u + 12345u;
            Array()[at] = uint8_t(value >> 16);
        }
    }
    // With no caller set, the victim is the process calling the model itself.
    kill.victim = state_->caller > 0 ? state_->caller : getpid();
    kill.survivor = stop.survivor;
    return true;
}

int NorFlash::Open(int device, int openFlags)
{
    if (!ValidDevice(device)) {
        return -ENODEV;
    }
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Open};
    entry.call = NextCall(device, FlashOp::Open);
    // Open logs its flags in the length field.
    entry.length = uint32_t(openFlags);
    const FlashFault *fault = MatchFault(device, FlashOp::Open, entry.call);
    entry.faulted = fault != nullptr;
    // Only an Errno fault fails the open; other kinds mark the entry faulted and the open
    // succeeds.
    entry.result = fault != nullptr && fault->kind == FaultKind::Errno ? -fault->error : 0;
    Record(entry);
    return int(entry.result);
}

int NorFlash::Truncate(int device, uint64_t size)
{
    if (!ValidDevice(device)) {
        return -ENODEV;
    }
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Truncate};
    entry.call = NextCall(device, FlashOp::Truncate);
    // Truncate changes neither bytes nor window; the size is only logged.
    entry.length = size;
    const FlashFault *fault = MatchFault(device, FlashOp::Truncate, entry.call);
    entry.faulted = fault != nullptr;
    entry.result = fault != nullptr && fault->kind == FaultKind::Errno ? -fault->error : 0;
    Record(entry);
    return int(entry.result);
}

int64_t NorFlash::Read(int device, uint64_t offset, std::span<uint8_t> out)
{
    if (!ValidDevice(device)) {
        return -ENODEV;
    }
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Read, .offset = offset, .length = out.size()};
    entry.call = NextCall(device, FlashOp::Read);
    const FlashFault *fault = MatchFault(device, FlashOp::Read, entry.call);
    entry.faulted = fault != nullptr;
    const FlashWindow window = state_->windows[device];
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (offset >= window.size) {
        entry.result = 0;
    } else {
        // With an eight-block window, 100 bytes asked at 8*kBlock-10 return 10.
        const size_t count = size_t(std::min<uint64_t>(out.size(), window.size - offset));
        std::memcpy(out.data(), Array() + window.offset + offset, count);
        // The corrupted byte's offset counts from this read's first byte; an offset beyond the
        // bytes read does nothing.
        if (fault != nullptr && fault->kind == FaultKind::CorruptRead && fault->offset < count) {
            out[fault->offset] ^= fault->mask;
        }
        entry.result = int64_t(count);
    }
    Record(entry);
    return entry.result;
}

int64_t NorFlash::Write(int device, uint64_t offset, std::span<const uint8_t> data)
{
    if (!ValidDevice(device)) {
        return -ENODEV;
    }
    KillAfter kill;
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Write, .offset = offset, .length = data.size()};
    entry.call = NextCall(device, FlashOp::Write);
    const FlashFault *fault = MatchFault(device, FlashOp::Write, entry.call);
    entry.faulted = fault != nullptr;
    const FlashWindow window = state_->windows[device];
    // The bytes that fit in the window from offset; 0 at or past its end.
    size_t count = offset < window.size ? size_t(std::min<uint64_t>(data.size(), window.size - offset)) : 0;
    if (fault != nullptr && fault->kind == FaultKind::ShortWrite) {
        // A ShortWrite fault caps the bytes written, and the caller sees the shorter count.
        count = std::min<size_t>(count, fault->count);
    }
    // The stop is checked first, so a write that would fail still counts as a change and can fire;
    // a power cut scrambles only the part that fits in the window.
    if (StopHere(uint64_t(window.offset) + offset, count, kill)) {
        entry.faulted = true;
        entry.result = -EIO;
    } else if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (data.empty()) {
        entry.result = 0;
    } else if (offset >= window.size) {
        // As the MTD character device answers a write at its end.
        entry.result = -ENOSPC;
    } else if (RangeLocked(window.offset + offset, count)) {
        entry.result = -EROFS;
    } else {
        uint8_t *cell = Array() + window.offset + offset;
        // Outside the driver layout a byte can only lose bits: 0xF0 written over 0x3C gives 0x30.
        for (size_t i = 0; i < count; ++i) {
            // A StuckBit offset counts from this call's first byte, a StuckCell offset from the
            // device's start.
            const bool fStuck = fault != nullptr && ((fault->kind == FaultKind::StuckBit && fault->offset == i) ||
                                                     (fault->kind == FaultKind::StuckCell && fault->offset == offset + i));
            // The mask's bits are ORed into the data: in a bit-clearing write they keep the cell's
            // old bits, with the driver layout they come out as 1.
            const uint8_t keep = fStuck ? fault->mask : 0;
            // The driver that lays the flash out itself erases what it
            // rewrites: its partitions take plain writes.
            cell[i] = state_->driverLayout ? uint8_t(data[i] | keep) : uint8_t(cell[i] & (data[i] | keep));
        }
        entry.result = int64_t(count);
    }
    Record(entry);
    return entry.result;
}

int NorFlash::Ioctl(int device, unsigned request, void *data)
{
    if (!ValidDevice(device)) {
        return -ENODEV;
    }
    // Handlers that take an argument copy it out of data first.
    switch (request) {
    case kMemGetInfo:
        return GetInfo(device, data);
    case kMemErase: {
        EraseInfoUser info;
        std::memcpy(&info, data, sizeof(info));
        return Erase(device, request, info.start, info.length);
    }
    case kMemErase64: {
        EraseInfoUser64 info;
        std::memcpy(&info, data, sizeof(info));
        return Erase(device, request, info.start, info.length);
    }
    case kMemLock:
        return LockRange(device, request, true, data);
    case kMemUnlock:
        return LockRange(device, request, false, data);
    case kPlacePartition:
        return Place(device, data);
    case kSetFisEntry:
        return SetEntry(device, data);
    // The carried driver requests are accepted only with the driver layout; otherwise they fall to
    // the unknown-request path below.
    case kCarriedFormat:
        if (state_->driverLayout) {
            return Format(device, data);
        }
        break;
    case kCarriedSetLayout:
        if (state_->driverLayout) {
            return SetLayout(device, data);
        }
        break;
    case kCarriedGetTable:
        if (state_->driverLayout) {
            return GetTable(device, data);
        }
        break;
    default:
        break;
    }
    // An unknown request is logged with its number and answered ENOTTY; no fault applies to it.
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::OtherIoctl, .result = -ENOTTY, .request = request};
    entry.call = NextCall(device, FlashOp::OtherIoctl);
    Record(entry);
    return -ENOTTY;
}

int NorFlash::GetInfo(int device, void *data)
{
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::GetInfo, .request = kMemGetInfo};
    entry.call = NextCall(device, FlashOp::GetInfo);
    const FlashFault *fault = MatchFault(device, FlashOp::GetInfo, entry.call);
    entry.faulted = fault != nullptr;
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else {
        MtdInfoUser info{};
        info.type = kMtdNorFlash;
        info.flags = kMtdCapNorFlash;
        // The device's current window, so a placement shows in the next info.
        info.size = state_->windows[device].size;
        info.erasesize = state_->eraseBlockSize;
        // A write size of 1: single bytes can be written.
        info.writesize = 1;
        std::memcpy(data, &info, sizeof(info));
        entry.length = info.size;
    }
    Record(entry);
    return int(entry.result);
}

int NorFlash::Erase(int device, unsigned request, uint64_t start, uint64_t length)
{
    KillAfter kill;
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Erase, .offset = start, .length = length, .request = request};
    entry.call = NextCall(device, FlashOp::Erase);
    const FlashFault *fault = MatchFault(device, FlashOp::Erase, entry.call);
    entry.faulted = fault != nullptr;
    const FlashWindow window = state_->windows[device];
    const uint64_t absolute = window.offset + start;
    const uint32_t block = state_->eraseBlockSize;
    // Compared as length <= size - start so the sum cannot wrap: start 4 blocks with length 5 on
    // an eight-block window is outside.
    const bool inside = start < window.size && length <= window.size - start;
    // Only a range inside the window can be scrambled, but any erase counts as a change.
    if (StopHere(absolute, inside ? length : 0, kill)) {
        entry.faulted = true;
        entry.result = -EIO;
    } else if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (!inside) {
        entry.result = -EINVAL;
    } else if (length == 0) {
        entry.result = 0;
    } else if (absolute % block != 0 || length % block != 0) {
        entry.result = -EINVAL;
    } else if (RangeLocked(absolute, length)) {
        entry.result = -EROFS;
    } else {
        std::memset(Array() + absolute, kErasedByte, size_t(length));
    }
    Record(entry);
    return int(entry.result);
}

int NorFlash::LockRange(int device, unsigned request, bool lock, const void *data)
{
    EraseInfoUser info;
    std::memcpy(&info, data, sizeof(info));
    const FlashOp op = lock ? FlashOp::Lock : FlashOp::Unlock;
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = op, .offset = info.start, .length = info.length, .request = request};
    entry.call = NextCall(device, op);
    const FlashFault *fault = MatchFault(device, op, entry.call);
    entry.faulted = fault != nullptr;
    const FlashWindow window = state_->windows[device];
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (info.start >= window.size || info.length > window.size - info.start) {
        entry.result = -EINVAL;
    } else if (info.length > 0) {
        const uint64_t absolute = uint64_t(window.offset) + info.start;
        // Every block the range touches, even partly, is locked or unlocked; lock requests never
        // count toward the stop.
        const uint64_t first = absolute / state_->eraseBlockSize;
        const uint64_t last = (absolute + info.length - 1) / state_->eraseBlockSize;
        for (uint64_t b = first; b <= last && b < state_->blockCount; ++b) {
            LockMap()[b] = lock ? 1 : 0;
        }
    }
    Record(entry);
    return int(entry.result);
}

int NorFlash::Place(int device, const void *data)
{
    PartitionPlacement placement;
    std::memcpy(&placement, data, sizeof(placement));
    KillAfter kill;
    Guard guard(state_);
    FlashLogEntry entry{.device = device,
                        .op = FlashOp::Place,
                        .offset = placement.offset,
                        .length = placement.size,
                        .request = kPlacePartition};
    entry.call = NextCall(device, FlashOp::Place);
    const FlashFault *fault = MatchFault(device, FlashOp::Place, entry.call);
    entry.faulted = fault != nullptr;
    // Counts as a change for the stop but leaves no bytes for a power cut to scramble.
    if (StopHere(0, 0, kill)) {
        entry.faulted = true;
        entry.result = -EIO;
    } else if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (placement.size == 0 || uint64_t(placement.offset) + placement.size > state_->arraySize) {
        entry.result = -EINVAL;
    } else {
        // Only this device's window moves; the directory's records change only through SetEntry.
        state_->windows[device] = {placement.offset, placement.size};
    }
    Record(entry);
    return int(entry.result);
}

std::optional<uint32_t> NorFlash::FindRecord(std::string_view name) const
{
    // Records are scanned 256 bytes apart from directoryOffset until one starts with the erased
    // byte or no whole record fits; the result is the record's absolute offset.
    for (uint64_t at = state_->directoryOffset; at + kFisRecordSize <= state_->arraySize; at += kFisRecordSize) {
        const uint8_t *record = Array() + at;
        if (record[0] == kErasedByte) {
            break;
        }
        if (SameName(DecodeRecord(record).name, name)) {
            return uint32_t(at);
        }
    }
    return std::nullopt;
}

// The driver takes the entry on the device that holds the directory; a
// request sent to another partition is refused so that a caller sending it
// to the wrong device is caught.
int NorFlash::SetEntry(int device, const void *data)
{
    FisEntryInfo info;
    std::memcpy(&info, data, sizeof(info));
    KillAfter kill;
    Guard guard(state_);
    FlashLogEntry entry{.device = device,
                        .op = FlashOp::SetEntry,
                        .offset = info.flashBase,
                        .length = info.size,
                        .request = kSetFisEntry};
    std::memcpy(entry.name, info.name, kFisNameSize);
    entry.call = NextCall(device, FlashOp::SetEntry);
    const FlashFault *fault = MatchFault(device, FlashOp::SetEntry, entry.call);
    entry.faulted = fault != nullptr;
    const FlashWindow window = state_->windows[device];
    const bool holdsDirectory =
        state_->directoryOffset >= window.offset && state_->directoryOffset - window.offset < window.size;
    const size_t nameLength = strnlen(info.name, kFisNameSize);
    std::optional<uint32_t> at;
    if (StopHere(0, 0, kill)) {
        entry.faulted = true;
        entry.result = -EIO;
    } else if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (!holdsDirectory || nameLength == kFisNameSize) {
        entry.result = -EINVAL;
    } else if (!(at = FindRecord(std::string_view(info.name, nameLength)))) {
        entry.result = -ENOENT;
    } else {
        uint8_t *record = Array() + *at;
        // Only flash base, size and data length change; memory base and entry point stay.
        StoreLe32(record + kFisFlashBaseAt, info.flashBase);
        StoreLe32(record + kFisSizeAt, info.size);
        StoreLe32(record + kFisDataLengthAt, info.dataLength);
    }
    Record(entry);
    return int(entry.result);
}

// The partitions follow each other from offset 0 in the table's order.
void NorFlash::LayOutWindows()
{
    uint32_t offset = 0;
    for (int i = 0; i < kDriverPartitions; ++i) {
        // Sizes of 2 and 8 blocks give windows at blocks 0 and 2; partitions of size 0 lie at the
        // running offset with size 0.
        state_->windows[i] = {offset, state_->table[i].size};
        offset += state_->table[i].size;
    }
}

// The driver's requests go to /dev/mtd0, the device of the whole flash's
// first partition; sent elsewhere they are refused, so that a caller
// sending them to the wrong device is caught.
//
// Formatting erases the whole array and leaves no partition until the
// next layout; the data lengths are kept, as the driver knows no others.
int NorFlash::Format(int device, const void *data)
{
    uint32_t units = 0;
    std::memcpy(&units, data, sizeof(units));
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Format, .length = units, .request = kDriverFormat};
    entry.call = NextCall(device, FlashOp::Format);
    const FlashFault *fault = MatchFault(device, FlashOp::Format, entry.call);
    entry.faulted = fault != nullptr;
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (device != 0 || units != state_->blockCount) {
        entry.result = -EINVAL;
    } else if (RangeLocked(0, state_->arraySize)) {
        entry.result = -EROFS;
    } else {
        std::memset(Array(), kErasedByte, state_->arraySize);
        for (DriverPartition &partition : state_->table) {
            partition.size = 0;
        }
        LayOutWindows();
    }
    Record(entry);
    return int(entry.result);
}

// Eight block counts; a data length longer than its new partition is cut
// to it.
int NorFlash::SetLayout(int device, const void *data)
{
    uint32_t counts[kDriverPartitions];
    std::memcpy(counts, data, sizeof(counts));
    uint64_t total = 0;
    // Summed in 64 bits, so large counts cannot wrap past the check.
    for (uint32_t count : counts) {
        total += count;
    }
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::Layout, .length = total, .request = kDriverSetLayout};
    entry.call = NextCall(device, FlashOp::Layout);
    const FlashFault *fault = MatchFault(device, FlashOp::Layout, entry.call);
    entry.faulted = fault != nullptr;
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (device != 0 || total > state_->blockCount) {
        entry.result = -EINVAL;
    } else {
        for (int i = 0; i < kDriverPartitions; ++i) {
            state_->table[i].size = counts[i] * state_->eraseBlockSize;
            // A data length of 0x18000 in a new one-block partition of 0x10000 becomes 0x10000.
            state_->table[i].dataLength = std::min(state_->table[i].dataLength, state_->table[i].size);
        }
        LayOutWindows();
    }
    Record(entry);
    return int(entry.result);
}

// Sixteen 32-bit values in the machine's byte order: size and data length
// of each partition in turn.
int NorFlash::GetTable(int device, void *data)
{
    Guard guard(state_);
    FlashLogEntry entry{.device = device, .op = FlashOp::GetTable, .request = kDriverGetTable};
    entry.call = NextCall(device, FlashOp::GetTable);
    const FlashFault *fault = MatchFault(device, FlashOp::GetTable, entry.call);
    entry.faulted = fault != nullptr;
    if (fault != nullptr && fault->kind == FaultKind::Errno) {
        entry.result = -fault->error;
    } else if (device != 0) {
        entry.result = -EINVAL;
    } else {
        uint32_t values[2 * kDriverPartitions];
        for (int i = 0; i < kDriverPartitions; ++i) {
            values[2 * i] = state_->table[i].size;
            values[2 * i + 1] = state_->table[i].dataLength;
        }
        std::memcpy(data, values, sizeof(values));
    }
    Record(entry);
    return int(entry.result);
}

int NorFlash::deviceCount() const
{
    // Fixed at construction, so no lock is taken.
    return state_->deviceCount;
}

DriverTable NorFlash::DriverPartitions() const
{
    Guard guard(state_);
    DriverTable table{};
    if (state_->driverLayout) {
        // All zero without a driver layout.
        std::copy(state_->table, state_->table + kDriverPartitions, table.begin());
    }
    return table;
}

uint32_t NorFlash::arraySize() const
{
    return state_->arraySize;
}

uint32_t NorFlash::eraseBlockSize() const
{
    return state_->eraseBlockSize;
}

FlashWindow NorFlash::Window(int device) const
{
    Guard guard(state_);
    // An invalid device gives an empty window at 0.
    return ValidDevice(device) ? state_->windows[device] : FlashWindow{};
}

std::vector<uint8_t> NorFlash::Bytes(uint32_t offset, uint32_t length) const
{
    Guard guard(state_);
    if (offset > state_->arraySize) {
        return {};
    }
    // Clipped to the array; an offset at or past its end gives no bytes.
    length = std::min(length, state_->arraySize - offset);
    return std::vector<uint8_t>(Array() + offset, Array() + offset + length);
}

std::vector<uint8_t> NorFlash::DeviceBytes(int device) const
{
    // Window and bytes are read under separate locks.
    const FlashWindow window = Window(device);
    return Bytes(window.offset, window.size);
}

void NorFlash::SetBytes(uint32_t offset, std::span<const uint8_t> bytes)
{
    Guard guard(state_);
    if (offset > state_->arraySize) {
        return;
    }
    // A plain copy: ignores locks and the bit-clearing rule, counts no change and logs nothing;
    // clipped to the array.
    const size_t count = std::min<size_t>(bytes.size(), state_->arraySize - offset);
    std::memcpy(Array() + offset, bytes.data(), count);
}

void NorFlash::SetLocked(uint32_t offset, uint32_t length, bool locked)
{
    Guard guard(state_);
    if (length == 0) {
        return;
    }
    // Same block rule as LockRange, with no window check and no log entry.
    const uint64_t last = (uint64_t(offset) + length - 1) / state_->eraseBlockSize;
    for (uint64_t b = offset / state_->eraseBlockSize; b <= last && b < state_->blockCount; ++b) {
        LockMap()[b] = locked ? 1 : 0;
    }
}

bool NorFlash::IsLocked(uint32_t offset) const
{
    Guard guard(state_);
    const uint64_t block = offset / state_->eraseBlockSize;
    // Offsets past the array's blocks read as unlocked.
    return block < state_->blockCount && LockMap()[block] != 0;
}

std::vector<FisRecord> NorFlash::Directory() const
{
    Guard guard(state_);
    std::vector<FisRecord> records;
    // The same scan as FindRecord, decoding each record.
    for (uint64_t at = state_->directoryOffset; at + kFisRecordSize <= state_->arraySize; at += kFisRecordSize) {
        if (Array()[at] == kErasedByte) {
            break;
        }
        records.push_back(DecodeRecord(Array() + at));
    }
    return records;
}

FlashSnapshot NorFlash::Dump() const
{
    FlashSnapshot snapshot;
    // Each part takes the lock on its own.
    snapshot.array = Bytes(0, arraySize());
    // Windows of devices beyond deviceCount keep their default value.
    for (int i = 0; i < deviceCount(); ++i) {
        snapshot.windows[i] = Window(i);
    }
    snapshot.directory = Directory();
    snapshot.driverTable = DriverPartitions();
    return snapshot;
}

void NorFlash::AddFault(const FlashFault &fault)
{
    Guard guard(state_);
    if (state_->faultCount == kMaxFaults) {
        // Refused once kMaxFaults are held; the existing faults stay.
        throw std::length_error("too many flash faults");
    }
    state_->faults[state_->faultCount++] = fault;
}

void NorFlash::ClearFaults()
{
    Guard guard(state_);
    // Call counters go on, so a fault added later for call 1 matches only if no such call has
    // happened yet.
    state_->faultCount = 0;
}

std::vector<FlashLogEntry> NorFlash::Log() const
{
    Guard guard(state_);
    const size_t count = size_t(std::min<uint64_t>(state_->logCount, kLogCapacity));
    return std::vector<FlashLogEntry>(state_->log, state_->log + count);
}

void NorFlash::ResetLog()
{
    Guard guard(state_);
    state_->logCount = 0;
    state_->changes = 0;
    // Clearing the counters restarts call numbering, so a fault for call 1 matches the next call
    // again; clearing changes restarts the stop's count too.
    std::memset(state_->calls, 0, sizeof(state_->calls));
}

void NorFlash::ArmStop(const FlashStop &stop)
{
    Guard guard(state_);
    state_->stop = stop;
    state_->changes = 0;
    // Changes count from the next one, and a stop that fired before can fire again.
    state_->stopFired = false;
}

void NorFlash::DisarmStop()
{
    ArmStop(FlashStop{});
}

uint32_t NorFlash::ChangeCount() const
{
    Guard guard(state_);
    return state_->changes;
}

bool NorFlash::StopFired() const
{
    Guard guard(state_);
    return state_->stopFired;
}

void NorFlash::SetCaller(pid_t pid)
{
    Guard guard(state_);
    // Stays until the next SetCaller; the server sets it before each write and ioctl.
    state_->caller = pid;
}

uint32_t NorFlash::CallCount(int device, FlashOp op) const
{
    Guard guard(state_);
    // 0 for an invalid device.
    return ValidDevice(device) ? state_->calls[device][static_cast<size_t>(op)] : 0;
}

std::string DescribeDifference(const FlashSnapshot &before, const FlashSnapshot &after)
{
    std::ostringstream out;
    if (before.array.size() != after.array.size()) {
        out << "array size " << before.array.size() << " -> " << after.array.size() << "\n";
    } else {
        size_t differing = 0;
        size_t first = 0;
        // Walking downward counts every difference and leaves first at the lowest differing
        // offset.
        for (size_t i = before.array.size(); i-- > 0;) {
            if (before.array[i] != after.array[i]) {
                ++differing;
                first = i;
            }
        }
        if (differing != 0) {
            out << differing << " bytes differ, the first at 0x" << std::hex << first << ": 0x"
                << int(before.array[first]) << " -> 0x" << int(after.array[first]) << std::dec << "\n";
        }
    }
    for (int i = 0; i < kMaxFlashDevices; ++i) {
        const FlashWindow &a = before.windows[i];
        const FlashWindow &b = after.windows[i];
        // All kMaxFlashDevices windows are compared, those of absent devices too.
        if (a != b) {
            out << std::hex << "mtd" << i << " window 0x" << a.offset << "+0x" << a.size << " -> 0x" << b.offset
                << "+0x" << b.size << std::dec << "\n";
        }
    }
    for (int i = 0; i < kDriverPartitions; ++i) {
        const DriverPartition &a = before.driverTable[i];
        const DriverPartition &b = after.driverTable[i];
        if (a != b) {
            out << std::hex << "driver partition " << i << " size 0x" << a.size << " data 0x" << a.dataLength
                << " -> size 0x" << b.size << " data 0x" << b.dataLength << std::dec << "\n";
        }
    }
    const size_t records = std::max(before.directory.size(), after.directory.size());
    for (size_t i = 0; i < records; ++i) {
        // Records are compared by this text, so changes of memory base or entry point go
        // unreported.
        auto show = [](const std::vector<FisRecord> &directory, size_t index) {
            if (index >= directory.size()) {
                return std::string("(none)");
            }
            const FisRecord &r = directory[index];
            std::ostringstream text;
            text << '"' << r.name << "\" base 0x" << std::hex << r.flashBase << " size 0x" << r.size << " data 0x"
                 << r.dataLength;
            return text.str();
        };
        std::string a = show(before.directory, i);
        std::string b = show(after.directory, i);
        if (a != b) {
            out << "directory record " << i << ": " << a << " -> " << b << "\n";
        }
    }
    return out.str();
}

}  // namespace vela::appliance
