// A NOR flash array as the appliance's MTD devices show it: six windows
// (/dev/mtd0 to /dev/mtd5) onto one array, laid out from a RedBoot flash
// directory, with the MTD requests and the two requests of the appliance's
// flash driver, fault injection and an operation log. Or, for the flash
// whose driver lays it out itself, eight windows (/dev/mtd0 to /dev/mtd7)
// from the driver's partition table, with its format, layout and table
// requests on /dev/mtd0.
//
// The whole state lives in one shared anonymous mapping, so a forked child
// (the file server, or a program under test) works on the same flash that
// the test inspects afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vela::appliance {

inline constexpr int kFlashDevices = 6;
inline constexpr int kMaxFlashDevices = 8;
inline constexpr int kDriverPartitions = 8;
inline constexpr int kAnyDevice = -1;
inline constexpr uint8_t kErasedByte = 0xFF;

// One record of the RedBoot flash directory.
struct FisRecord {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t size = 0;
    uint32_t dataLength = 0;
    uint32_t memBase = 0;
    uint32_t entryPoint = 0;

    bool operator==(const FisRecord &) const = default;
};

// The stretch of the array that one device covers.
struct FlashWindow {
    uint32_t offset = 0;
    uint32_t size = 0;

    bool operator==(const FlashWindow &) const = default;
};

// Windows beyond the flash's devices stay empty.
using FlashWindows = std::array<FlashWindow, kMaxFlashDevices>;

// One entry of the partition table of the driver that lays the flash out
// itself: the partition's bytes and its data length.
struct DriverPartition {
    uint32_t size = 0;
    uint32_t dataLength = 0;

    bool operator==(const DriverPartition &) const = default;
};

using DriverTable = std::array<DriverPartition, kDriverPartitions>;

// Bytes put into the array when the flash is made (absolute offset).
struct FlashContent {
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct FlashLayout {
    uint32_t arraySize = 0;
    uint32_t eraseBlockSize = 0;
    // Written in this order; the end of the directory is the erased byte
    // that follows the last record.
    std::vector<FisRecord> directory;
    // Device i covers the place of directory record i unless given here.
    std::optional<FlashWindows> windows;
    // The directory lies at the start of the "FIS Directory" record's
    // place unless given here (absolute offset).
    std::optional<uint32_t> directoryOffset;
    std::vector<FlashContent> contents;
    // Given: the driver lays the flash out itself. Eight devices follow
    // each other from offset 0 in the table's order; there is no flash
    // directory (directory, windows and directoryOffset stay unset), and
    // the array must be whole erase blocks, which are the format's units.
    // That driver erases what it rewrites: a write there replaces bytes.
    std::optional<DriverTable> driverTable;
};

enum class FlashOp : uint8_t {
    Open,
    Read,
    Write,
    Truncate,   // a size change through setattr; changes nothing
    GetInfo,    // MEMGETINFO
    Erase,      // MEMERASE and MEMERASE64
    Lock,       // MEMLOCK
    Unlock,     // MEMUNLOCK
    Place,      // the driver's partition placement request
    SetEntry,   // the driver's directory-entry rewrite
    OtherIoctl, // any other request: ENOTTY
    Format,     // the driver's format request (driver layout only)
    Layout,     // the driver's request setting the eight partitions' block counts
    GetTable,   // the driver's request reading its partition table
};
inline constexpr size_t kFlashOpCount = 14;

const char *FlashOpName(FlashOp op);

enum class FaultKind : uint8_t {
    Errno,       // the call fails with `error` and changes nothing
    ShortWrite,  // a write stores and reports only `count` bytes
    StuckBit,    // a write leaves the bits `mask` of byte `offset` (from the write's start) set
    CorruptRead, // a read returns byte `offset` (from the read's start) XOR `mask`
    StuckCell,   // the bits `mask` of the device's byte `offset` stay set in every write that reaches it
};

// Fires on the `call`-th call (1 = first since the last ResetLog; 0 =
// every call) of `op` on `device` (or on any device).
struct FlashFault {
    int device = kAnyDevice;
    FlashOp op = FlashOp::Open;
    uint32_t call = 0;
    FaultKind kind = FaultKind::Errno;
    int error = 5;  // EIO
    uint32_t count = 0;
    uint32_t offset = 0;
    uint8_t mask = 0x01;
};

struct FlashLogEntry {
    int device = 0;
    FlashOp op = FlashOp::Open;
    uint32_t call = 0;       // number of this call of op on device
    uint64_t offset = 0;     // file offset; the request's start, offset or flash base
    uint64_t length = 0;     // byte count; the request's length or size; open flags
    int64_t result = 0;      // bytes moved or 0, or -errno
    bool faulted = false;    // an injected fault fired
    char name[17] = {};      // SetEntry: the entry's name
    unsigned request = 0;    // the ioctl request number of ioctl operations
};

// Stops the program that changes the flash, as a kill or a power cut would:
// at the `change`-th change (placement, erase, write or entry rewrite, each
// call one change; 1 = the first since ArmStop) the change does not land
// and the process that asked for it gets SIGKILL, with its ancestors up to,
// not including, `survivor` (the test, so that a run of the updater dies
// with the copy program it started). A power cut first fills the erase
// blocks that the erase or write was to change with arbitrary bytes. The
// call then fails with EIO and is logged as faulted.
struct FlashStop {
    uint32_t change = 0;  // 0: never
    bool powerCut = false;
    pid_t survivor = 0;
    uint32_t seed = 1;    // of the arbitrary bytes
};

// Everything a rollback must restore, for "byte for byte as before".
struct FlashSnapshot {
    std::vector<uint8_t> array;
    FlashWindows windows{};
    std::vector<FisRecord> directory;
    DriverTable driverTable{};  // all zero unless the driver lays the flash out

