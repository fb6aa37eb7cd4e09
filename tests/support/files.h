// Small whole-file helpers for tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::test {

// The whole file, or nullopt when it cannot be opened.
inline std::optional<std::string> TryReadFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The whole file; "" when it cannot be opened.
inline std::string ReadFile(const std::string &path)
{
    return TryReadFile(path).value_or("");
}

// The whole file as bytes; none when it cannot be opened.
inline std::vector<uint8_t> ReadBytes(const std::string &path)
{
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline bool WriteFile(const std::string &path, std::string_view text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

}  // namespace vela::test
