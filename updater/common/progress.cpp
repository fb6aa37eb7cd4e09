#include "updater/common/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/own_file.h"
#include "core/scoped.h"
#include "core/vlibc.h"
#include "updater/common/log.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
constexpr mode_t kStatusFileMode = 0666;
// Neither open follows a link or waits on a FIFO: the status files live in
// "/tmp", where anyone may plant a name.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// "r+", else created, and written in place only when it is a file of our
// own with no other name. Anything else at the name (a second name of
// another file, another user's file, whatever took the name meanwhile)
// would take the record elsewhere: the name goes and a new file of our own
// is made in its place, exclusively; a directory stays and fails.
vela::UniqueFd OpenStatusFile(const char *szPath)
{
    UPDTClearPlantedName(szPath);
    vela::UniqueFd fd(open(szPath, O_RDWR | kOpenFlags));
    if (!fd.valid()) {
        fd.reset(open(szPath, O_WRONLY | O_CREAT | kOpenFlags, kStatusFileMode));
    }
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && vela::IsOwnSoleFile(st)) {
        return fd;
    }
    fd.reset();
    (void)unlink(szPath);
    return vela::UniqueFd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, kStatusFileMode));
}

bool LockFile(int fd, int fWait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (!fWait) {
        return false;
    }
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        usleep(kLockRetrySleepUs);
    }
    return false;
}

}  // namespace

void UPDTClearPlantedName(const char *szPath)
{
    // Callers report errno of their own steps after writing: it stays.
    const int error = errno;
    struct stat st;
    if (szPath != nullptr && lstat(szPath, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        (void)unlink(szPath);
    }
    errno = error;
}

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait)
{
    vela::UniqueFd fd = OpenStatusFile(szPath);
    if (!fd.valid()) {
        return -1;
    }
    if (!LockFile(fd.get(), fWait)) {
        return -2;
    }
    // One write while the lock is held, so that a reader under a shared
    // lock never sees half a record.
    const size_t cch = strlen(szText);
    const ssize_t cb = pwrite(fd.get(), szText, cch, 0);
    (void)flock(fd.get(), LOCK_UN);
    return cb == ssize_t(cch) ? 0 : -3;
}

int UPDTSetProgress(int phase, int number)
{
    // Room for any int, so a record is never cut.
    char szRecord[24];
    snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", phase, number > 100 ? 100 : number);
    return UPDTWriteFileLocked(kProgressFile, szRecord, 1);
}

int UPDTSetMessage(const char *szKey, const char *szValue)
{
    char szText[1024];
    snprintf(szText, sizeof(szText), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteFileLocked(kMessageFile, szText, 1);
}

void UPDTWriteMessage(const char *szText)
{
    UPDTClearPlantedName(kMessageFile);
    if (VLIBCFileSetKeyValue(kMessageFile, "extramsg", szText, "%s=\"%s\"\n") < 0) {
        UPDT_LOG("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

void UPDTLog(const char *szText)
{
    if (szText == nullptr) {
        return;
    }
    char szStamp[64] = {};
    time_t now = time(nullptr);
    struct tm tmLocal;
    if (localtime_r(&now, &tmLocal) != nullptr) {
        strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &tmLocal);
    }
    // The stamp is at most 19 characters: text, TAB and stamp fit in
    // strlen(text) + 24 bytes. Without memory the line is lost silently.
    size_t cbLine = strlen(szText) + 24;
    vela::UniqueMalloc<char> pLine(static_cast<char *>(malloc(cbLine)));
    if (pLine == nullptr) {
        return;
    }
    snprintf(pLine.get(), cbLine, "%s\t%s", szStamp, szText);
    UPDTClearPlantedName(kUpdateLogFile);
    (void)VLIBCErrorLogSet(kUpdateLogFile, pLine.get());
}

void UPDTTellWhyNotStarted(const char *szFormat, std::string_view subject)
{
    const std::string arg(subject);
    std::string text(size_t(snprintf(nullptr, 0, szFormat, arg.c_str())), '\0');
    snprintf(text.data(), text.size() + 1, szFormat, arg.c_str());
    UPDT_LOG("%s", text.c_str());
    UPDTLog(text.c_str());
    UPDTWriteMessage(text.c_str());
}
