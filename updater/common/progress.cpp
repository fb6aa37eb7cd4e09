#include "updater/common/progress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/key_value_line.h"
#include "core/own_file.h"
#include "core/scoped.h"
#include "core/vlibc.h"
#include "updater/common/backup_mark.h"
#include "updater/common/log.h"
#include "updater/common/work_file.h"

namespace {

constexpr const char kSourceName[] = "updater";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
// A record that every reader must see waits this long for readers that
// hold the lock. The user interface reads under its lock and may be held
// up there for a good while when the appliance is busy with a flash write
// or an extraction; a record put in place beside the file it holds would
// never reach it. A few seconds cover such a pause; past them the reader
// holds the lock on purpose (anyone may, for a whole run), and the record
// goes in place by rename rather than keep the run waiting at each phase.
constexpr auto kReaderWait = std::chrono::seconds(3);
constexpr useconds_t kReaderWaitStepUs = 5000;
// Read by the user interface, which is not root; written by root alone.
constexpr mode_t kStatusFileMode = 0644;
// Never follows a link or waits on a FIFO: the status files live in
// "/tmp", where anyone may plant a name.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Puts text in place at szPath whole: written into a file made exclusively
// under a fresh name that nobody can have chosen before, then renamed onto
// szPath. The rename replaces whatever stands there (a link of either kind,
// a FIFO, another user's file) without following it, and the sticky "/tmp"
// keeps the name root's from then on. 0, or the last-error code of the
// step that failed (a directory at the name stays: ERR_RENAME_FAILED).
int PlaceStatusFile(const char *szPath, std::string_view text)
{
    UPDTWorkFile file(szPath, kStatusFileMode);
    if (!file.valid()) {
        return ERR_OPEN_FAILED;
    }
    if (VLIBCProcWrite(file.fd(), text.data(), text.size()) != ssize_t(text.size()) || fsync(file.fd()) != 0) {
        return ERR_WRITE_FAILED;
    }
    return file.PutInPlace(szPath) ? 0 : ERR_RENAME_FAILED;
}

// Sets the pair in the key=value text *pText as the core library's writer
// sets it in a file.
bool SetPair(std::string *pText, const UPDT_KEY_VALUE &pair, const char *szFormat)
{
    vela::UniqueFile pOld(pText->empty() ? nullptr : fmemopen(pText->data(), pText->size(), "r"));
    if (!pText->empty() && pOld == nullptr) {
        return false;
    }
    char *pNew = nullptr;
    size_t cbNew = 0;
    FILE *pNewStream = open_memstream(&pNew, &cbNew);
    if (pNewStream == nullptr) {
        return false;
    }
    const bool fCopied = vela::keyvalue::CopyWithPair(pOld.get(), pNewStream, pair.szKey, pair.szValue, szFormat);
    // The text is complete only once its stream is closed.
    const bool fClosed = fclose(pNewStream) == 0;
    const vela::UniqueMalloc<char> newText(pNew);
    if (!fCopied || !fClosed) {
        return false;
    }
    pText->assign(pNew, cbNew);
    return true;
}

// "r+", else created; kept only when the descriptor holds a regular file
// of our own with no other name, whatever took the name meanwhile.
vela::UniqueFd OpenOwnStatusFile(const char *szPath)
{
    vela::UniqueFd fd(open(szPath, O_RDWR | kOpenFlags));
    if (!fd.valid()) {
        fd.reset(open(szPath, O_WRONLY | O_CREAT | kOpenFlags, kStatusFileMode));
    }
    struct stat st;
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || !vela::IsOwnSoleFile(st))) {
        fd.reset();
    }
    return fd;
}

// How long a text waits for readers that hold the file's lock.
enum class READER_WAIT {
    None,     // one attempt
    Retries,  // 21 attempts, about 7 ms
    Bound,    // the retries, then up to kReaderWait
};

// Never blocks on the lock: a reader that holds it for good costs at most
// the wait asked for.
bool LockFile(int fd, READER_WAIT wait)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (wait == READER_WAIT::None) {
        return false;
    }
    for (int i = 0; i < kLockRetries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        usleep(kLockRetrySleepUs);
    }
    if (wait == READER_WAIT::Retries) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReaderWait;
    while (std::chrono::steady_clock::now() < deadline) {
        usleep(kReaderWaitStepUs);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
    }
    return false;
}

