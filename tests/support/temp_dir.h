// A private temporary directory removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vela::test {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp fills in the six trailing X characters in place, so the template must be a
        // writable string that ends in exactly "XXXXXX".
        std::string tmpl = std::filesystem::temp_directory_path() / "vela-test-XXXXXX";
        char *szPath = mkdtemp(tmpl.data());
        // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
        if (szPath != nullptr) {
            path_ = szPath;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) {
            // Uses the error_code overload, so a failed removal is dropped rather than thrown out
            // of a destructor.
            std::filesystem::remove_all(path_, ec);
        }
    }
    // Copying is deleted so that no second object removes the same directory.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vela::test
