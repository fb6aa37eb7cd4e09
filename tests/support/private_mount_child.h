// Runs a test body in a forked child that has a private mount namespace, so
// the body may mount (FUSE, tmpfs) without touching the host. Failures in
// the child are reported by gtest there and fail the test here.
#pragma once

#include <cstdio>
#include <exception>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vela::test {

template <typename Body>
void RunInPrivateMountNamespace(Body body)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "cannot make a private mount namespace";
        } else {
            try {
                body();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "exception: " << e.what();
            }
        }
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test's child failed (status " << status << ")";
}

}  // namespace vela::test
