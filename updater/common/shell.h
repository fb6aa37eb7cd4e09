// Commands, mounts and the removal of the files placed on the volume.
#pragma once

inline constexpr const char kTmpRoot[] = "/tmpRoot";

// Runs szCommand through the shell: 0 when it exited with 0, else -1.
// Only for fixed command lines: nothing from the package or the run state
// may reach it.
int UPDTExecute(const char *szCommand);

// Unmounts szPath (forced in the installer environment, recursively
// otherwise); the unmount command's exit status, 255 when it cannot run.
// A path that is no directory (a link, above all) is never unmounted:
// non-zero without running the command.
int UPDTUmount(const char *szPath);

// Mounts szDevice on "/tmpRoot" unless it is already there: 0, or the
// failing command's non-zero exit status.
int UPDTMountRoot(const char *szDevice);

// Removes the archives and the packages directory that the post-action
// placed on gszVolume; "checksum.vela" stays. What a run of this package
// moved out of it goes back into the package instead (package_moves.h).
void UPDTRemoveUpgradeFiles();

// Removes whatever stands at szPath: a directory with everything in it, a
// link itself, never what it points to. True when nothing is left there.
bool UPDTClearName(const char *szPath);
