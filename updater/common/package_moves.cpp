#include "updater/common/package_moves.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/scoped.h"
#include "updater/common/backup_mark.h"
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

// What an item is known as: its inode, and for a file its size (0 for a
// directory, whose size tells nothing across file systems).
struct Identity {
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

Identity IdentityOf(Kind kind, const struct stat &st)
{
    return {uint64_t(st.st_ino), kind == Kind::File ? uint64_t(st.st_size) : 0};
}

bool Holds(const Record &record, const Identity &id)
{
    for (const Identity &known : record.ids) {
        if (known == id) {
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
        text << kKindNames[int(record.kind)] << ' ' << id.ino;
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

// "<kind> <inode>[ <size>]", every line of one kind.
bool ParseIdentity(std::string_view line, Record *pRecord)
{
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return false;
    }
    const std::string_view kindName = line.substr(0, blank);
    const Kind kind = kindName == kKindNames[int(Kind::File)] ? Kind::File : Kind::Tree;
    if (kindName != kKindNames[int(kind)] || (!pRecord->ids.empty() && kind != pRecord->kind)) {
        return false;
    }
    pRecord->kind = kind;
    Identity id;
    std::string_view rest = line.substr(blank + 1);
    if (kind == Kind::File) {
        const size_t next = rest.find(' ');
        if (next == std::string_view::npos || !ParseNumber(rest.substr(next + 1), &id.size)) {
            return false;
        }
        rest = rest.substr(0, next);
    }
    if (!ParseNumber(rest, &id.ino)) {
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
        UPDT_LOG("fail to make %s: (%d) %s", dir.c_str(), errno, strerror(errno));
        return false;
    }
    return true;
}

// Written whole and read back as written: a record that the package's
// file system does not give back as it was written vouches for nothing.
bool WriteRecord(const char *szName, const Record &record)
{
    if (!MakeMovedDir() || !UPDTWriteWhole(MovedDir().c_str(), szName, TextOf(record))) {
        return false;
    }
    Record written;
    if (!ReadRecord(szName, &written) || !(written == record)) {
        UPDT_LOG("the record of %s in %s does not read back as written", szName, MovedDir().c_str());
        return false;
    }
    return true;
}

void SyncBoth()
{
    if (!UPDTSyncDir(gszPatchDir) || !UPDTSyncDir(gszVolume)) {
        UPDT_LOG("fail to sync %s and %s: (%d) %s", gszPatchDir, gszVolume, errno, strerror(errno));
    }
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
    // The copy's data is on the disk before the volume's is removed.
    if (UPDTRunProgram("/bin/cp", "-a", "--", szPlaced, copy.c_str()) != 0 || UPDTRunProgram("/bin/sync") != 0 ||
        rename(copy.c_str(), szSlot) != 0) {
        (void)UPDTClearName(copy.c_str());
        return false;
    }
    SyncBoth();
    (void)UPDTClearName(szPlaced);
    return true;
}

}  // namespace

bool UPDTRecordMove(const char *szName, const char *szSource)
{
    Record record;
    struct stat st;
    std::optional<Kind> kind;
    if (const std::optional<std::string> package = PackageDigest(); package) {
        record.package = *package;
    }
    if (record.package.empty() || lstat(szSource, &st) != 0 || !(kind = KindOf(st))) {
        UPDT_LOG("fail to record the move of %s out of the package", szName);
        return false;
    }
    record.kind = *kind;
    record.ids.push_back(IdentityOf(*kind, st));
    return WriteRecord(szName, record);
}

bool UPDTRecordPlaced(const char *szName, const char *szPlaced)
{
    Record record;
    struct stat st;
    if (!ReadRecord(szName, &record) || lstat(szPlaced, &st) != 0 || KindOf(st) != record.kind) {
        UPDT_LOG("fail to record %s as moved out of the package", szPlaced);
        return false;
    }
    const Identity placed = IdentityOf(record.kind, st);
    if (Holds(record, placed)) {
        return true;
    }
    record.ids.push_back(placed);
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
    struct stat st;
    if (!ReadRecord(szName, &record) || lstat(szPlaced, &st) != 0 || KindOf(st) != record.kind) {
        return false;
    }
    const Identity placed = IdentityOf(record.kind, st);
    if (Holds(record, placed)) {
        return true;
    }
    // Only what the item was in the package is recorded, and the item now
    // stands on another file system, where a move made a new one: a run
    // stopped between the move and its record left it so.
    struct stat dir;
    return record.ids.size() == 1 && record.ids[0].size == placed.size && lstat(gszPatchDir, &dir) == 0 &&
           dir.st_dev != st.st_dev;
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
        SyncBoth();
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
