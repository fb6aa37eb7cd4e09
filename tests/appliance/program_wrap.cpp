#include "appliance/program_wrap.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vela::appliance {

SetupHook WrapProgram(const std::string &sandboxPath, const std::string &after)
{
    return [sandboxPath, after](SetupContext &context) {
        const std::string program = context.HostPath(sandboxPath);
        const std::string real = context.HostPath(sandboxPath + "-real");
        if (rename(program.c_str(), real.c_str()) != 0) {
            throw std::runtime_error("cannot set " + sandboxPath + " aside");
        }
        std::ofstream script(program, std::ios::binary);
        script << "#!/bin/sh\n" << sandboxPath << "-real \"$@\" || exit\n" << after;
        script.close();
        if (!script || chmod(program.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make the script at " + sandboxPath);
        }
    };
}

}  // namespace vela::appliance
