// Hardware control: the power-on schedule and hardware events, sent to the
// hardware control device or, on models with the second serial line, to the
// controller at its other end.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

inline constexpr const char SZ_DEV_VELABIOS[] = "/dev/velabios";
inline constexpr const char SZ_DEV_UART2[] = "/dev/ttyS1";

inline constexpr int AUTO_POWER_ON_MAX_ENTRIES = 100;
// Bits 0 to 6 of AUTO_POWER_ON_ENTRY::weekdays, one per day of the week.
inline constexpr uint8_t AUTO_POWER_ON_EVERY_DAY = 0x7F;

// Event codes this system sends itself after setting a power-on schedule.
inline constexpr int HW_EVENT_POWER_ON_ENABLED = 0x5700;
inline constexpr int HW_EVENT_POWER_ON_DISABLED = 0x5701;

struct AUTO_POWER_ON_ENTRY {
    uint8_t minute;    // 0 to 59
    uint8_t hour;      // 0 to 23
    uint8_t weekdays;  // bit mask, bit 0 following bit 6
};

// Filled by the caller in local time; the device receives it in UTC.
struct AUTO_POWER_ON_SCHEDULE {
    int32_t count;    // entries in use
    int32_t enabled;  // 0: no automatic power-on
    AUTO_POWER_ON_ENTRY rgEntry[AUTO_POWER_ON_MAX_ENTRIES];
};

inline constexpr int HW_EVENT_DATA_SIZE = 128;

struct HW_EVENT_REQUEST {
    int32_t code;
    int32_t length;  // as the caller gave it
    char data[HW_EVENT_DATA_SIZE];  // the last byte is always 0
};

// The device clock: plain numbers, not BCD; the last four bytes are unused.
struct VELA_BIOS_CLOCK {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t rgUnused[4];
};

// The device's requests carry the record size in their number, so the
// records must have exactly these sizes on every architecture.
static_assert(sizeof(AUTO_POWER_ON_ENTRY) == 3);
static_assert(sizeof(AUTO_POWER_ON_SCHEDULE) == 308);
static_assert(sizeof(HW_EVENT_REQUEST) == 136);
static_assert(sizeof(VELA_BIOS_CLOCK) == 7);

inline constexpr unsigned long VELA_BIOS_SET_AUTO_POWER_ON = 0xC1344B13UL;
inline constexpr unsigned long VELA_BIOS_SEND_EVENT = 0xC0884B01UL;
inline constexpr unsigned long VELA_BIOS_GET_CLOCK = 0xC0074B05UL;
static_assert(_IOWR('K', 0x13, AUTO_POWER_ON_SCHEDULE) == VELA_BIOS_SET_AUTO_POWER_ON);
static_assert(_IOWR('K', 0x01, HW_EVENT_REQUEST) == VELA_BIOS_SEND_EVENT);
static_assert(_IOWR('K', 0x05, VELA_BIOS_CLOCK) == VELA_BIOS_GET_CLOCK);

// Descriptor of the device opened read-write, or -1.
int VELABiosOpen();
// 0, or -1; NULL or a schedule the record cannot hold sets the last-error
// record.
int VELAExternalAutoPowerOnHwSet(const AUTO_POWER_ON_SCHEDULE *pSchedule);
// 0 or -1; 0 without sending anything for a negative length; -1 for a
// non-zero length without data.
int VELAExternalEventSet(int code, int length, const char *szData);
// 0, or -1 for a negative descriptor.
int VELAUartSetup(int fd);
