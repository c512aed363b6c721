// Whole-file answers with validators (see http_file.h).
//
// Kept answers of web root files: one table of HTTP_KEPT_FILES rows at most,
// under a mutex (handlers run in the daemon's thread, tests may call from
// their own), the least recently used row making room.  A row is trusted
// only while stat() finds the same inode, size and times; the body goes out
// from the kept descriptor by offset (sendfile), so connections may share
// it.

#include "web/http_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "web/http_parse.h"

namespace {

const char *const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const long_day_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date's fields from left to right; every step checks what is left.
struct Cursor {
    std::string_view s;
    size_t i = 0;

    bool literal(std::string_view t)
    {
        if (s.substr(i, t.size()) != t)
            return false;
        i += t.size();
        return true;
    }
    bool digits(int n, int *value)
    {
        if (i + (size_t)n > s.size())
            return false;
        int v = 0;
        for (int k = 0; k < n; k++) {
            char c = s[i + (size_t)k];
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        i += (size_t)n;
        *value = v;
        return true;
    }
    bool one_of(const char *const *names, int count, int *index)
    {
        for (int k = 0; k < count; k++)
            if (literal(names[k])) {
                *index = k;
                return true;
            }
        return false;
    }
    // "08:49:37"
    bool time_of_day(struct tm *tm)
    {
        return digits(2, &tm->tm_hour) && literal(":") && digits(2, &tm->tm_min) &&
               literal(":") && digits(2, &tm->tm_sec);
    }
    bool at_end() const { return i == s.size(); }
};

// The broken-down time as a time_t, refusing fields out of range (timegm
// would carry "Feb 30" into March).
int to_time(struct tm tm, time_t *t)
{
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1 || tm.tm_mday > 31)
        return -1;
    if (tm.tm_sec == 60)
        tm.tm_sec = 59; // a leap second names the last second of its minute
    struct tm want = tm;
    time_t v = timegm(&tm);
    struct tm back;
    if (v == (time_t)-1 || !gmtime_r(&v, &back) || back.tm_mday != want.tm_mday ||
        back.tm_mon != want.tm_mon || back.tm_year != want.tm_year)
        return -1;
    *t = v;
    return 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The opaque part of an entity tag: without "W/" and its quotes.
std::string_view opaque(std::string_view tag)
{
    if (tag.substr(0, 2) == "W/")
        tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
        return tag.substr(1, tag.size() - 2);
    return tag;
}

} // namespace

std::string http_file_etag(const struct stat &st)
{
    char text[64];
    uint64_t mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec;
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", (unsigned long long)st.st_ino,
                  (unsigned long long)st.st_size, (unsigned long long)mtime_ns);
    return text;
}

void http_format_date(time_t t, char *out)
{
    struct tm tm;
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
        std::strcpy(out, "Thu, 01 Jan 1970 00:00:00 GMT");
        return;
    }
    std::snprintf(out, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday],
                  tm.tm_mday, month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
}

int http_parse_date(std::string_view text, time_t *t)
{
    if (text.size() > 64)
        return -1;
    struct tm tm = {};
    int day, year;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Cursor c{text};
    if (c.one_of(day_names, 7, &day) && c.literal(", ") && c.digits(2, &tm.tm_mday) &&
        c.literal(" ") && c.one_of(month_names, 12, &tm.tm_mon) && c.literal(" ") &&
        c.digits(4, &year) && c.literal(" ") && c.time_of_day(&tm) && c.literal(" GMT") &&
        c.at_end()) {
        tm.tm_year = year - 1900;
        return to_time(tm, t);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    c = Cursor{text};
    tm = {};
    if (c.one_of(long_day_names, 7, &day) && c.literal(", ") && c.digits(2, &tm.tm_mday) &&
        c.literal("-") && c.one_of(month_names, 12, &tm.tm_mon) && c.literal("-") &&
        c.digits(2, &year) && c.literal(" ") && c.time_of_day(&tm) && c.literal(" GMT") &&
        c.at_end()) {
        tm.tm_year = year < 70 ? year + 100 : year;
        return to_time(tm, t);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    c = Cursor{text};
    tm = {};
    if (c.one_of(day_names, 7, &day) && c.literal(" ") && c.one_of(month_names, 12, &tm.tm_mon) &&
        c.literal(" ") && (c.literal(" ") ? c.digits(1, &tm.tm_mday) : c.digits(2, &tm.tm_mday)) &&
        c.literal(" ") && c.time_of_day(&tm) && c.literal(" ") && c.digits(4, &year) &&
        c.at_end()) {
        tm.tm_year = year - 1900;
        return to_time(tm, t);
    }
    return -1;
}

bool http_etag_listed(std::string_view header, std::string_view etag)
{
    if (header.size() > HTTP_VALIDATOR_MAX)
        return false;
    header = trim(header);
    if (header == "*")
        return true;
    std::string_view want = opaque(etag);
    size_t i = 0;
    while (true) {
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ','))
            i++;
        if (i >= header.size())
            return false;
        if (header.substr(i, 2) == "W/")
            i += 2;
        if (i >= header.size() || header[i] != '"')
            return false; // not an entity tag: the list names nothing
        size_t close = header.find('"', i + 1);
        if (close == std::string_view::npos)
            return false;
        if (header.substr(i + 1, close - i - 1) == want)
            return true;
        i = close + 1;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
            i++;
        if (i < header.size() && header[i] != ',')
            return false;
    }
}

