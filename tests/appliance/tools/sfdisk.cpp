// Stand-in of the appliance's partition table tool for the emulated
// appliance: answers "sfdisk -l -uS -N<n> /dev/<disk>" with the first line
// of the partition's listing, taken from the table the test wrote (lines of
// "<disk>\t<n>\t<listing line>"), and records every call.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char kTablePath[] = "/run/appliance/sfdisk.table";
constexpr const char kCallsPath[] = "/run/appliance/sfdisk.calls";
constexpr const char kDevPrefix[] = "/dev/";

void RecordCall(int argc, char **argv)
{
    FILE *pCalls = fopen(kCallsPath, "a");
    if (pCalls == nullptr) {
        return;
    }
    for (int i = 1; i < argc; ++i) {
        fprintf(pCalls, i == 1 ? "%s" : " %s", argv[i]);
    }
    fputc('\n', pCalls);
    fclose(pCalls);
}

// The listing line of partition szNumber of szDisk, or "" when none.
std::string FindLine(const char *szDisk, const char *szNumber)
{
    FILE *pTable = fopen(kTablePath, "r");
    if (pTable == nullptr) {
        return "";
    }
    std::string key = std::string(szDisk) + "\t" + szNumber + "\t";
    std::string found;
    char szLine[1024];
    while (fgets(szLine, sizeof(szLine), pTable) != nullptr) {
        if (strncmp(szLine, key.c_str(), key.size()) == 0) {
            found = szLine + key.size();
            break;
        }
    }
    fclose(pTable);
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    RecordCall(argc, argv);
    if (argc != 5 || strcmp(argv[1], "-l") != 0 || strcmp(argv[2], "-uS") != 0 ||
        strncmp(argv[3], "-N", 2) != 0 || strncmp(argv[4], kDevPrefix, strlen(kDevPrefix)) != 0) {
        fprintf(stderr, "usage: sfdisk -l -uS -N<n> /dev/<disk>\n");
        return 1;
    }
    std::string line = FindLine(argv[4] + strlen(kDevPrefix), argv[3] + 2);
    if (line.empty()) {
        fprintf(stderr, "sfdisk: %s: no partition %s\n", argv[4], argv[3] + 2);
        return 1;
    }
    fputs(line.c_str(), stdout);
    return 0;
}
