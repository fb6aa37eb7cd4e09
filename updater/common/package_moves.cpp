#include "updater/common/package_moves.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "updater/common/backup_mark.h"
#include "updater/common/durable.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "updater/common/version.h"

namespace {

constexpr const char kSourceName[] = "updater";
// A copy on its way back where no rename reaches the package, beside its
// record.
constexpr const char kBackSuffix[] = ".back";
// The package's own copy of an item copied to the volume, on its way out,
// beside its record.
constexpr const char kAsideSuffix[] = ".gone";
constexpr size_t kCbDigestChunk = 4096;
// A record holds the package's digest and a few identities.
constexpr size_t kCbRecordMax = 4096;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

enum class Kind { File, Tree };
constexpr const char *kKindNames[] = {"file", "tree"};

// What an item is known as: the file system it lies on, its inode there,
// and for a file its size (0 for a directory, whose size tells nothing).
// The file system is named by the id it gives itself where it gives one
// ("f" and 16 hex digits: ext4 and btrfs derive it from their UUID, so it
// stays across reboots, where the device number of a btrfs volume, handed
// out at each mount, may not), else by its device number ("d" and the
// number). A record of the updater's earlier version names none ("").
struct Identity {
    std::string device;
    uint64_t ino = 0;
    uint64_t size = 0;

    bool operator==(const Identity &) const = default;
};

struct Record {
    std::string package;
    Kind kind = Kind::File;
    std::vector<Identity> ids;

    bool operator==(const Record &) const = default;
};

std::string MovedDir()
{
    return std::string(gszPatchDir) + "/" + kMovedDirName;
}

// The package as it stands, by a digest of its "VERSION" (of nothing when
// there is none; a package that passed the analysis always has one).
std::optional<std::string> PackageDigest()
{
    UPDTPath szPath;
    if (!UPDTFormatPath(szPath, "%s/%s", gszPatchDir, kPatchVersionFile)) {
        return std::nullopt;
    }
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const vela::UniqueFd fd = UPDTOpenPackageFile(szPath, &state);
    if (!fd.valid() && state != UPDT_PACKAGE_FILE::Absent) {
        return std::nullopt;
    }
    uint64_t hash = kFnvOffset;
    char buffer[kCbDigestChunk];
    for (ssize_t cb = 0; fd.valid() && (cb = UPDTReadFull(fd.get(), buffer, sizeof(buffer))) != 0;) {
        if (cb < 0) {
            return std::nullopt;
        }
        for (ssize_t i = 0; i < cb; ++i) {
            hash = (hash ^ uint8_t(buffer[i])) * kFnvPrime;
        }
    }
    char szHash[17];
    snprintf(szHash, sizeof(szHash), "%016" PRIx64, hash);
    return std::string(szHash);
}

std::optional<Kind> KindOf(const struct stat &st)
{
    if (S_ISREG(st.st_mode)) {
        return Kind::File;
    }
    if (S_ISDIR(st.st_mode)) {
        return Kind::Tree;
    }
    return std::nullopt;
}

std::string DeviceOf(const struct statfs &fs, const struct stat &st)
{
    uint32_t fsid[2];
    static_assert(sizeof(fsid) == sizeof(fs.f_fsid));
    memcpy(fsid, &fs.f_fsid, sizeof(fsid));
    char szDevice[24];
    if (fsid[0] != 0 || fsid[1] != 0) {
        snprintf(szDevice, sizeof(szDevice), "f%08" PRIx32 "%08" PRIx32, fsid[1], fsid[0]);
    } else {
        snprintf(szDevice, sizeof(szDevice), "d%" PRIu64, uint64_t(st.st_dev));
    }
    return szDevice;
}

// What szPath is, a regular file or a directory (never through a link),
// and the file system it lies on; nothing else is opened.
std::optional<Identity> IdentityAt(const char *szPath, Kind *pKind)
{
    struct stat st;
    std::optional<Kind> kind;
    if (lstat(szPath, &st) != 0 || !(kind = KindOf(st))) {
        return std::nullopt;
    }
    const vela::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    struct statfs fs;
    if (!fd.valid() || fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
        fstatfs(fd.get(), &fs) != 0) {
        return std::nullopt;
    }
    *pKind = *kind;
    return Identity{DeviceOf(fs, opened), uint64_t(opened.st_ino), *kind == Kind::File ? uint64_t(opened.st_size) : 0};
}

// The file system of the package directory.
std::string PackageDevice()
{
    Kind kind;
    const std::optional<Identity> id = IdentityAt(gszPatchDir, &kind);
    return id ? id->device : std::string();
}

// Whether the record knows id. An identity of the updater's earlier version,
// which names no file system, can only be of the package's own: what a
// rename moved keeps its inode there, and an inode elsewhere tells nothing.
bool Holds(const Record &record, const Identity &id)
{
    for (const Identity &known : record.ids) {
        if (known == id ||
            (known.device.empty() && known.ino == id.ino && known.size == id.size && id.device == PackageDevice())) {
            return true;
        }
    }
    return false;
}

std::string TextOf(const Record &record)
{
    std::ostringstream text;
    text << "package " << record.package << '\n';
    for (const Identity &id : record.ids) {
        text << kKindNames[int(record.kind)] << ' ' << id.device << ' ' << id.ino;
        if (record.kind == Kind::File) {
            text << ' ' << id.size;
        }
        text << '\n';
    }
    return text.str();
}

bool ParseNumber(std::string_view text, uint64_t *pValue)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *pValue);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The next word of *pRest, taken off it.
std::string_view NextWord(std::string_view *pRest)
{
    const size_t blank = pRest->find(' ');
    const std::string_view word = pRest->substr(0, blank);
    pRest->remove_prefix(blank == std::string_view::npos ? pRest->size() : blank + 1);
    return word;
}

