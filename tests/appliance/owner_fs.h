// A directory of the appliance as a disk or share of another kind shows
// it: a FUSE file system that passes every request through to the
// directory and shows every file under one fixed owner, whoever wrote it,
// as a FAT or NTFS disk or a network share mounted with a fixed owner does
// (or one that squashes root). A change of owner is taken and has no
// effect, as such a disk mounted "quiet" takes it.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "appliance/sandbox.h"

namespace vela::appliance {

// In a setup hook: mounts such a file system over sandboxPath, serving the
// directory as the layout left it there (with whatever is mounted below
// it), its files shown as owned by uid and gid, until the sandbox ends.
// failSyncOf, unless empty, names a file or directory (relative to the one
// served, "." for itself) whose every fsync fails with EIO, as on a medium
// that cannot write back what its cache took. Throws std::runtime_error.
void ServeUnderOwner(SetupContext &context, std::string_view sandboxPath, uid_t uid, gid_t gid,
                     std::string_view failSyncOf = {});

}  // namespace vela::appliance
