// Custom web content: one zip of at most 128 KiB kept in its own flash block
// (u32 size, then the zip) and unpacked over the web root at every start.
//
// The zip is unpacked in memory and checked whole (customzip_parse) before
// anything is erased or written.  Members are written below the web root
// only: every folder step is opened without following links, and each file
// is written to a temporary name and renamed into place, so a cut never
// leaves a half-written page.  In the flash block the size word is written
// after the zip, so a cut during a save leaves no record rather than a
// damaged one.  A new zip first takes the pages of the one before it out of
// the web root (stock pages come back where it had replaced them), and so
// does clearing, so that the web root holds the stock pages and the current
// zip's members only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "core/flash.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "recording/firmware.h"

namespace {

constexpr size_t kUnpackMax = 16u << 20;

// Opens the folder of a relative name below root_fd, one step at a time and
// never through a link, creating missing steps when create is set (else
// every step must exist).  The descriptor, or -1.
int open_parent(int root_fd, const std::string &name, std::string *leaf, bool create)
{
    int dir = dup(root_fd);
    size_t pos = 0;
    while (dir >= 0) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) {
            *leaf = name.substr(pos);
            return dir;
        }
        std::string step = name.substr(pos, slash - pos);
        pos = slash + 1;
        if (create && mkdirat(dir, step.c_str(), 0755) != 0 && errno != EEXIST) {
            close(dir);
            return -1;
        }
        int next = openat(dir, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    return -1;
}

int write_member(int root_fd, const CustomZipEntry &e)
{
    std::string name = e.name;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    std::string leaf;
    HostFd dir(open_parent(root_fd, e.directory ? name + "/" : name, &leaf, true));
    if (dir.fd < 0)
        return -1;
    if (e.directory)
        return 0;
    return host_file_replace_at(dir.fd, leaf.c_str(), {e.data}, e.mode) == 0 ? 0 : -1;
}

// The listing of "unzip -l" that the pages show.
std::string listing(const std::vector<CustomZipEntry> &entries)
{
    std::string text = "  Length      Name\n---------  ----\n";
    uint64_t total = 0;
    char line[64];
    for (const auto &e : entries) {
        snprintf(line, sizeof line, "%9zu  ", e.data.size());
        text += line;
        text += e.name + "\n";
        total += e.data.size();
    }
    snprintf(line, sizeof line, "---------  -------\n%9llu  %zu files\n",
             (unsigned long long)total, entries.size());
    return text + line;
}

// Unpacks a checked zip over the web root.  0 or -1.
int unpack(const std::vector<CustomZipEntry> &entries)
{
    std::string root = host_path("/usr/html");
    mkdir(root.c_str(), 0755);
    HostFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0)
        return -1;
    int rc = 0;
    for (const auto &e : entries)
        if (write_member(root_fd.fd, e) != 0) {
            log_printf("customzip: cannot write %s\n", e.name.c_str());
            rc = -1;
        }
    host_file_replace(root + "/customzip.txt", {host_bytes(listing(entries))});
    return rc;
}

void remove_web_file(const char *name) { unlink(host_path(std::string("/usr/html/") + name).c_str()); }

// Takes the unpacked members out of the web root again, never through a
// link: files first (a stock copy put back where there is one), then the
// folders they leave empty, deepest first.
void remove_members(const std::vector<CustomZipEntry> &entries)
{
    std::string root = host_path("/usr/html");
    HostFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0)
        return;
    std::vector<std::string> folders;
    for (const auto &e : entries) {
        std::string name = e.name;
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.empty())
            continue;
        if (e.directory) {
            folders.push_back(name);
            continue;
        }
        for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
            folders.push_back(name.substr(0, at));
        std::string stock;
#ifdef R8126_WWW_DIR
        stock = std::string(R8126_WWW_DIR) + "/" + name;
#endif
        struct stat st;
        if (!stock.empty() && stat(stock.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            HostFd in(open(stock.c_str(), O_RDONLY | O_CLOEXEC));
            CustomZipEntry copy;
            copy.name = name;
            copy.mode = 0644;
            copy.directory = false;
            copy.data.resize((size_t)st.st_size);
            if (in.fd >= 0 && pread(in.fd, copy.data.data(), copy.data.size(), 0) == (ssize_t)copy.data.size() &&
                write_member(root_fd.fd, copy) == 0)
                continue;
        }
        std::string leaf;
        HostFd dir(open_parent(root_fd.fd, name, &leaf, false));
        if (dir.fd >= 0)
            unlinkat(dir.fd, leaf.c_str(), 0);
    }
    std::sort(folders.begin(), folders.end(), [](const std::string &a, const std::string &b) {
        return a.size() > b.size();
    });
    for (const auto &f : folders) {
        std::string leaf;
        HostFd dir(open_parent(root_fd.fd, f, &leaf, false));
        if (dir.fd >= 0)
            unlinkat(dir.fd, leaf.c_str(), AT_REMOVEDIR); // fails while not empty
    }
}

