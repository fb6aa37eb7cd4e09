// What a run relies on counts once the device has it and said so: each
// file is synced with fsync, whose error is the device's (a bare sync, and
// on the appliance's kernel syncfs too, reports nothing), and the
// directory that names it after it. What is checked afterwards is read
// from the device, not from the cache of the mount that wrote it: a write
// that the device refused later may still read back there as written.
#pragma once

// Syncs szPath, a regular file or a directory with every regular file and
// directory below it (a link, a FIFO or a device is neither followed nor
// synced, a mount below it is not entered), and then the directory that
// holds szPath. False, with errno and a log line naming the path, at the
// first that fails.
bool UPDTSyncPath(const char *szPath);

// As UPDTSyncPath, and then drops what the cache holds of each regular file
// synced, so that the next read of it (by this process or a program it
// starts) comes from the device.
bool UPDTSyncAndDropCache(const char *szPath);
