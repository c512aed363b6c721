// Unpacks the custom web content zip in memory before a byte of it reaches
// the web root.  The archive comes from an upload or a drive, so every
// field is checked against the bytes given: the central directory, each
// local header, the sizes and the CRC of every member.  Links, absolute
// names and ".." steps refuse the whole archive.  Pure function; fuzzed.

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "platform/bytes.h"
#include "core/crc.h"
#include "recording/firmware.h"

namespace {

// Little-endian signatures of the end record, central directory entries and local headers. The
// sizes that follow are the fixed parts of those records, before their variable name, extra and
// comment fields.
constexpr uint32_t kEndSig = 0x06054b50u;
constexpr uint32_t kCentralSig = 0x02014b50u;
constexpr uint32_t kLocalSig = 0x04034b50u;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kNameMax = 255;

// A relative name of plain steps: no leading '/', no backslash, no drive
// letter, no empty, "." or ".." step (a trailing '/' marks a folder).
bool name_is_safe(const std::string &name)
{
    // Empty names, names longer than kNameMax bytes and absolute names are refused before the
    // per-character scan.
    if (name.empty() || name.size() > kNameMax || name[0] == '/')
        return false;
    // A backslash, a colon (a drive letter's separator), a NUL or any control byte refuses the
    // name outright.
    for (char c : name)
        if (c == '\\' || c == ':' || c == 0 || (unsigned char)c < 0x20)
            return false;
    // Walks the name one '/'-separated step at a time. For "a/b/" the steps are "a" and "b", then
    // pos reaches the size and the loop ends, so a trailing '/' passes. For "a//b" the empty
    // middle step refuses the name.
    size_t pos = 0;
    while (pos < name.size()) {
        size_t slash = name.find('/', pos);
        size_t end = slash == std::string::npos ? name.size() : slash;
        std::string step = name.substr(pos, end - pos);
        if (step.empty() || step == "." || step == "..")
            return false;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return true;
}

// Inflates raw deflate data (negative window bits mean no zlib header) into out, which the caller
// has sized to the declared uncompressed length. Returns nullptr on success, else a message.
const char *inflate_member(const uint8_t *src, size_t src_len, std::vector<uint8_t> *out)
{
    uint8_t none = 0;
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        return "zip member cannot be unpacked";
    zs.next_in = const_cast<Bytef *>(src);
    zs.avail_in = (uInt)src_len;
    // An empty member still gets one writable byte. If the stream yields nothing, produced is 1 -
    // 1 = 0 and matches. If it yields a byte, produced is 1 and the member is refused.
    zs.next_out = out->empty() ? &none : out->data();
    zs.avail_out = out->empty() ? 1 : (uInt)out->size();
    // A single Z_FINISH call is given all of the input and all of the output room. Any result but
    // Z_STREAM_END means the data is cut short, corrupt, or longer than the declared size.
    int rc = inflate(&zs, Z_FINISH);
    size_t produced = (out->empty() ? 1 : out->size()) - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != out->size())
        return "zip member is damaged";
    return nullptr;
}

} // namespace

