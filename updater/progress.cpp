#include "updater/progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/file.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;

bool LockFile(FILE *pFile, int fWait)
{
    int fd = fileno(pFile);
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

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait)
{
    FILE *pRaw = fopen(szPath, "r+");
    if (pRaw == nullptr) {
        pRaw = fopen(szPath, "w");
    }
    if (pRaw == nullptr) {
        return -1;
    }
    vela::UniqueFile pFile(pRaw);
    if (!LockFile(pFile.get(), fWait)) {
        return -2;
    }
    int rc = fputs(szText, pFile.get());
    // Flush while the lock is held so that a reader under a shared lock
    // never sees half a record.
    if (fflush(pFile.get()) != 0) {
        rc = EOF;
    }
    flock(fileno(pFile.get()), LOCK_UN);
    return rc == EOF ? -3 : 0;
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
    VLIBCErrorLogSet(kUpdateLogFile, pLine.get());
}
