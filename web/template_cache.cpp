// The page cache of the template engine: every page of the web root it
// reads is kept split into its pieces (template_split), and split again only
// when the file changed.  Only the parse is kept: pages are filled per
// request with the values the request's user may read (web/template.cpp).
//
// A page is taken from the cache when lstat() finds the same file (device,
// inode, size, modification and change times).  File times come from a
// clock that may tick only every few milliseconds (or seconds, on some file
// systems), so a file changed again within the same tick with the same size
// would look the same: a page whose change time was within kRacyNs of the
// moment it was read is read again at each use and compared with the kept
// text until its time is older.  The cache holds at most kCacheBytes of text
// and pieces; past that it starts again empty.  Any thread may expand pages:
// a mutex guards the table, and a page in use stays alive through its
// shared_ptr while the table moves on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "platform/host.h"
#include "web/http_parse.h"
#include "web/template.h"

namespace {

constexpr size_t kCacheBytes = 8u << 20;
constexpr int64_t kRacyNs = 2000000000; // covers file systems that keep 2 s times

struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime, ctime;
};

FileId file_id(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const FileId &a, const FileId &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// Changed so recently that a change in the same tick of the file clock
// would not show.
bool racy(const FileId &id)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t age = (int64_t)(now.tv_sec - id.ctime.tv_sec) * 1000000000 +
                  (now.tv_nsec - id.ctime.tv_nsec);
    return age < kRacyNs;
}

size_t page_bytes(const TemplatePage &page)
{
    return page.text.size() + page.pieces.pieces.size() * sizeof(TemplatePiece) +
           page.pieces.attrs.size() * sizeof(TemplateAttr);
}

struct Entry {
    std::shared_ptr<const TemplatePage> page;
    FileId id;
    bool racy;
};

std::mutex cache_lock;
std::unordered_map<std::string, Entry> cache; // by host path
size_t cache_bytes = 0;

// Reads a file of the web root whole, with the identity of what was read:
// 0, or -1 (logged) when it cannot be.
int read_page(const std::string &board, const std::string &host, std::string *text, FileId *id)
{
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            perror("open");
        return -1;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (size_t)st.st_size > TEMPLATE_FILE_MAX) {
        log_printf("%s: %s is not a page\n", __func__, board.c_str());
        return -1;
    }
    *id = file_id(st);
    text->resize((size_t)st.st_size);
    size_t have = 0;
    while (have < text->size()) {
        ssize_t n = read(fd, text->data() + have, text->size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            perror("read");
            return -1;
        }
        if (n == 0)
            break;
        have += (size_t)n;
    }
    text->resize(have);
    return 0;
}

void forget(const std::string &host)
{
    std::lock_guard<std::mutex> g(cache_lock);
    auto it = cache.find(host);
    if (it != cache.end()) {
        cache_bytes -= page_bytes(*it->second.page);
        cache.erase(it);
    }
}

} // namespace

std::shared_ptr<const TemplatePage> template_page(const std::string &path)
{
    if (!http_path_allowed(path))
        return nullptr;
    std::string board = "/usr/html";
    if (path.empty() || path[0] != '/')
        board += '/';
    board += path;
    std::string host = host_path(board);

    std::shared_ptr<const TemplatePage> kept;
    struct stat st;
    bool regular = lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    {
        std::lock_guard<std::mutex> g(cache_lock);
        auto it = cache.find(host);
        if (it != cache.end()) {
            if (regular && !it->second.racy && same_file(file_id(st), it->second.id))
                return it->second.page;
            kept = it->second.page;
        }
    }

    auto page = std::make_shared<TemplatePage>();
    FileId id;
    if (read_page(board, host, &page->text, &id) != 0) {
        forget(host);
        return nullptr;
    }
    if (kept && kept->text == page->text) {
        page.reset();
    } else {
        template_split(page->text, &page->pieces);
        kept = page;
    }

    std::lock_guard<std::mutex> g(cache_lock);
    auto it = cache.find(host);
    if (it != cache.end()) {
        cache_bytes -= page_bytes(*it->second.page);
        cache.erase(it);
    }
    size_t bytes = page_bytes(*kept);
    if (bytes > kCacheBytes / 2)
        return kept; // served once, not kept
    if (cache_bytes + bytes > kCacheBytes) {
        cache.clear();
        cache_bytes = 0;
    }
    cache.emplace(host, Entry{kept, id, racy(id)});
    cache_bytes += bytes;
    return kept;
}
