/*
 * Sets a serial line to 9600 baud, 8 data bits, one stop bit, no parity, no flow control and no
 * local processing.
 */
#include <termios.h>

#include "external/vela_external.h"

int VELAUartSetup(int fd)
{
    if (fd < 0) {
        return -1;
    }
    struct termios settings {};
    if (tcgetattr(fd, &settings) != 0) {
        // If the settings cannot be read, they start from all zeros.
        settings = termios{};
    }
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_lflag = 0;
    tcsetattr(fd, TCSANOW, &settings);
    return 0;
}
