// The appliance's hardware control device "/dev/velabios": a one-file FUSE
// file system of the sandbox's supervisor that records every request sent
// to it (number and the bytes handed in) and answers it: the clock request
// with the configured time, any other request by accepting it, and a
// request configured to be refused with its errno. "/dev/velabios" is a
// symbolic link to the served file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "appliance/fuse_device.h"
#include "appliance/sandbox.h"

namespace vela::appliance {

inline constexpr const char kBiosDevicePath[] = "/dev/velabios";

struct BiosRequest {
    uint32_t request = 0;
    std::string data;  // what the caller handed in
};

class BiosDevice {
public:
    BiosDevice();
    BiosDevice(const BiosDevice &) = delete;
    BiosDevice &operator=(const BiosDevice &) = delete;

    // Configuration, before Attach().
    BiosDevice &SetClock(uint8_t hour, uint8_t minute, uint8_t second);
    BiosDevice &Refuse(uint32_t request, int error);

    // Hooks the device into the sandbox, before it starts. False with
    // error() set on failure.
    bool Attach(Sandbox &sandbox);
    const std::string &error() const { return record_.error(); }

    // Every request so far, in order.
    std::vector<BiosRequest> Requests() const;

private:
    std::string clock_;
    std::map<uint32_t, int> refusals_;
    // The supervisor shares the host's /tmp, so the record of requests
    // reaches the test process through a file there.
    RecordDir record_;
};

}  // namespace vela::appliance
