/*
 * Opens the hardware control device read-write; exec closes the descriptor.
 */
#include <fcntl.h>

#include "external/vela_external.h"

int VELABiosOpen()
{
    return open(SZ_DEV_VELABIOS, O_RDWR | O_CLOEXEC);
}
