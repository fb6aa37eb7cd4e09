// "/usr/bin/cksum" of the emulated appliance and the "checksum.vela" lists
// that packages and partitions carry, made with that same stand-in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "appliance/sandbox.h"

namespace vela::appliance {

// Installs the cksum stand-in at "/usr/bin/cksum".
void InstallCksum(Sandbox &sandbox);

// The list a package's maker writes for these files (name, content): one
// line per file, made from the stand-in's "CRC SIZE NAME" and a fresh
// sample, in the given order. Throws std::runtime_error.
std::string BuildChecksumList(const std::vector<std::pair<std::string, std::string>> &files);

}  // namespace vela::appliance