bool IsDeviceName(std::string_view word)
{
    uint64_t value = 0;
    return word.size() > 1 && (word[0] == 'f' || word[0] == 'd') &&
           std::from_chars(word.data() + 1, word.data() + word.size(), value, word[0] == 'f' ? 16 : 10).ptr ==
               word.data() + word.size();
}

// "<kind> <file system> <inode>[ <size>]", every line of one kind; the
// earlier version's lines lack the file system.
bool ParseIdentity(std::string_view line, Record *pRecord)
{
    const std::string_view kindName = NextWord(&line);
    const Kind kind = kindName == kKindNames[int(Kind::File)] ? Kind::File : Kind::Tree;
    if (kindName != kKindNames[int(kind)] || (!pRecord->ids.empty() && kind != pRecord->kind)) {
        return false;
    }
    pRecord->kind = kind;
    Identity id;
    if (!line.empty() && !isdigit(static_cast<unsigned char>(line[0]))) {
        id.device = NextWord(&line);
        if (!IsDeviceName(id.device)) {
            return false;
        }
    }
    if (!ParseNumber(NextWord(&line), &id.ino) || (kind == Kind::File && !ParseNumber(NextWord(&line), &id.size)) ||
        !line.empty()) {
        return false;
    }
    pRecord->ids.push_back(id);
    return true;
}

// The record of szName, when it is whole and of this package.
bool ReadRecord(const char *szName, Record *pRecord)
{
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    const std::string text = UPDTReadPackageText(MovedDir().c_str(), szName, kCbRecordMax, &state);
    if (text.empty() || !text.ends_with('\n')) {
        return false;
    }
    const std::optional<std::string> package = PackageDigest();
    std::istringstream lines(text);
    std::string line;
    if (!package || !std::getline(lines, line) || line != "package " + *package) {
        return false;
    }
    pRecord->package = *package;
    pRecord->ids.clear();
    while (std::getline(lines, line)) {
        if (!ParseIdentity(line, pRecord)) {
            return false;
        }
    }
    return !pRecord->ids.empty();
}

