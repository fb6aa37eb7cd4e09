// Snapshots of directory trees, to tell which files a run changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "appliance/sandbox.h"

namespace vela::appliance {

struct TreeEntry {
    mode_t mode = 0;
    dev_t rdev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;

    // An overlay whiteout: the path was deleted from the lower layer.
    bool whiteout() const { return S_ISCHR(mode) && rdev == 0; }
};

// Keyed by sandbox path.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Adds every entry below hostDir, named prefix + relative path, staying on
// hostDir's file system (mounts on top of it have their own snapshot).
void SnapshotTree(const std::string &hostDir, const std::string &prefix, TreeSnapshot *pSnapshot);

// What changed between two snapshots. A directory counts only when it was
// added and hostHasPath says the host lacks it (an overlay copies the
// directories above a changed file up, which is no change of the appliance).
template <typename HostHasPath>
std::vector<FileChange> DiffTrees(const TreeSnapshot &before, const TreeSnapshot &after, HostHasPath hostHasPath)
{
    std::vector<FileChange> changes;
    for (const auto &[path, entry] : after) {
        auto it = before.find(path);
        bool existedBefore = it != before.end() && !it->second.whiteout();
        if (entry.whiteout()) {
            if (existedBefore || it == before.end()) {
                changes.push_back({'D', path});
            }
        } else if (!existedBefore) {
            if (!S_ISDIR(entry.mode) || !hostHasPath(path) || it != before.end()) {
                changes.push_back({'A', path});
            }
        } else if (!S_ISDIR(entry.mode)) {
            const TreeEntry &old = it->second;
            if (old.mode != entry.mode || old.ino != entry.ino || old.size != entry.size ||
                old.mtimeNs != entry.mtimeNs || old.ctimeNs != entry.ctimeNs) {
                changes.push_back({'M', path});
            }
        }
    }
    for (const auto &[path, entry] : before) {
        if (!after.contains(path) && !entry.whiteout()) {
            changes.push_back({'D', path});
        }
    }
    return changes;
}

}  // namespace vela::appliance