    bool operator==(const FlashSnapshot &) const = default;
};

// A readable account of the first differences, empty when equal.
std::string DescribeDifference(const FlashSnapshot &before, const FlashSnapshot &after);

// The appliance's six partitions in flash order ("RedBoot", "zImage",
// "rd.gz", "vendor", "RedBoot Config", "FIS Directory"), each blocks[i]
// erase blocks long, one after the other from offset 0, followed by
// spareBlocks unused blocks. Data lengths are 0.
FlashLayout SixPartitionLayout(uint32_t eraseBlockSize, const std::array<uint32_t, kFlashDevices> &blocks,
                               uint32_t spareBlocks = 0);

// cb bytes that differ from one seed to the next and are never 0xFF, so
// they are never taken for erased flash.
std::string SeededBytes(size_t cb, uint32_t seed);

// SixPartitionLayout in which every partition holds data of its own, so
// that a byte written or restored wrong shows: each directory record gets
// dataLength(record) as its data length (unset: the partition's size less
// 100), and each partition but the FIS Directory holds that many
// SeededBytes, seeded firstSeed plus its index.
FlashLayout SeededSixPartitionLayout(uint32_t eraseBlockSize, const std::array<uint32_t, kFlashDevices> &blocks,
                                     uint32_t spareBlocks, uint32_t firstSeed,
                                     const std::function<uint32_t(const FisRecord &)> &dataLength = {});

class NorFlash {
public:
    // Throws std::invalid_argument for a layout that does not fit.
    explicit NorFlash(const FlashLayout &layout);
    ~NorFlash();
    NorFlash(const NorFlash &) = delete;
    NorFlash &operator=(const NorFlash &) = delete;

    // Device operations, as the file server forwards them: a byte count or
    // 0 on success, -errno on failure. Each is counted and logged.
    int Open(int device, int openFlags);
    int64_t Read(int device, uint64_t offset, std::span<uint8_t> out);
    int64_t Write(int device, uint64_t offset, std::span<const uint8_t> data);
    int Truncate(int device, uint64_t size);
    // data holds the request's record (its size is encoded in request).
    int Ioctl(int device, unsigned request, void *data);

    // Inspection and set-up: not counted, not logged, no faults, no NOR rules.
    uint32_t arraySize() const;
    uint32_t eraseBlockSize() const;
    // 6, or 8 when the driver lays the flash out.
    int deviceCount() const;
    DriverTable DriverPartitions() const;
    FlashWindow Window(int device) const;
    std::vector<uint8_t> Bytes(uint32_t offset, uint32_t length) const;
    std::vector<uint8_t> DeviceBytes(int device) const;
    void SetBytes(uint32_t offset, std::span<const uint8_t> bytes);
    void SetLocked(uint32_t offset, uint32_t length, bool locked);
    bool IsLocked(uint32_t offset) const;
    std::vector<FisRecord> Directory() const;
    FlashSnapshot Dump() const;

    void AddFault(const FlashFault &fault);
    void ClearFaults();
    // The first 32768 calls since the last ResetLog.
    std::vector<FlashLogEntry> Log() const;
    // Empties the log and restarts every call count.
    void ResetLog();
    uint32_t CallCount(int device, FlashOp op) const;

    // Arms one stop and restarts the count of changes; a stop fires once.
    void ArmStop(const FlashStop &stop);
    void DisarmStop();
    // Changes asked for since the last ArmStop or ResetLog.
    uint32_t ChangeCount() const;
    bool StopFired() const;
    // The process on whose behalf the next operations run (the file server
    // names each caller); 0: the calling process itself.
    void SetCaller(pid_t pid);

private:
    struct State;
    class Guard;

    uint8_t *Array() const;
    uint8_t *LockMap() const;
    bool ValidDevice(int device) const;
    uint32_t NextCall(int device, FlashOp op);
    const FlashFault *MatchFault(int device, FlashOp op, uint32_t call) const;
    void Record(const FlashLogEntry &entry);
    bool RangeLocked(uint64_t offset, uint64_t length) const;
    struct KillAfter;
    bool StopHere(uint64_t absolute, uint64_t length, KillAfter &kill);
    int GetInfo(int device, void *data);
    int Erase(int device, unsigned request, uint64_t start, uint64_t length);
    int LockRange(int device, unsigned request, bool lock, const void *data);
    int Place(int device, const void *data);
    int SetEntry(int device, const void *data);
    int Format(int device, const void *data);
    int SetLayout(int device, const void *data);
    int GetTable(int device, void *data);
    void LayOutWindows();
    std::optional<uint32_t> FindRecord(std::string_view name) const;

    State *state_ = nullptr;
    size_t mappingSize_ = 0;
};

}  // namespace vela::appliance
