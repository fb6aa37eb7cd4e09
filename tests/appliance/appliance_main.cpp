// appliance: runs a program (by default the updater of this build) on the
// emulated appliance and prints what the run left behind.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appliance/sandbox.h"
#include "support/files.h"

namespace {

using vela::appliance::RunOptions;
using vela::appliance::RunResult;
using vela::appliance::Sandbox;

// The updater always sits at this path inside the appliance, whichever host file --updater names.
// A PROGRAM of "updater" is rewritten to this path.
constexpr const char kUpdaterPath[] = "/upd@te/updater";
// Exit status 2 covers bad usage and unreadable host files. Status 1 covers a sandbox that cannot
// start or a thrown exception. A finished run exits 0 whatever the program's own status, which is
// printed instead.
constexpr int kExitUsage = 2;
constexpr int kExitSandbox = 1;

void Usage()
{
    std::cerr << "usage: appliance run [options] -- PROGRAM [ARG...]\n"
                 "  PROGRAM \"updater\" is this build's updater, installed at /upd@te/updater.\n"
                 "options:\n"
                 "  --installer             installer environment (no /initrd)\n"
                 "  --flag NAME=VALUE       kernel flag file /proc/sys/kernel/NAME\n"
                 "  --etc NAME=HOSTFILE     /etc.defaults/NAME copied from a host file\n"
                 "  --file PATH=HOSTFILE    a file of the appliance copied from a host file\n"
                 "  --progress TEXT         /tmp/update.progress before the run\n"
                 "  --updater HOSTFILE      the updater to install (default: this build's)\n"
                 "  --errno405 ARG=ERRNO    system call 405 with first argument ARG (0 or 1) fails\n";
}

// Splits the text at the first "=". "a=b=c" gives "a" and "b=c", "a=" gives an empty value, and
// "=x" is refused.
bool SplitAt(const std::string &text, std::string *pName, std::string *pValue)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    *pName = text.substr(0, eq);
    *pValue = text.substr(eq + 1);
    return true;
}

bool ReadHostFile(const std::string &path, std::string *pContent)
{
    std::optional<std::string> content = vela::test::TryReadFile(path);
    if (!content) {
        std::cerr << "appliance: cannot read " << path << "\n";
        return false;
    }
    *pContent = std::move(*content);
    return true;
}

// Shows line ends and blanks at the end of a record.
std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void Section(const char *szTitle, const std::string &body)
{
    std::cout << "--- " << szTitle << " ---\n" << body;
    // A line end is added so that the next "---" title starts on its own line; an empty body
    // prints nothing below its title.
    if (!body.empty() && body.back() != '\n') {
        std::cout << "\n";
    }
}

void Print(const RunResult &r)
{
    std::cout << "exit status: " << r.exitStatus;
    if (r.termSignal) {
        std::cout << " (killed by signal " << r.termSignal << ")";
    }
    std::cout << "\n";
    Section("stdout", r.out);
    Section("stderr", r.err);
    std::string text;
    for (const auto &line : r.syslog) {
        // Each syslog entry is printed as "<priority> tag: message".
        text += "<";
        text += std::to_string(line.priority) + "> " + line.tag + ": " + line.message + "\n";
    }
    Section("syslog", text);
    text.clear();
    if (r.progressCreated) {
        text += "(created)\n";
    }
    for (const auto &w : r.progressWrites) {
        // Each write to the progress file shows its offset, the bytes written and the whole file
        // afterwards, so an overwrite at offset 0 can be told from an append.
        text += "write at " + std::to_string(w.offset) + ": " + Quote(w.data) + " -> file " + Quote(w.contentAfter) + "\n";
    }
    Section("progress records", text);
    // When the run left no update log or message, the text "(none)" is printed in its place.
    Section("update log", r.updateLog.value_or("(none)\n"));
    Section("message", r.message.value_or("(none)\n"));
    text.clear();
    for (const auto &c : r.changes) {
        text += std::string(1, c.kind) + " " + c.path + "\n";
    }
    Section("changed files", text);
}

int Run(int argc, char **argv)
{
    Sandbox sandbox;
    RunOptions options;
    std::string updater = VELA_UPDATER_PATH;
    // main has already checked that argv[1] is "run", so options start at argv[2].
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        std::string opt = argv[i];
        // --installer is the only option that takes no argument.
        if (opt == "--installer") {
            sandbox.SetInstaller(true);
            continue;
        }
        // Every other option needs the next word as its argument. A missing argument is a usage
        // error.
        if (i + 1 >= argc) {
            Usage();
            return kExitUsage;
        }
        std::string arg = argv[++i];
        std::string name;
        std::string value;
        std::string content;
        // --progress and --updater take their argument whole. The remaining options must split as
        // NAME=VALUE, and any other option name falls through to the usage error.
        if (opt == "--progress") {
            sandbox.SetProgress(arg);
        } else if (opt == "--updater") {
            updater = arg;
        } else if (!SplitAt(arg, &name, &value)) {
            Usage();
            return kExitUsage;
        } else if (opt == "--flag") {
            sandbox.SetKernelFlag(name, value);
        } else if (opt == "--etc" || opt == "--file") {
            if (!ReadHostFile(value, &content)) {
                return kExitUsage;
            }
            if (opt == "--etc") {
                sandbox.SetEtcDefault(name, content);
            } else {
                sandbox.AddFile(name, content);
            }
        } else if (opt == "--errno405" && (name == "0" || name == "1")) {
            (name == "1" ? options.errno405Arg1 : options.errno405Arg0) = atoi(value.c_str());
        } else {
            Usage();
            return kExitUsage;
        }
    }
    // The loop ends either at "--" or at argc. If it ended at argc, then i equals argc; if "--"
    // came last, i + 1 equals argc. Both cases mean no program was given.
    if (i + 1 >= argc) {
        Usage();
        return kExitUsage;
    }
    std::vector<std::string> program(argv + i + 1, argv + argc);
    if (program[0] == "updater") {
        program[0] = kUpdaterPath;
    }
    // Devices and the updater are added only after all options are read, so that --updater takes
    // effect.
    sandbox.AddStandardDevices().InstallProgram(updater, kUpdaterPath);
    if (!sandbox.Start()) {
        std::cerr << "appliance: " << sandbox.error() << "\n";
        return kExitSandbox;
    }
    Print(sandbox.Run(program, options));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "run") != 0) {
        Usage();
        return kExitUsage;
    }
    // Exceptions thrown while building or running the sandbox end the program with status 1
    // instead of terminating it.
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "appliance: " << e.what() << "\n";
        return kExitSandbox;
    }
}
