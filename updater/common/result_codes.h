// Every result code of the updater in one place: the exit status of an
// update run (the user interface reads it, negated, from the last progress
// record too) and of the single-purpose modes.
//
// The system sees the low 8 bits of the exit status, so -1 reads as 255.
//
// Four numbers mean more than one thing; the phase letter of the progress
// record tells them apart:
//   16  "A": no room to extract              "P": boot images not installed
//   20  "A": the system may not be updated   "P": writing the MTD flash failed
//   21  "A": bad command line (record only)  "P": boot device or images bad
//   26  "A": an archive to be placed is      "C": the system archive cannot
//            damaged, or its volume is no        be placed; rollback
//            directory; nothing changed
// so each meaning has a name of its own below, with the same number.
#pragma once

// The letter of the progress record: the phase under way, or the end of a
// run that succeeded.
enum UPDT_PHASE : char {
    UPDT_PHASE_ANALYSIS = 'A',    // preparation: bad options, the analysis, the flash driver's buffer
    UPDT_PHASE_FLASH = 'P',       // the boot images: boot partition and MTD flash
    UPDT_PHASE_POST = 'C',        // post-action: recovery patch, system archive, side archives
    UPDT_PHASE_FINISHED = 'R',    // the last record of a run that succeeded
    UPDT_PHASE_FINISHED_S = 'S',  // the same with -s
};

enum UPDT_RESULT : int {
    // Phase "R" or "S" (success end, run_end.cpp).
    UPDT_RESULT_OK = 0,

