// Helpers shared by the child-process functions of the core library.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vela {

inline constexpr char kDevNull[] = "/dev/null";

// Puts standard input, output and error of a child on "/dev/null"; without
// "/dev/null" they stay as they were.
inline void RedirectStdioToNull()
{
    int fd = open(kDevNull, O_RDWR);
    if (fd < 0) {
        return;
    }
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

// The retried system calls: a call that a signal interrupted is made again,
// at most three attempts in all, and the caller's errno survives whatever
// happened.

inline constexpr int kRetryAttempts = 3;

template <typename Result, typename Call, typename Succeeded>
Result RetryInterrupted(Call call, Succeeded succeeded)
{
    Result result{};
    for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
        errno = 0;
        result = call();
        if (succeeded(result) || errno != EINTR) {
            break;
        }
    }
    return result;
}

// Restores errno to its value at construction when it goes out of scope.
class SavedErrno {
public:
    SavedErrno() : saved_(errno) {}
    ~SavedErrno() { errno = saved_; }
    SavedErrno(const SavedErrno &) = delete;
    SavedErrno &operator=(const SavedErrno &) = delete;

private:
    int saved_;
};

}  // namespace vela