// Removes whatever stands at szPath that is neither a regular file nor a
// directory (a link planted there above all), so that the update log is
// appended to a file of its own instead of through the link.
void ClearPlantedName(const char *szPath)
{
    // Callers report errno of their own steps after logging: it stays.
    const int error = errno;
    struct stat st;
    if (szPath != nullptr && lstat(szPath, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        (void)unlink(szPath);
    }
    errno = error;
}

int WriteFileLocked(const char *szPath, const char *szText, READER_WAIT wait)
{
    // In place, under the lock, only into a file of our own with no other
    // name. Anything else (a link, a second name of another file, another
    // user's file, which they may re-create as often as it is removed) is
    // replaced whole by a file of our own instead: a reader never sees half
    // a record either way.
    vela::UniqueFd fd = OpenOwnStatusFile(szPath);
    int result;
    if (fd.valid() && LockFile(fd.get(), wait)) {
        const size_t cch = strlen(szText);
        result = pwrite(fd.get(), szText, cch, 0) == ssize_t(cch) ? 0 : -3;
        (void)flock(fd.get(), LOCK_UN);
    } else if (fd.valid() && wait != READER_WAIT::Bound) {
        // A reader holds the lock: the text is dropped, the next one tries
        // again.
        return -2;
    } else {
        // Anyone may open the file and hold its lock for a whole run: a
        // holder that outlasts the wait must not keep the run's records,
        // its last above all, out of the file. The record is put in place
        // whole; the holder keeps reading the file it holds.
        const int code = PlaceStatusFile(szPath, szText);
        result = code == 0 ? 0 : code == ERR_WRITE_FAILED ? -3 : -1;
    }
    if (result != 0) {
        UPDT_LOG("Failed to write file %s [%m]", szPath);
    }
    return result;
}

std::string FormatRecord(int phase, int number)
{
    // Room for any int, so a record is never cut.
    char szRecord[24];
    snprintf(szRecord, sizeof(szRecord), "%c:%d:      ", phase, number > 100 ? 100 : number);
    return szRecord;
}

}  // namespace

int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait)
{
    return WriteFileLocked(szPath, szText, fWait ? READER_WAIT::Retries : READER_WAIT::None);
}

int UPDTWriteFileForEveryReader(const char *szPath, const char *szText)
{
    return WriteFileLocked(szPath, szText, READER_WAIT::Bound);
}

int UPDTSetProgress(int phase, int number)
{
    return UPDTWriteFileLocked(kProgressFile, FormatRecord(phase, number).c_str(), 1);
}

int UPDTSetMilestone(int phase, int number)
{
    return UPDTWriteFileForEveryReader(kProgressFile, FormatRecord(phase, number).c_str());
}

int UPDTSetMessage(const char *szKey, const char *szValue)
{
    char szText[1024];
    snprintf(szText, sizeof(szText), "%s=\"%s\"", szKey, szValue);
    return UPDTWriteFileLocked(kMessageFile, szText, 1);
}

int UPDTSetStatusKeyValues(const char *szPath, std::initializer_list<UPDT_KEY_VALUE> pairs, const char *szFormat)
{
    const auto fOneLine = [](const UPDT_KEY_VALUE &pair) {
        return vela::keyvalue::IsOneLinePair(pair.szKey, pair.szValue);
    };
    if (szPath == nullptr || !std::all_of(pairs.begin(), pairs.end(), fOneLine)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only a small file of our own with no other name is carried over:
    // another user's file would stay theirs to rewrite, a second name of
    // another file would copy that file into "/tmp", and nothing of a
    // larger one is kept.
    bool fPresent = false;
    std::string text = UPDTReadMarkText(szPath, &fPresent);
    for (const UPDT_KEY_VALUE &pair : pairs) {
        if (!SetPair(&text, pair, szFormat)) {
            VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    if (const int code = PlaceStatusFile(szPath, text); code != 0) {
        VLIBC_SET_ERROR(code);
        return -1;
    }
    return 1;
}

void UPDTWriteMessage(const char *szText)
{
    if (UPDTSetStatusKeyValues(kMessageFile, {{"extramsg", szText}}, "%s=\"%s\"\n") < 0) {
        UPDT_LOG("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

void UPDTClearMessage()
{
    // Later messages that print the current errno print what they always
    // have: the look at the name leaves no trace.
    const int error = errno;
    struct stat st;
    if (lstat(kMessageFile, &st) == 0 || errno != ENOENT) {
        UPDTWriteMessage("");
    }
    errno = error;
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
    ClearPlantedName(kUpdateLogFile);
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