// The members of the zip now in the flash block; none when the block holds
// no zip or one that does not parse.
std::vector<CustomZipEntry> stored_entries(void)
{
    std::vector<CustomZipEntry> entries;
    uint8_t word[4];
    if (mtd_read(word, FLASH_CUSTOM_WEB, 4) != 4)
        return entries;
    int32_t size = (int32_t)bytes_rl32(word);
    if (size <= 0 || (uint32_t)size > CUSTOMZIP_BLOCK - 4)
        return entries;
    std::vector<uint8_t> zip((size_t)size);
    if (mtd_read(zip.data(), FLASH_CUSTOM_WEB + 4, (size_t)size) != size ||
        customzip_parse(std::span<const uint8_t>(zip.data(), zip.size()), kUnpackMax, &entries))
        entries.clear();
    return entries;
}

int erase_block(void)
{
    if (mtd_open() != 0 || mtd_erase_block(FLASH_CUSTOM_WEB, CUSTOMZIP_BLOCK) != 0)
        return -1;
    return mtd_sync() == 0 ? 0 : -1;
}

} // namespace

// The web row and the file loader: stores a record after checking it.
// NULL, or the refusal text.
const char *customzip_store(const uint8_t *record, size_t length)
{
    if (length > CUSTOMZIP_BLOCK || length < 4)
        return "custom content too large";
    if (bytes_rl32(record) != length - 4) {
        log_printf("%s: size is invalid %u != %u\n", "customzip_save", bytes_rl32(record),
                   (unsigned)(length - 4));
        return "custom content size is invalid";
    }
    std::vector<CustomZipEntry> entries;
    if (const char *err = customzip_parse(std::span<const uint8_t>(record + 4, length - 4),
                                          kUnpackMax, &entries)) {
        log_printf("%s: refused: %s\n", "customzip_save", err);
        return err;
    }
    // The pages of the zip stored before leave the web root (the stock pages
    // it replaced come back), so none of them outlives its zip.
    std::vector<CustomZipEntry> previous = stored_entries();
    if (erase_block() != 0)
        return "error erasing block";
    remove_members(previous);
    log_printf("%s: size=%u\n", "customzip_save", (unsigned)(length - 4));
    if (mtd_write(record + 4, FLASH_CUSTOM_WEB + 4, length - 4) != (ssize_t)(length - 4) ||
        mtd_sync() != 0 || mtd_write(record, FLASH_CUSTOM_WEB, 4) != 4 || mtd_sync() != 0)
        return "error writing block";
    if (customzip_load() != 0)
        return "custom content could not be unpacked";
    return nullptr;
}

int customzip_save(const uint8_t *record, size_t length)
{
    return customzip_store(record, length) ? -1 : 0;
}

int customzip_load(void)
{
    uint8_t word[4];
    if (mtd_read(word, FLASH_CUSTOM_WEB, 4) != 4)
        return -1;
    int32_t size = (int32_t)bytes_rl32(word);
    if (size <= 0)
        return 0;
    if ((uint32_t)size > CUSTOMZIP_BLOCK - 4)
        return -1;
    std::unique_ptr<uint8_t[]> zip(new (std::nothrow) uint8_t[size]);
    if (!zip) {
        log_printf("customzip_load failed to allocate memory size=%d\n", size);
        return -1;
    }
    if (mtd_read(zip.get(), FLASH_CUSTOM_WEB + 4, (size_t)size) != size)
        return -1;
    std::vector<CustomZipEntry> entries;
    const char *err = customzip_parse(std::span<const uint8_t>(zip.get(), (size_t)size), kUnpackMax,
                                      &entries);
    int rc = err ? -1 : unpack(entries);
    log_printf("customzip size=%d rc=%d\n", size, rc);
    if (err)
        log_printf("customzip: %s\n", err);
    return rc;
}

int customzip_load_file(const char *path)
{
    if (!path)
        return 3;
    log_printf("%s: %s\n", __func__, path);
    HostFd fd(open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return 3;
    if (st.st_size == 0) {
        remove_web_file("config.txt");
        erase_block();
        return 1;
    }
    if (st.st_size >= (off_t)(CUSTOMZIP_BLOCK - 4))
        return 2;
    size_t n = (size_t)st.st_size;
    std::vector<uint8_t> record(n + 4);
    uint32_t word = (uint32_t)n;
    for (int i = 0; i < 4; i++)
        record[i] = (uint8_t)(word >> (8 * i));
    if (pread(fd.fd, record.data() + 4, n, 0) != (ssize_t)n)
        return 3;
    // A zip that would be refused leaves the settings file alone.
    std::vector<CustomZipEntry> entries;
    if (const char *err = customzip_parse(std::span<const uint8_t>(record.data() + 4, n), kUnpackMax,
                                          &entries)) {
        log_printf("%s: refused: %s\n", __func__, err);
        return 3;
    }
    remove_web_file("config.txt");
    return customzip_store(record.data(), record.size()) ? 3 : 0;
}

int customzip_clear(void)
{
    // The members of the stored zip leave the web root with it: a page the
    // zip added is removed, a stock page it replaced comes back.
    std::vector<CustomZipEntry> entries = stored_entries();
    int rc = erase_block();
    if (rc == 0)
        remove_members(entries);
    remove_web_file("customzip.txt");
    remove_web_file("config.txt");
    return rc;
}