    // Phase "A", preparation (update_run.cpp): the start directory cannot
    // be opened; the run ends with the failure report alone.
    UPDT_RESULT_START_DIR = 1,
    // Phase of the last record: returning to the start directory at the end
    // fails; replaces any other code (run_end.cpp).
    UPDT_RESULT_RETURN_START_DIR = 2,
    // Phase "A": the package directory cannot be entered (update_run.cpp).
    UPDT_RESULT_PATCH_DIR = 3,
    // Phase "A": the system partition cannot be mounted on "/tmpRoot" for
    // the check of the system on disk (analysis.cpp; -d: disk_check.cpp).
    UPDT_RESULT_MOUNT_ROOT = 5,
    // Phase "A": the running system's version keys are missing or out of
    // range (UPDTGetSysVersion, version.cpp).
    UPDT_RESULT_SYS_VERSION = 6,
    // Phase "A": the package's "VERSION" is missing, not a readable regular
    // file, lacks a key or holds a value out of range (UPDTGetPatchVersion,
    // version.cpp).
    UPDT_RESULT_PATCH_VERSION = 7,
    // Phase "A": the appliance's "unique" cannot be read (version.cpp).
    UPDT_RESULT_SYS_UNIQUE = 8,
    // Phase "A": the package's "VERSION" has no "unique" (version.cpp).
    UPDT_RESULT_PATCH_UNIQUE = 9,
    // Phase "A": the package's build is not newer than the system's (in the
    // installer environment and with -d: is older) (UPDTCheckVersion,
    // analysis.cpp).
    UPDT_RESULT_BUILD_ORDER = 10,
    // Phase "A": the "unique" identifiers of system and package differ, or
    // in a small update cannot be compared (analysis.cpp, update_run.cpp).
    UPDT_RESULT_UNIQUE = 12,
    // Phase "A": the add-on package list cannot be made, or a major version
    // is below 2 (UPDTCheckVersion, analysis.cpp).
    UPDT_RESULT_VERSION = 13,
    // Phase "P": the images to be replaced cannot be backed up
    // (flash_phase.cpp).
    UPDT_RESULT_BACKUP = 15,
    // Phase "A": no room to extract on the system partition or on an
    // internal data volume (analysis.cpp).
    UPDT_RESULT_NO_ROOM = 16,
    // Phase "P": the boot-partition images cannot be installed
    // (flash_phase.cpp).
    UPDT_RESULT_INSTALL = 16,
    // Phase "P": the flash directory cannot be read (flash_phase.cpp).
    UPDT_RESULT_FLASH_DIRECTORY = 18,
    // Phase "P": an MTD image of the package is no regular file, does not
    // match its line in the package's "checksum.vela" or cannot be checked
    // against it, found before any boot image changed; the boot-loader
    // script cannot be started; or the partition rows cannot be set up: the
    // plan fails, or the MTD writer refuses its rows before its first
    // change (an image that cannot be read, is empty or does not fit; a
    // resize that finds no room, or that would cover another partition or
    // reach beyond the flash), the flash as it was (flash_phase.cpp).
    UPDT_RESULT_SETUP = 19,
    // Phase "A": the running system is too old for a direct update, or
    // incompatible add-on packages are enabled (UPDTCheckVersion,
    // analysis.cpp).
    UPDT_RESULT_REFUSED = 20,
    // Phase "P": writing the MTD partitions fails; rollback
    // (flash_phase.cpp).
    UPDT_RESULT_FLASH_WRITE = 20,
    // Phase "P": the USB boot device cannot be mounted, the boot-partition
    // images fail verification (rollback after the fifth failure), or no
    // memory for the flash directory (flash_phase.cpp).
    UPDT_RESULT_BOOT_DEVICE = 21,
    // Phase "A", progress record only: an option that cannot be taken; the
    // program then exits with UPDT_EXIT_FAILURE (command_line.cpp).
    UPDT_RESULT_BAD_OPTION = 21,
    // Phase "A", or the phase of the last record: the kernel refuses the
    // flash driver's buffer, when reserving it (flash_phase.cpp) or when
    // handing it back at the end (run_end.cpp).
    UPDT_RESULT_DRIVER_BUFFER = 23,
    // The modes that take the run lock (the update run, also with -g, -r,
    // -x and -p or -k in the installer environment; -k pre/post; -d), right
    // after the parse: another updater holds the lock, programs that take
    // no lock hold it longer than the updater waits, or it cannot be taken.
    // Nothing was done: no progress record, no message, no line in the
    // update log, nothing changed; syslog and standard error say why
    // (run_lock.cpp, command_line.cpp). -h, -a, -p outside the installer
    // environment and a bad option take no lock and never end with it.
    UPDT_RESULT_BUSY = 24,
    // Phase "A": an archive the post-action would place is no regular file,
    // does not match its line in the package's "checksum.vela", cannot be
    // checked against it, or the list fails, or an item a run of the
    // package moved out is missing, found before anything changed; no
    // rollback
    // (UPDTCheckPlacedArchives, system_archive.cpp; update_run.cpp).
    UPDT_RESULT_ARCHIVE_DAMAGED = 26,
    // Phase "A": the volume that is to receive the system archive is no
    // directory, found before anything changed; no rollback (update_run.cpp).
    UPDT_RESULT_NO_VOLUME = 26,
    // Phase "A": the package directory has no room for the records of the
    // moves to the volume, which are written before anything changes; no
    // rollback (UPDTRecordMovesAhead, system_archive.cpp; update_run.cpp).
    UPDT_RESULT_NO_ROOM_FOR_RECORDS = 26,
    // Phase "C": the system archive cannot be moved, extracted, or given
    // its checksum line; rollback (post_action.cpp).
    UPDT_RESULT_ARCHIVE = 26,
    // Phase "C": the recovery-patch copy fails on a dual-head model;
    // rollback (post_action.cpp).
    UPDT_RESULT_RECOVERY_PATCH = 61,

    // -p (soft_check.cpp): something to tell the user, or the check failed;
    // nothing to tell is UPDT_RESULT_OK.
    UPDT_RESULT_SOFT_CHECK_TELL = 62,
    // A bad option, -d outside the installer environment, -a on a recovery
    // patch that does not verify (command_line.cpp, disk_check.cpp,
    // recover_patch_check.cpp). Seen as 255.
    UPDT_EXIT_FAILURE = -1,
};
