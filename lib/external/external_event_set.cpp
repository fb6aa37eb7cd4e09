/*
 * Sends one hardware event in one of two ways: as a short command chosen from the event code over
 * the second serial line, or as a request record to the hardware control device. A configuration
 * check chooses the way on every call. Each way opens its device for that one event and closes it
 * on return.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "conf/vela_conf.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "external/external_internal.h"
#include "external/vela_external.h"

namespace {

void SleepMs(unsigned ms)
{
    // Splits the pause into whole seconds and leftover nanoseconds: 1200 ms becomes 1 s and
    // 200000000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into left, so a signal resumes the pause rather than
    // starting it again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int SendToDevice(int code, int length, const char *szData)
{
    HW_EVENT_REQUEST request = ExternalEventRequest(code, length, szData);
    vela::UniqueFd device(VELABiosOpen());
    if (!device.valid()) {
        return -1;
    }
    return ioctl(device.get(), VELA_BIOS_SEND_EVENT, &request);
}

int SendToUart(int code)
{
    const UART_COMMAND command = ExternalUartCommand(code);
    if (command.pauseMs != 0) {
        SleepMs(command.pauseMs);
    }
    vela::UniqueFd line(open(SZ_DEV_UART2, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!line.valid()) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    if (VELAUartSetup(line.get()) != 0) {
        return -1;
    }
    // A command cut short is a different command to the controller.
    const ssize_t written = VLIBCProcWrite(line.get(), command.bytes.data(), command.bytes.size());
    if (written != static_cast<ssize_t>(command.bytes.size())) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int VELAExternalEventSet(int code, int length, const char *szData)
{
    if (length != 0 && szData == nullptr) {
        return -1;
    }
    // This comes after the data check, so a negative length with NULL data gives -1, and with data
    // it gives 0 and nothing is sent.
    if (length < 0) {
        return 0;
    }
    // The serial way uses only the code; length and data are dropped.
    return VELAConfSupportUart2() ? SendToUart(code) : SendToDevice(code, length, szData);
}
