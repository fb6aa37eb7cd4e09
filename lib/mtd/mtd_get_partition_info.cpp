/*
 * Reads the RedBoot flash directory from the start of an MTD device, one 256-byte record at a
 * time, until a record whose first name byte is 0xFF. In count mode the records are only counted.
 * In copy mode, record n goes to byte 256 * n of the caller's buffer. Both modes return the count
 * and store its byte size.
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <syslog.h>

#include "core/vlibc_proc.h"
#include "mtd/mtd_internal.h"

namespace {

constexpr const char kOperation[] = "VELAMTDGetPartitionInfo";
constexpr int64_t kRecordSize = sizeof(FIS_DIRECTORY_RECORD);

// Count mode needs pBuffer NULL and cbBuffer 0, and copy mode needs a buffer with cbBuffer above
// 0; any mix is refused.
bool ValidArguments(const char *szDevice, const void *pBuffer, int32_t cbBuffer, const int32_t *pcbUsed)
{
    if (szDevice == nullptr || pcbUsed == nullptr) {
        return false;
    }
    return pBuffer != nullptr ? cbBuffer > 0 : cbBuffer == 0;
}

}  // namespace

int32_t VELAMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int32_t cbBuffer, int32_t *pcbUsed)
{
    if (!ValidArguments(szDevice, pBuffer, cbBuffer, pcbUsed)) {
        return vela::mtd::ParameterError(kOperation, 41);
    }
    const vela::UniqueFd fd = vela::mtd::OpenToRead(kOperation, 57, szDevice);
    if (!fd.valid()) {
        return -1;
    }
    auto *pOut = static_cast<uint8_t *>(pBuffer);
    int64_t count = 0;
    for (;;) {
        FIS_DIRECTORY_RECORD record;
        memset(&record, 0, sizeof(record));
        // A read that does not return a full record fails the whole call, and nothing is stored in
        // *pcbUsed.
        if (VLIBCProcRead(fd.get(), &record, sizeof(record)) != kRecordSize) {
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", kOperation, 70, szDevice, errno);
            return -1;
        }
        if (static_cast<uint8_t>(record.name[0]) == FIS_END_OF_DIRECTORY) {
            break;
        }
        ++count;
        // The byte count must also fit the caller's 32-bit "used" value.
        const bool tooMany = kRecordSize * count > INT32_MAX;
        // E.g. a cbBuffer of 600 holds two records (512 bytes). The third record makes 768 > 600,
        // so the call fails rather than return a partial directory.
        if (tooMany || (pOut != nullptr && cbBuffer < kRecordSize * count)) {
            syslog(LOG_ERR, "%s(%d): not enough memory", kOperation, 85);
            return -1;
        }
        if (pOut != nullptr) {
            memcpy(pOut + kRecordSize * (count - 1), &record, sizeof(record));
        }
    }
    *pcbUsed = static_cast<int32_t>(kRecordSize * count);
    return static_cast<int32_t>(count);
}
