// Owners for descriptors, streams, malloc'ed blocks, string lists and the
// pipe streams of child programs, so every return path releases them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

#include "core/vlibc_list.h"
#include "core/vlibc_proc.h"

namespace vela {

struct FileCloser {
    void operator()(FILE *pFile) const { fclose(pFile); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// A file descriptor closed on destruction; 0 is a valid descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A string list of VLIBCListAlloc, released with VLIBCListFree. The
// operations that may grow a list replace its block, so they take
// address(), never a copy of get(); the owner then releases whichever block
// the list ends in, also after a failed append.
class UniqueList {
public:
    explicit UniqueList(int cbSize = 0) : pList_(VLIBCListAlloc(cbSize)) {}
    ~UniqueList() { VLIBCListFree(pList_); }
    UniqueList(const UniqueList &) = delete;
    UniqueList &operator=(const UniqueList &) = delete;

    // false when the allocation failed.
    explicit operator bool() const { return pList_ != nullptr; }
    STR_LIST *get() const { return pList_; }
    STR_LIST *operator->() const { return pList_; }
    STR_LIST **address() { return &pList_; }
    // The items; 0 when the allocation failed.
    int count() const { return pList_ != nullptr ? pList_->count : 0; }

private:
    STR_LIST *pList_;
};

// A stream of VLIBCProcPopen, closed with VLIBCProcPclose on every path.
// Close() ends it early and gives what VLIBCProcPclose gives: the child's
// raw wait status, 0 when the child cannot be waited for, -1 on failure.
// With no stream held (the popen failed, or it was closed already) Close()
// gives -1 and leaves the last error alone. The destructor closes a stream
// still held and drops the status.
class UniquePipe {
public:
    UniquePipe() = default;
    explicit UniquePipe(FILE *pStream) : pStream_(pStream) {}
    UniquePipe(UniquePipe &&other) noexcept : pStream_(std::exchange(other.pStream_, nullptr)) {}
    UniquePipe &operator=(UniquePipe &&other) noexcept
    {
        if (this != &other) {
            Close();
            pStream_ = std::exchange(other.pStream_, nullptr);
        }
        return *this;
    }
    UniquePipe(const UniquePipe &) = delete;
    UniquePipe &operator=(const UniquePipe &) = delete;
    ~UniquePipe() { Close(); }

    explicit operator bool() const { return pStream_ != nullptr; }
    FILE *get() const { return pStream_; }
    int Close()
    {
        FILE *pStream = std::exchange(pStream_, nullptr);
        return pStream != nullptr ? VLIBCProcPclose(pStream) : -1;
    }

private:
    FILE *pStream_ = nullptr;
};

}  // namespace vela
