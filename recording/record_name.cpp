// Names and status of recordings: the daily file number, the published
// path that the DVR server waits for, and the Recording.Status text.
//
// The record writer calls these from its thread; the web, menus and DVR
// server read the status and the path from theirs, so the shared words are
// atomics or sit under the record mutex.

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "recording/record.h"
#include "recording/record_internal.h"

namespace {

// record_mutex guards record_path, record_waiter and record_published. record_cond wakes the
// thread in filesys_wait_record_filename when record_publish_path stores a new path.
std::mutex record_mutex;
std::condition_variable record_cond;
char record_path[256];
// record_publish_path sets record_published and notifies only while a waiter is present, so a path
// published before a wait begins does not count as an arrival for that wait.
bool record_waiter = false;
bool record_published = false;
// Stays -1 until get_unused_filename picks a number; it then holds the last number picked.
std::atomic<int> last_number{-1};

// The pointer is kept, not its text, so a text passed to record_set_status must stay valid while
// set, as record_text's literals do. A null pointer means no fixed message: get_recording_status
// then shows the elapsed time or "Stopped".
std::atomic<const char *> status_text{nullptr};
std::atomic<int> status_running{0};
// Counted in 90 kHz ticks; get_recording_status divides it by 90000.
std::atomic<uint64_t> status_elapsed{0};
// One bit per row, 1 << row: 2 is row 1, 4 is row 2 and 6 is both, as record_target_text reads it.
std::atomic<int> writing_rows{0};

// Names in one record directory that match the prefix and extension.
std::vector<std::string> scan_dir(const std::string &dir, const char *prefix, const char *ext)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    size_t plen = strlen(prefix);
    while (struct dirent *e = readdir(d)) {
        // Short names and names without the date prefix are skipped. stat uses the full path, so
        // only regular files are listed.
        if (strlen(e->d_name) < 13 || strncmp(e->d_name, prefix, plen) != 0)
            continue;
        struct stat st;
        if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

} // namespace

// Unknown codes give an empty string. Every result is a literal, so it may be kept by
// record_set_status.
const char *record_text(int number)
{
    switch (number) {
    case RECORD_TEXT_NO_STORAGE: return "Storage not present";
    case RECORD_TEXT_DAILY_LIMIT: return "Too many recordings for today";
    case RECORD_TEXT_OPEN_FAILED: return "File open failed";
    case RECORD_TEXT_WRITE_FAILED: return "Storage full or write error";
    case RECORD_TEXT_STOPPED: return "Stopped";
    default: return "";
    }
}

void record_date_prefix(char out[10])
{
    struct timeval tv;
    host_gettimeofday(&tv);
    time_t t = tv.tv_sec;
    struct tm tm;
    localtime_r(&t, &tm);
    // The text "YYYYMMDD-" has 9 characters plus the NUL, which fills out[10]. The % 10000 keeps
    // the year to four digits so nothing is cut off; tm_mon 0 prints "01".
    snprintf(out, 10, "%04d%02d%02d-", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday);
}

// Returns the lowest number from 0 to 999 that no name in any list uses, or -1 when all 1000 are
// taken. Names with prefix000.mp4 and prefix002.MP4 give 1.
int record_pick_number(const std::vector<std::string> *lists, int count, const char *prefix, const char *ext)
{
    std::bitset<1000> taken;
    size_t plen = strlen(prefix), elen = strlen(ext);
    for (int l = 0; l < count; l++)
        for (const std::string &name : lists[l]) {
            // Only prefix, three digits, '.' and ext fit: 9 + 4 + 3 = 16 characters for "mp4".
            if (name.size() != plen + 4 + elen || name.compare(0, plen, prefix) != 0)
                continue;
            const char *p = name.c_str() + plen;
            if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9' || p[3] != '.')
                continue;
            if (strcasecmp(p + 4, ext) != 0)
                continue;
            // The digits "042" give 0*100 + 4*10 + 2 = 42.
            taken.set((size_t)((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0')));
        }
    for (int n = 0; n < 1000; n++)
        if (!taken.test((size_t)n))
            return n;
    return -1;
}

int get_unused_filename(const char *ext, char *path, size_t size)
{
    char prefix[10];
    record_date_prefix(prefix);
    std::vector<std::string> lists[2];
    // Both mounted rows are scanned, so a number used on either drive is not picked again.
    for (int row = 1; row <= 2; row++)
        if (fs[row].mnt)
            lists[row - 1] = scan_dir(filesys_path(row, filesys_record_dir_name()), prefix, ext);
    log_printf("%s: str=%s ext=%s counts=%d,%d\n", __func__, prefix, ext, (int)lists[0].size(),
               (int)lists[1].size());
    int n = record_pick_number(lists, 2, prefix, ext);
    if (n < 0)
        return -1;
    snprintf(path, size, "%s/%s/%s%03d.%s", "/media/int", filesys_record_dir_name(), prefix, n, ext);
    last_number = n;
    return n;
}

int record_last_number(void) { return last_number; }

// The path is cut to 255 characters. It is stored even with no waiter present.
void record_publish_path(const char *path)
{
    std::lock_guard<std::mutex> g(record_mutex);
    snprintf(record_path, sizeof record_path, "%s", path);
    if (record_waiter) {
        record_published = true;
        record_cond.notify_all();
    }
}

// A negative ms waits zero. On a timeout, buffer gets "unknown"; otherwise it gets the text after
// the last '/'. Returns 0 or ETIMEDOUT.
int filesys_wait_record_filename(char *buffer, size_t size, int ms)
{
    std::unique_lock<std::mutex> g(record_mutex);
    record_waiter = true;
    record_published = false;
    bool got = record_cond.wait_for(g, std::chrono::milliseconds(ms < 0 ? 0 : ms), [] { return record_published; });
    if (buffer && size) {
        const char *slash = strrchr(record_path, '/');
        const char *name = got ? (slash ? slash + 1 : record_path) : "unknown";
        // At most 100 characters plus the NUL, even when the buffer is larger.
        size_t n = size < 101 ? size : 101;
        snprintf(buffer, n, "%s", name);
    }
    // Both flags are cleared, so later publishes leave record_published false until the next wait.
    record_waiter = false;
    record_published = false;
    return got ? 0 : ETIMEDOUT;
}

void record_set_status(const char *text) { status_text = text; }

// Elapsed is stored before running, so a reader that sees the new running value also sees this
// elapsed value.
void record_set_running(int running, uint64_t elapsed_ticks)
{
    status_elapsed = elapsed_ticks;
    status_running = running;
}

// Returns -1 on a null text or a zero size. 335250000 ticks are 3725 s, which shows "Recording
// 1:02:05".
int get_recording_status(char *text, size_t size)
{
    if (!text || !size)
        return -1;
    const char *s = status_text.load();
    if (status_running.load() && !s) {
        uint64_t secs = status_elapsed.load() / 90000;
        snprintf(text, size, "Recording %d:%02d:%02d", (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
        return 0;
    }
    snprintf(text, size, "%s", s ? s : record_text(RECORD_TEXT_STOPPED));
    return 0;
}

const char *record_status_text(void) { return status_text.load(); }

void record_set_rows(int rows) { writing_rows = rows; }

int record_target_text(char *text, size_t size)
{
    if (!text || !size)
        return -1;
    // The live rows are used only while recording without a message. Otherwise the rows come from
    // filesys_record_rows under FilesysLock.
    int rows = status_running.load() && !status_text.load() ? writing_rows.load() : 0;
    int target = filesys_get_record_target();
    if (!rows) {
        FilesysLock g;
        rows = filesys_record_rows();
    }
    // With no rows, target 1 or 2 names the missing drive. Any other target gives the text for no
    // drive at all.
    const char *what = rows == 6   ? "Both USB drives"
                       : rows == 2 ? "Internal USB drive"
                       : rows == 4 ? "External USB drive"
                       : target == 1 ? "None: the internal USB drive is not present"
                       : target == 2 ? "None: the external USB drive is not present"
                                     : "None: no USB drive is present";
    snprintf(text, size, "%s", what);
    return 0;
}
