// The appliance's "/usr/bin/cksum" as the emulated appliance offers it:
//   cksum [-o 3] [file...]
// prints "CRC SIZE NAME" per file (no name for standard input). Without -o
// the CRC is the POSIX one; "-o 3" selects the 32-bit CRC of zip and
// Ethernet (reflected polynomial 0xEDB88320, initial value and final
// inversion). Exit status 0, or 1 when an argument or a file failed.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr size_t kCbChunk = 1 << 16;

using Table = std::array<uint32_t, 256>;

// Slicing by eight bytes keeps checksums of the tests' multi-gigabyte
// sparse files to a second or two.
struct ReflectedTables {
    std::array<Table, 8> t{};
    ReflectedTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            t[0][i] = crc;
        }
        for (size_t k = 1; k < t.size(); ++k) {
            for (uint32_t i = 0; i < 256; ++i) {
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
            }
        }
    }
};

Table MakePosixTable()
{
    Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

class Crc32 {
public:
    void Update(const unsigned char *p, size_t cb)
    {
        static const ReflectedTables tables;
        const auto &t = tables.t;
        uint32_t crc = crc_;
        for (; cb >= 8; p += 8, cb -= 8) {
            crc ^= uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][crc >> 24] ^
                  t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        }
        for (; cb > 0; ++p, --cb) {
            crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
        }
        crc_ = crc;
    }
    uint32_t Final(uint64_t) const { return ~crc_; }

private:
    uint32_t crc_ = 0xFFFFFFFFu;
};

class PosixCrc {
public:
    void Update(const unsigned char *p, size_t cb)
    {
        for (; cb > 0; ++p, --cb) {
            Add(*p);
        }
    }
    // The length follows the data, least significant byte first, in as few
    // bytes as it needs.
    uint32_t Final(uint64_t size)
    {
        for (; size != 0; size >>= 8) {
            Add(static_cast<unsigned char>(size & 0xFF));
        }
        return ~crc_;
    }

private:
    void Add(unsigned char byte)
    {
        static const Table table = MakePosixTable();
        crc_ = (crc_ << 8) ^ table[(crc_ >> 24) ^ byte];
    }
    uint32_t crc_ = 0;
};

template <typename Crc>
bool Checksum(int fd, uint32_t &crc, uint64_t &size)
{
    static std::array<unsigned char, kCbChunk> buffer;
    Crc state;
    size = 0;
    for (;;) {
        ssize_t cb = read(fd, buffer.data(), buffer.size());
        if (cb < 0 && errno == EINTR) {
            continue;
        }
        if (cb < 0) {
            return false;
        }
        if (cb == 0) {
            break;
        }
        state.Update(buffer.data(), static_cast<size_t>(cb));
        size += static_cast<uint64_t>(cb);
    }
    crc = state.Final(size);
    return true;
}

bool PrintChecksum(bool fZipCrc, const char *szName)
{
    int fd = szName != nullptr ? open(szName, O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    if (fd < 0) {
        fprintf(stderr, "cksum: %s: %s\n", szName, strerror(errno));
        return false;
    }
    uint32_t crc = 0;
    uint64_t size = 0;
    bool ok = fZipCrc ? Checksum<Crc32>(fd, crc, size) : Checksum<PosixCrc>(fd, crc, size);
    int readErrno = errno;
    if (szName != nullptr) {
        close(fd);
    }
    if (!ok) {
        fprintf(stderr, "cksum: %s: %s\n", szName != nullptr ? szName : "-", strerror(readErrno));
        return false;
    }
    if (szName != nullptr) {
        printf("%" PRIu32 " %" PRIu64 " %s\n", crc, size, szName);
    } else {
        printf("%" PRIu32 " %" PRIu64 "\n", crc, size);
    }
    return true;
}

int Usage()
{
    fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool fZipCrc = false;
    int opt;
    while ((opt = getopt(argc, argv, "o:")) != -1) {
        if (opt != 'o' || std::string_view(optarg) != "3") {
            return Usage();
        }
        fZipCrc = true;
    }
    if (optind == argc) {
        return PrintChecksum(fZipCrc, nullptr) ? 0 : 1;
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        if (!PrintChecksum(fZipCrc, argv[i])) {
            status = 1;
        }
    }
    return fflush(stdout) == 0 ? status : 1;
}
