// For tests of code that reads fixed paths ("/etc.defaults/...", "/dev/md0",
// "/tmpRoot", "/sbin/sfdisk"): in a forked child with private mounts, an
// overlay of the host root whose changes live in a tmpfs and vanish with the
// child, entered with chroot. The host's files are never written.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/child_sandbox.h"

namespace vela::test {

// workDir: an empty directory of the host. "" or a reason ("skip: ..." when
// the machine cannot do it).
inline std::string EnterMiniRoot(const std::string &workDir)
{
    if (std::string why = EnterPrivateMounts(); !why.empty()) {
        return why;
    }
    if (mount("tmpfs", workDir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return Errno("tmpfs on " + workDir);
    }
    const std::string upper = workDir + "/upper";
    const std::string work = workDir + "/work";
    const std::string root = workDir + "/root";
    for (const std::string &dir : {upper, work, root}) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            return Errno("mkdir " + dir);
        }
    }
    std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0) {
        return Errno("skip: overlay of / on " + root);
    }
    if (mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) {
        return Errno("proc in " + root);
    }
    if (mount("/dev", (root + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return Errno("bind /dev in " + root);
    }
    for (const char *szDir : {"/tmp", "/run"}) {
        if (std::string why = MountTmpfs(root + szDir); !why.empty()) {
            return why;
        }
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        return Errno("chroot " + root);
    }
    return "";
}

// Creates the parents of path as needed and writes text into it.
inline std::string WriteFileWithParents(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return Errno("mkdir " + dir);
        }
    }
    return WriteText(path, text, mode);
}

}  // namespace vela::test
