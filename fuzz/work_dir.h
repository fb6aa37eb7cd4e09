// A private directory for one fuzzing process, removed at its exit, and a
// helper that writes the input as one file of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace vela::fuzz {

// A plain array, so that it outlives every destructor for the removal at
// exit.
inline char gszWorkDir[] = "/tmp/vela_fuzz.XXXXXX";

inline void RemoveWorkDir()
{
    std::error_code ec;
    std::filesystem::remove_all(gszWorkDir, ec);
}

// Made on the first call, with the subdirectory szSubdir inside.
inline const std::string &WorkDir(const char *szSubdir)
{
    static const std::string dir = [szSubdir] {
        if (mkdtemp(gszWorkDir) == nullptr) {
            abort();
        }
        std::string made = gszWorkDir;
        mkdir((made + "/" + szSubdir).c_str(), 0755);
        atexit(RemoveWorkDir);
        return made;
    }();
    return dir;
}

inline void WriteAll(const std::string &path, const uint8_t *pData, size_t cb)
{
    FILE *pFile = fopen(path.c_str(), "w");
    if (pFile == nullptr) {
        abort();
    }
    fwrite(pData, 1, cb, pFile);
    fclose(pFile);
}

}  // namespace vela::fuzz
