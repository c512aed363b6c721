// Safety check of a tar archive found on a drive (wifi_archive.tar) before
// it is unpacked into the root: the archive comes from whoever inserted the
// drive, so every member must stay inside the folder it lands in.
//
// Reads 512-byte ustar/GNU headers only; member data is skipped by the size
// in its header.  Pure function over bytes, so it is fuzzed on its own.

#include <cstdint>
#include <cstring>
#include <string>

#include "recording/filesys_internal.h"

namespace {

constexpr size_t kBlock = 512;

std::string field(const uint8_t *p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len])
        len++;
    return std::string(reinterpret_cast<const char *>(p), len);
}

// A relative path that never climbs out of its folder.
bool confined(const std::string &path)
{
    if (path[0] == '/')
        return false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string step = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (step == "..")
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

bool all_zero(const uint8_t *p)
{
    for (size_t i = 0; i < kBlock; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

int64_t tar_octal(const uint8_t *p, size_t n, int64_t if_empty)
{
    int64_t v = 0;
    size_t i = 0;
    while (i < n && p[i] == ' ')
        i++;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
        if (v > (INT64_MAX >> 3))
            return -1;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; i++)
        if (p[i] != 0 && p[i] != ' ')
            return -1;
    return any ? v : if_empty;
}

bool tar_checksum_ok(const uint8_t *h)
{
    int64_t stored = tar_octal(h + 148, 8, -1);
    if (stored < 0)
        return false;
    int64_t sum = 0;
    for (size_t i = 0; i < 512; i++)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stored;
}

int filesys_tar_check(const uint8_t *data, size_t length)
{
    if (!data || length < kBlock)
        return -1;
    size_t pos = 0;
    int members = 0;
    while (pos + kBlock <= length) {
        const uint8_t *h = data + pos;
        if (all_zero(h))
            return members > 0 ? 0 : -1;
        if (!tar_checksum_ok(h))
            return -1;
        std::string name = field(h, 100);
        if (memcmp(h + 257, "ustar", 5) == 0) {
            std::string prefix = field(h + 345, 155);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        int64_t mode = tar_octal(h + 100, 8, 0);
        int64_t size = tar_octal(h + 124, 12, 0);
        char type = (char)h[156];
        if (mode < 0 || size < 0 || name.empty() || !confined(name))
            return -1;
        if (mode & 06000)
            return -1; // set-user or set-group id
        // Long names and pax headers could rename the next member behind
        // our back; links could point anywhere; devices and fifos have no
        // place in a configuration archive.
        if (type != '0' && type != 0 && type != '5')
            return -1;
        uint64_t blocks = ((uint64_t)size + kBlock - 1) / kBlock;
        if (blocks > (length - pos - kBlock) / kBlock)
            return -1; // data runs past the end
        pos += kBlock + blocks * kBlock;
        members++;
    }
    // No end-of-archive blocks: accept when it ended exactly on a member.
    return members > 0 && pos == length ? 0 : -1;
}