bool IsMovedDir()
{
    struct stat st;
    return lstat(MovedDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "m@ved" as a directory of its own: a name a package brought there that
// is no directory (a file, a link) is replaced, never written through.
bool MakeMovedDir()
{
    if (IsMovedDir()) {
        return true;
    }
    const std::string dir = MovedDir();
    if (!UPDTClearName(dir.c_str()) || mkdir(dir.c_str(), 0700) != 0 || !UPDTSyncDir(gszPatchDir)) {
        const int error = errno;
        UPDT_LOG("fail to make %s: (%d) %s", dir.c_str(), error, strerror(error));
        errno = error;
        return false;
    }
    return true;
}

// Written whole and read back as written: a record that the package's
// file system does not give back as it was written vouches for nothing.
// A record that already reads as it would be written is kept as it is, so
// that one written before the run's first change needs no room at the
// move. errno tells why one was not written.
bool WriteRecord(const char *szName, const Record &record)
{
    Record written;
    if (ReadRecord(szName, &written) && written == record) {
        return true;
    }
    if (!MakeMovedDir() || !UPDTWriteWhole(MovedDir().c_str(), szName, TextOf(record))) {
        return false;
    }
    if (!ReadRecord(szName, &written) || !(written == record)) {
        UPDT_LOG("the record of %s in %s does not read back as written", szName, MovedDir().c_str());
        errno = EIO;
        return false;
    }
    return true;
}

bool SyncBoth()
{
    if (!UPDTSyncDir(gszPatchDir) || !UPDTSyncDir(gszVolume)) {
        UPDT_LOG("fail to sync %s and %s: (%d) %s", gszPatchDir, gszVolume, errno, strerror(errno));
        return false;
    }
    return true;
}

// Where no rename reaches the package (another file system, or another
// mount of the same one), the item is copied beside its record, renamed
// onto the package's name once whole, and only then removed from the
// volume.
bool CopyBack(const char *szName, const char *szPlaced, const char *szSlot)
{
    const std::string copy = MovedDir() + "/" + szName + kBackSuffix;
    if (!MakeMovedDir() || !UPDTClearName(copy.c_str())) {
        return false;
    }
    // The copy is on the disk, its errors seen, before the volume's is
    // removed.
    if (UPDTRunProgram("/bin/cp", "-a", "--", szPlaced, copy.c_str()) != 0 || !UPDTSyncPath(copy.c_str()) ||
        rename(copy.c_str(), szSlot) != 0) {
        (void)UPDTClearName(copy.c_str());
        return false;
    }
    // The volume's stays until the package's disk has taken the copy's
    // name: a run that places the item again replaces it there.
    if (SyncBoth()) {
        (void)UPDTClearName(szPlaced);
    }
    return true;
}

}  // namespace

bool UPDTRecordMove(const char *szName, const char *szSource)
{
    Record record;
    std::optional<Identity> id;
    if (const std::optional<std::string> package = PackageDigest(); package) {
        record.package = *package;
    }
    if (record.package.empty() || !(id = IdentityAt(szSource, &record.kind))) {
        UPDT_LOG("fail to record the move of %s out of the package", szName);
        errno = EINVAL;
        return false;
    }
    record.ids.push_back(*id);
    return WriteRecord(szName, record);
}

bool UPDTRecordPlaced(const char *szName, const char *szPlaced)
{
    Record record;
    Kind kind;
    std::optional<Identity> placed;
    if (!ReadRecord(szName, &record) || !(placed = IdentityAt(szPlaced, &kind)) || kind != record.kind) {
        UPDT_LOG("fail to record %s as moved out of the package", szPlaced);
        return false;
    }
    if (Holds(record, *placed)) {
        return true;
    }
    record.ids.push_back(*placed);
    return WriteRecord(szName, record);
}

bool UPDTRemoveMovedSource(const char *szName, const char *szSource)
{
    const std::string aside = MovedDir() + "/" + szName + kAsideSuffix;
    if (!MakeMovedDir() || !UPDTClearName(aside.c_str()) || rename(szSource, aside.c_str()) != 0 ||
        !UPDTSyncDir(gszPatchDir)) {
        UPDT_LOG("fail to take %s out of the package: (%d) %s", szSource, errno, strerror(errno));
        return false;
    }
    (void)UPDTClearName(aside.c_str());
    return true;
}

void UPDTClearMovedLeftovers(const char *szName)
{
    // Nothing is removed through a link that a package brought as "m@ved".
    if (!IsMovedDir()) {
        return;
    }
    for (const char *szSuffix : {kAsideSuffix, kBackSuffix}) {
        (void)UPDTClearName((MovedDir() + "/" + szName + szSuffix).c_str());
    }
}

bool UPDTMoveRecorded(const char *szName)
{
    Record record;
    return ReadRecord(szName, &record);
}

bool UPDTIsMovedOut(const char *szName, const char *szPlaced)
{
    Record record;
    Kind kind;
    std::optional<Identity> placed;
    return ReadRecord(szName, &record) && (placed = IdentityAt(szPlaced, &kind)) && kind == record.kind &&
           Holds(record, *placed);
}

UPDT_GIVE_BACK UPDTGiveBack(const char *szName, const char *szPlaced)
{
    UPDTPath szSlot;
    if (!UPDTIsMovedOut(szName, szPlaced) || !UPDTFormatPath(szSlot, "%s/%s", gszPatchDir, szName)) {
        return UPDT_GIVE_BACK::NotMoved;
    }
    struct stat st;
    if (lstat(szSlot, &st) == 0) {
        return UPDT_GIVE_BACK::NotMoved;
    }
    bool fBack = errno == ENOENT && rename(szPlaced, szSlot) == 0;
    if (fBack) {
        (void)SyncBoth();
    } else if (errno == EXDEV) {
        fBack = CopyBack(szName, szPlaced, szSlot);
    }
    if (!fBack) {
        UPDT_LOG("give %s back to the package fail [%m]", szPlaced);
        UPDT_LOG("keep %s: it is what the package's %s was moved to", szPlaced, szName);
        return UPDT_GIVE_BACK::Kept;
    }
    UPDT_LOG("give %s back to the package as %s", szPlaced, szSlot);
    return UPDT_GIVE_BACK::GivenBack;
}