bool http_not_modified(const char *if_none_match, const char *if_modified_since,
                       std::string_view etag, time_t modified, time_t now)
{
    if (if_none_match)
        return http_etag_listed(if_none_match, etag);
    time_t since;
    return if_modified_since && http_parse_date(if_modified_since, &since) == 0 &&
           modified <= since && since <= now;
}

namespace {

// The headers a file's 200 and its 304 share: no-cache and the validators.
void add_validators(MHD_Response *response, const struct stat &st, const std::string &etag)
{
    char modified[32];
    http_format_date(st.st_mtim.tv_sec, modified);
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    http_add_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, modified);
}

// A 200 answer from the descriptor (owned from here on) with validators;
// NULL when the library refuses it (the descriptor is then closed).
MHD_Response *file_response(int fd, const struct stat &st, const std::string &etag,
                            const char *type, const char *disposition)
{
    MHD_Response *response = MHD_create_response_from_fd((size_t)st.st_size, fd);
    if (!response) {
        close(fd);
        return nullptr;
    }
    add_validators(response, st, etag);
    if (type)
        http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (disposition)
        http_add_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition);
    return response;
}

// The 304 that stands for it.  The library writes "Content-Length: 0" on
// it; browsers keep the length of the copy they hold.
MHD_Response *not_modified_response(const struct stat &st, const std::string &etag)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (response)
        add_validators(response, st, etag);
    return response;
}

bool client_copy_current(MHD_Connection *connection, const std::string &etag, time_t modified)
{
    // The precise clock: time() reads the kernel's tick-old copy, which can
    // still show the previous second when a file written since already
    // carries the new one, and a date the client copied from us would then
    // look like the future.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return http_not_modified(http_header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH),
                             http_header(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE), etag,
                             modified, now.tv_sec);
}

// A kept answer of a web root file.  Both answers hold a reference each;
// the library holds one more for every connection still sending one.
struct KeptFile {
    std::string host;
    struct stat st;
    std::string etag;
    MHD_Response *ok;
    MHD_Response *not_modified;
    uint64_t used;
};

std::mutex kept_lock;
std::vector<KeptFile> kept; // at most HTTP_KEPT_FILES
uint64_t kept_clock = 0;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Changed so recently that another change within the same tick of the file
// clock would not show in stat(): not kept.
bool recently_changed(const struct stat &st)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)(now.tv_sec - st.st_ctim.tv_sec) * 1000000000 +
               (now.tv_nsec - st.st_ctim.tv_nsec) < 2000000000;
}

void release(KeptFile &k)
{
    MHD_destroy_response(k.ok);
    MHD_destroy_response(k.not_modified);
}

int queue_kept(MHD_Connection *connection, const KeptFile &k)
{
    bool current = client_copy_current(connection, k.etag, k.st.st_mtim.tv_sec);
    return MHD_queue_response(connection, current ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK,
                              current ? k.not_modified : k.ok);
}

} // namespace

void http_kept_files_release(void)
{
    std::lock_guard<std::mutex> g(kept_lock);
    for (KeptFile &k : kept)
        release(k);
    kept.clear();
}

int http_queue_file(MHD_Connection *connection, int fd, const struct stat &st, const char *type,
                    const char *disposition)
{
    std::string etag = http_file_etag(st);
    MHD_Response *response;
    bool current = client_copy_current(connection, etag, st.st_mtim.tv_sec);
    if (current) {
        close(fd);
        response = not_modified_response(st, etag);
    } else {
        response = file_response(fd, st, etag, type, disposition);
    }
    if (!response)
        return MHD_NO;
    return http_queue_and_release(connection, current ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK,
                                  response);
}

int http_queue_web_file(MHD_Connection *connection, const std::string &host, const char *name)
{
    struct stat st;
    bool regular = stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    {
        std::lock_guard<std::mutex> g(kept_lock);
        for (size_t i = 0; i < kept.size(); i++) {
            if (kept[i].host != host)
                continue;
            if (regular && same_file(kept[i].st, st)) {
                get_mime_type(name); // logs an unknown type as for every answer
                kept[i].used = ++kept_clock;
                return queue_kept(connection, kept[i]);
            }
            // Changed or gone: a file removed is not held open any longer.
            release(kept[i]);
            kept.erase(kept.begin() + (long)i);
            break;
        }
    }
    if (!regular)
        return 0;
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    const char *type = get_mime_type(name);
    if (recently_changed(st))
        return http_queue_file(connection, fd, st, type, nullptr);

    KeptFile k{host, st, http_file_etag(st), nullptr, nullptr, 0};
    k.ok = file_response(fd, st, k.etag, type, nullptr);
    k.not_modified = k.ok ? not_modified_response(st, k.etag) : nullptr;
    if (!k.not_modified) {
        if (k.ok)
            MHD_destroy_response(k.ok);
        return MHD_NO;
    }
    std::lock_guard<std::mutex> g(kept_lock);
    if (kept.size() >= HTTP_KEPT_FILES) {
        size_t oldest = 0;
        for (size_t i = 1; i < kept.size(); i++)
            if (kept[i].used < kept[oldest].used)
                oldest = i;
        release(kept[oldest]);
        kept.erase(kept.begin() + (long)oldest);
    }
    k.used = ++kept_clock;
    kept.push_back(std::move(k));
    return queue_kept(connection, kept.back());
}
