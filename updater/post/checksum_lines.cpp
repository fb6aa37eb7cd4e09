#include "updater/post/checksum_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_file.h"
#include "core/vlibc_proc.h"
#include "system/vela_system.h"
#include "updater/common/exec_util.h"
#include "updater/common/log.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr size_t kCbPathPart = 256;
constexpr size_t kCbChecksumLine = 256;
constexpr mode_t kListMode = 0644;
constexpr char kListTempTemplate[] = "checksum.vela.XXXXXX";

// getline may move the buffer, so it is freed by its last address.
struct LineBuffer {
    char *p = nullptr;
    size_t cb = 0;
    ~LineBuffer() { free(p); }
};

// The first line that cksum prints for szBase, without its line end. A
// cksum that fails or prints nothing gives no line: a list naming no CRC
// would only fail later, at the check that relies on it.
bool ReadCksumLine(const char *szBase, std::string &line)
{
    vela::UniquePipe stream(VLIBCProcPopen(SZ_CKSUM_PROGRAM, "r", "-o", "3", szBase, static_cast<const char *>(nullptr)));
    if (!stream) {
        UPDT_LOG("cksum popen failed!");
        return false;
    }
    LineBuffer buffer;
    // Read to its end, so that the program is never stopped by a closed pipe.
    for (bool fFirst = true; getline(&buffer.p, &buffer.cb, stream.get()) > 0; fFirst = false) {
        if (fFirst) {
            line.assign(buffer.p, strcspn(buffer.p, "\r\n"));
        }
    }
    int status = stream.Close();
    if (status != 0 || line.empty()) {
        UPDT_LOG("cksum of %s failed, status=%d", szBase, status);
        return false;
    }
    return true;
}

// The line of the file szBase of the current directory, naming it
// szListedBase. What cksum printed must be a checksum line of the file: a
// warning would become a line that no check ever passes.
bool FormatChecksumLine(const char *szArchive, const char *szBase, const char *szListedBase,
                        char (&szLine)[kCbChecksumLine])
{
    std::string cksum;
    if (!ReadCksumLine(szBase, cksum)) {
        return false;
    }
    int64_t position = -1;
    int32_t sum = 0;
    int64_t size = 0;
    if (VELAChecksumSample(szBase, &position, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", szArchive);
        return false;
    }
    if (VELAChecksumProgramLineCheck(cksum.c_str(), size) != 0) {
        UPDT_LOG("cksum of %s printed no checksum line of it", szBase);
        return false;
    }
    // Only the CRC and the size are the program's: what it prints after
    // them (the name it read the file by, or nothing) never reaches a list.
    char szCrc[kCbChecksumLine];
    char szSize[kCbChecksumLine];
    if (sscanf(cksum.c_str(), "%255s %255s", szCrc, szSize) != 2) {
        UPDT_LOG("cksum of %s printed no CRC and size", szBase);
        return false;
    }
    int cch = snprintf(szLine, sizeof(szLine), "%s %s %s %lld %lld\n", szCrc, szSize, szListedBase,
                       static_cast<long long>(position + size), static_cast<long long>(sum));
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szLine)) {
        UPDT_LOG("checksum line of %s too long", szArchive);
        return false;
    }
    return true;
}

// Removes a temporary list that did not become the list.
class TempListGuard {
public:
    explicit TempListGuard(const char *szPath) : szPath_(szPath) {}
    ~TempListGuard()
    {
        if (szPath_ != nullptr) {
            (void)unlink(szPath_);
        }
    }
    TempListGuard(const TempListGuard &) = delete;
    TempListGuard &operator=(const TempListGuard &) = delete;
    void Keep() { szPath_ = nullptr; }

private:
    const char *szPath_;
};