// Clears entries and then appends each member as it passes its checks, so on an error the entries
// already checked stay in the vector. max_total caps the sum of the declared unpacked sizes.
const char *customzip_parse(std::span<const uint8_t> zip, size_t max_total,
                            std::vector<CustomZipEntry> *entries)
{
    entries->clear();
    const uint8_t *base = zip.data();
    size_t size = zip.size();
    if (size < kEndSize)
        return "not a zip file";
    // The end record sits within the last 22 + 65535 bytes (its comment).
    size_t end = SIZE_MAX;
    // For a 100000-byte archive, lowest = 100000 - 22 - 65535 = 34443. For a 1000-byte archive it
    // is 0.
    size_t lowest = size > kEndSize + 0xFFFF ? size - kEndSize - 0xFFFF : 0;
    // Scans backward from the last offset where a 22-byte record fits. A signature counts only if
    // its comment length (offset 20) makes the record end exactly at the end of the file.
    for (size_t pos = size - kEndSize + 1; pos-- > lowest;) {
        if (bytes_rl32(base + pos) == kEndSig && pos + kEndSize + bytes_rl16(base + pos + 20) == size) {
            end = pos;
            break;
        }
    }
    if (end == SIZE_MAX)
        return "not a zip file";
    const uint8_t *e = base + end;
    uint16_t count = bytes_rl16(e + 10);
    uint32_t cd_size = bytes_rl32(e + 12), cd_offset = bytes_rl32(e + 16);
    // The disk numbers at offsets 4 and 6 must be zero, and this disk's entry count must equal the
    // total count.
    if (bytes_rl16(e + 4) != 0 || bytes_rl16(e + 6) != 0 || bytes_rl16(e + 8) != count)
        return "multi-part zip files are not supported";
    // The 64-bit sum cannot wrap, and the whole directory must lie before the end record.
    if ((uint64_t)cd_offset + cd_size > end)
        return "zip directory is damaged";

    uint64_t total = 0;
    size_t pos = cd_offset;
    size_t cd_end = (size_t)cd_offset + cd_size;
    for (unsigned i = 0; i < count; i++) {
        // cd_end - pos cannot underflow, because pos only advances by records already checked to
        // fit before cd_end.
        if (cd_end - pos < kCentralSize || bytes_rl32(base + pos) != kCentralSig)
            return "zip directory is damaged";
        const uint8_t *c = base + pos;
        uint16_t made_by = bytes_rl16(c + 4), flags = bytes_rl16(c + 8), method = bytes_rl16(c + 10);
        uint32_t crc = bytes_rl32(c + 16), csize = bytes_rl32(c + 20), usize = bytes_rl32(c + 24);
        uint16_t name_len = bytes_rl16(c + 28), extra_len = bytes_rl16(c + 30), comment_len = bytes_rl16(c + 32);
        uint32_t attrs = bytes_rl32(c + 38), local = bytes_rl32(c + 42);
        // The sum is taken in 64 bits. For example, a 10-byte name with no extra field or comment
        // gives 46 + 10 = 56 bytes.
        uint64_t record = (uint64_t)kCentralSize + name_len + extra_len + comment_len;
        if (record > cd_end - pos)
            return "zip directory is damaged";
        CustomZipEntry entry;
        entry.name.assign(reinterpret_cast<const char *>(c + kCentralSize), name_len);
        pos += (size_t)record;

        if (flags & 1u)
            return "encrypted zip members are not supported";
        if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu || local == 0xFFFFFFFFu)
            return "zip64 members are not supported";
        if (!name_is_safe(entry.name))
            return "zip member name leaves the web root";
        // A "made by" high byte of 3 means a Unix host, which keeps its mode in the upper 16 bits
        // of the external attributes. Other hosts give mode 0, which is treated as a plain file.
        uint32_t unix_mode = (made_by >> 8) == 3 ? attrs >> 16 : 0;
        uint32_t type = unix_mode & S_IFMT;
        if (type == S_IFLNK)
            return "zip members that are links are not allowed";
        // A trailing '/' or a directory mode makes the member a folder.
        entry.directory = entry.name.back() == '/' || type == S_IFDIR;
        if (type != 0 && type != S_IFREG && type != S_IFDIR)
            return "zip member is not a file or folder";
        // Folders always get 0755. Files keep their own permission bits, or get 0644 when none are
        // set.
        if (entry.directory)
            entry.mode = 0755;
        else
            entry.mode = (unix_mode & 0777) ? (unix_mode & 0777) : 0644;
        entry.mode &= 0777;   // never set-id or sticky bits

        // The local header and the member's bytes.
        if ((uint64_t)local + kLocalSize > end || bytes_rl32(base + local) != kLocalSig)
            return "zip member header is damaged";
        const uint8_t *l = base + local;
        // The local header's name must match the central directory's name byte for byte, so both
        // records describe the same member.
        if (bytes_rl16(l + 26) != name_len || memcmp(l + kLocalSize, c + kCentralSize, name_len) != 0)
            return "zip member header is damaged";
        // Data starts after the local header's own name and extra lengths, which may differ from
        // the central ones. For example, a header at 0 with a 9-byte name and 28 bytes of extra
        // gives data_at = 30 + 9 + 28 = 67.
        uint64_t data_at = (uint64_t)local + kLocalSize + bytes_rl16(l + 26) + bytes_rl16(l + 28);
        if (data_at > end || csize > end - data_at)
            return "zip member is truncated";
        if (entry.directory) {
            if (usize != 0)
                return "zip folder holds data";
            entries->push_back(std::move(entry));
            continue;
        }
        // Declared sizes are added to the total before any allocation, so no member's buffer can
        // push the total past max_total.
        total += usize;
        if (total > max_total)
            return "zip unpacks to too much data";
        entry.data.resize(usize);
        const uint8_t *src = base + data_at;
        // Method 0 is stored (copied as-is) and method 8 is deflate. Both must end with exactly
        // usize bytes.
        if (method == 0) {
            if (csize != usize)
                return "zip member is damaged";
            if (usize)
                memcpy(entry.data.data(), src, usize);
        } else if (method == 8) {
            if (const char *err = inflate_member(src, csize, &entry.data))
                return err;
        } else {
            return "zip compression method is not supported";
        }
        // The CRC is taken over the unpacked bytes and must equal the value in the central
        // directory.
        if (crc32_progress(entry.data.data(), entry.data.size(), nullptr) != crc)
            return "zip member CRC mismatch";
        entries->push_back(std::move(entry));
    }
    return nullptr;
}
