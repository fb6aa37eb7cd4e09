// A private corner of the machine for tests of code that uses the
// appliance's fixed paths: a forked child with its own mount and IPC
// namespaces, a fresh tmpfs on /tmp and on /proc/sys/kernel, the cksum
// stand-in on /usr/bin/cksum and, when asked, a loop-backed ext2 partition
// at /dev/velaboot2 on a private /dev. Nothing of it reaches the host.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vela::test {

struct SandboxOptions {
    bool fBootDevice = false;
};

// Runs body in the sandbox. GoogleTest assertions in body print their
// failures there; any failure fails the calling test.
void RunInSandbox(const std::function<void()> &body, SandboxOptions options = {});

// Runs a program directly and returns its exit status (-1 when it did not
// exit normally).
int RunProgram(const std::vector<std::string> &argv);

void WriteTextFile(const std::string &path, const std::string &text);
std::string ReadTextFile(const std::string &path);

}  // namespace vela::test