// Replaces the list of the current directory by szLine at once: a reader
// sees the old list or the whole new one, and a link planted at the list's
// name is replaced, not written through.
bool ReplaceList(const char *szDir, const char *szLine)
{
    UPDTPath szList;
    if (!UPDTFormatPath(szList, "%s/%s", szDir, SZ_CHECKSUM_FILE)) {
        return false;
    }
    char szTemp[sizeof(kListTempTemplate)];
    memcpy(szTemp, kListTempTemplate, sizeof(szTemp));
    vela::UniqueFd fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd.valid()) {
        UPDT_LOG("Failed to open file %s", szList);
        return false;
    }
    TempListGuard guard(szTemp);
    size_t cch = strlen(szLine);
    if (VLIBCProcWrite(fd.get(), szLine, cch) != static_cast<ssize_t>(cch)) {
        UPDT_LOG("writing unequal bytes to file");
        return false;
    }
    if (fchmod(fd.get(), kListMode) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        rename(szTemp, SZ_CHECKSUM_FILE) != 0) {
        UPDT_LOG("Failed to write file %s [%m]", szList);
        return false;
    }
    guard.Keep();
    // The renamed list reaches the disk before the archive's move can.
    vela::UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0) {
        UPDT_LOG("Failed to write file %s [%m]", szList);
        return false;
    }
    return true;
}

bool SplitArchivePath(const char *szArchive, char (&szDir)[kCbPathPart], char (&szBase)[kCbPathPart])
{
    vela::UniqueMalloc<char> dirCopy(strdup(szArchive));
    vela::UniqueMalloc<char> baseCopy(strdup(szArchive));
    if (!dirCopy || !baseCopy) {
        UPDT_LOG("Failed to strdup [%m]");
        return false;
    }
    return UPDTFormatPath(szDir, "%s", dirname(dirCopy.get())) &&
           UPDTFormatPath(szBase, "%s", basename(baseCopy.get()));
}

// Measures szMeasured and replaces the list in szPlaced's directory by its
// one line, naming szPlaced's base name.
bool WriteLineIn(const char *szMeasured, const char *szPlaced, const char *szDir, const char *szBase)
{
    char szMeasuredDir[kCbPathPart];
    char szMeasuredBase[kCbPathPart];
    if (!SplitArchivePath(szMeasured, szMeasuredDir, szMeasuredBase)) {
        return false;
    }
    if (chdir(szMeasuredDir) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return false;
    }
    if (!VLIBCFileExist(szMeasuredBase)) {
        UPDT_LOG("%s not exists!", szPlaced);
        return false;
    }
    char szLine[kCbChecksumLine];
    if (!FormatChecksumLine(szPlaced, szMeasuredBase, szBase, szLine)) {
        return false;
    }
    if (chdir(szDir) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return false;
    }
    return ReplaceList(szDir, szLine);
}

}  // namespace

int UPDTAppendChecksumLines(const char *szDir, const char *szName, int fdOut)
{
    int32_t cLines = 0;
    return VELAChecksumFileLinesCopy(szDir, szName, fdOut, &cLines) == 0 ? cLines : -1;
}

int UPDTCountChecksumLines(const char *szDir, const char *szName)
{
    return UPDTAppendChecksumLines(szDir, szName, -1);
}

bool UPDTWriteArchiveLine(const char *szMeasured, const char *szPlaced)
{
    if (szMeasured == nullptr || szPlaced == nullptr) {
        return false;
    }
    vela::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        UPDT_LOG("Failed to getcwd [%m]");
        return false;
    }
    char szDir[kCbPathPart];
    char szBase[kCbPathPart];
    if (!SplitArchivePath(szPlaced, szDir, szBase)) {
        return false;
    }
    bool fWritten = WriteLineIn(szMeasured, szPlaced, szDir, szBase);
    // The run goes on in the package directory, whatever happened here.
    if (chdir(cwd.get()) != 0) {
        UPDT_LOG("Failed to chdir back to %s [%m]", cwd.get());
        fWritten = false;
    }
    if (fWritten) {
        UPDT_LOG("checksum of %s is written", szPlaced);
    }
    return fWritten;
}

int UPDTWriteArchiveChecksum(const char *szArchive)
{
    return UPDTWriteArchiveLine(szArchive, szArchive) ? 0 : -1;
}
