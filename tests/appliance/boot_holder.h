// Another program of the appliance that uses the USB boot device's boot
// partition: it holds the boot semaphore while a run wants the partition,
// and writes down what it saw of the waiting process before it lets go.
#pragma once

#include <sys/types.h>

#include <string>

#include "appliance/sandbox.h"

namespace vela::appliance {

// What is done to the process that waits for the semaphore while it waits,
// e.g. stopping and continuing it, as a user who thinks it hung would; true
// when the process was seen held up (stopped or traced) before it went on.
using HoldUp = bool (*)(pid_t waiter);

// A setup hook: a process of the appliance (in its IPC and mount
// namespaces, inside its root) takes the boot semaphore as the appliance's
// programs take it (-1 with SEM_UNDO) when the appliance is built, and holds
// it until a process of the appliance waits for it. It then hands that
// process to holdUp, waits until it sleeps in its wait again, looks at the
// boot partition, and only then gives the semaphore back. Each wait is
// bounded, so a run that never comes, or never waits again, is not held
// for good. What it saw goes to reportPath (a sandbox path), a line each,
// in this order, with the line in brackets where that did not hold:
//   "waited for"        ("nobody waited")
//   "held up"           ("not held up")
//   "waits again"       ("does not wait again")
//   "never mounted"     ("mounted"): nothing seen on "/tmp/bootmnt" since
//                       the process came to wait
//   "unchanged"         ("changed"): every byte of "/dev/velaboot2", read
//                       from the device, as when the semaphore was taken
//   "let go"
SetupHook BootSemaphoreHolder(const std::string &reportPath, HoldUp holdUp);

// The state letter of /proc/<pid>/stat ('S' asleep, 'T' stopped, 't'
// traced), '?' when there is no such process.
char ProcessState(pid_t pid);

}  // namespace vela::appliance
