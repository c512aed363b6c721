// Recovery of recordings cut off while they were written.  When the tick
// mounts a drive (at start-up, or a drive inserted later) every recording
// in its record directory (names "YYYYMMDD-NNN.mp4" or ".ts", extension in
// any case) is looked at; one that a power cut or a killed process left
// unfinished is brought back to a playable state: an MP4 file to its last
// moov rewrite (mp4_repair_fd), a TS file to its last whole unit
// (ts_repair_fd).  A file that holds no picture is removed; one that cannot
// be repaired is named in the log and left as it is.  Whole files are only
// read (a few box headers, or the end of a TS file), and the drive is taken
// read-write only when some file needs a repair.
//
// Called by the tick with the filesys lock held, never while a writer
// holds a lease on the drive (its files may be open).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "recording/filesys.h"
#include "recording/filesys_internal.h"
#include "recording/storage_events.h"
#include "container/mp4.h"
#include "container/ts_repair.h"

namespace {

// More files than a record directory holds in a year of daily limits is
// not looked at further.
constexpr size_t kMaxFiles = 400000;

enum class Kind { None, Mp4, Ts };

Kind recording_kind(const char *name)
{
    size_t n = strlen(name);
    if (n < 15)
        return Kind::None;
    for (int i = 0; i < 8; i++)
        if (!isdigit((unsigned char)name[i]))
            return Kind::None;
    if (name[8] != '-' || !isdigit((unsigned char)name[9]) || !isdigit((unsigned char)name[10]) ||
        !isdigit((unsigned char)name[11]) || name[12] != '.')
        return Kind::None;
    if (strcasecmp(name + 13, "mp4") == 0)
        return Kind::Mp4;
    if (strcasecmp(name + 13, "ts") == 0)
        return Kind::Ts;
    return Kind::None;
}

// The state of one file: whole (0), needs the repair (1), holds nothing
// (2), or cannot be judged / repaired (-1), with what was done.
int treat(int fd, Kind kind, bool check_only, std::string *what)
{
    if (kind == Kind::Mp4) {
        mp4_repair_report rep{};
        int r = mp4_repair_fd(fd, check_only ? 1 : 0, &rep);
        char text[200];
        if (r == MP4_REPAIR_DONE && !check_only)
            snprintf(text, sizeof text, "%u pictures (%llu.%01llu s) and %u sound frames kept, %llu bytes cut",
                     rep.video_samples, (unsigned long long)(rep.duration_ms / 1000),
                     (unsigned long long)(rep.duration_ms % 1000 / 100), rep.audio_samples,
                     (unsigned long long)rep.cut_bytes);
        else
            snprintf(text, sizeof text, "%s", rep.reason);
        *what = text;
        return r == MP4_REPAIR_FINISHED ? 0 : r == MP4_REPAIR_DONE ? 1 : r == MP4_REPAIR_EMPTY ? 2 : -1;
    }
    uint64_t cut = 0;
    int r = ts_repair_fd(fd, check_only ? 1 : 0, &cut);
    if (r == TS_REPAIR_CUT)
        *what = "the unfinished last unit cut (" + std::to_string(cut) + " bytes)";
    else if (r == TS_REPAIR_EMPTY)
        *what = "it holds no whole unit";
    else
        *what = "it is not a transport stream, or has no unit start near its end";
    return r == TS_REPAIR_FINISHED ? 0 : r == TS_REPAIR_CUT ? 1 : r == TS_REPAIR_EMPTY ? 2 : -1;
}

} // namespace

void filesys_recover_recordings(int row)
{
    if (row < 0 || row >= FILESYS_ROWS || !fs[row].mnt || fs[row].refs)
        return;
    std::string board_dir = std::string(fs[row].mnt) + "/" + filesys_record_dir_name();
    std::string dir = filesys_path(row, filesys_record_dir_name());
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::pair<std::string, Kind>> todo;
    size_t seen = 0;
    while (struct dirent *e = readdir(d)) {
        if (++seen > kMaxFiles)
            break;
        Kind kind = recording_kind(e->d_name);
        if (kind == Kind::None)
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        std::string what;
        // Only regular files; a whole one is left alone.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && treat(fd, kind, true, &what) != 0)
            todo.emplace_back(e->d_name, kind);
        close(fd);
    }
    closedir(d);
    if (todo.empty())
        return;
    std::sort(todo.begin(), todo.end());
    filesys_acquire_row(row);
    for (const auto &[name, kind] : todo) {
        if (!fs[row].mnt)
            break; // the drive went away meanwhile
        std::string path = dir + "/" + name, shown = board_dir + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            log_printf("could not recover %s: %s\n", shown.c_str(), strerror(errno));
            continue;
        }
        std::string what;
        int r = treat(fd, kind, false, &what);
        close(fd);
        if (r == 1) {
            log_printf("recovered %s: %s\n", shown.c_str(), what.c_str());
        } else if (r == 2) {
            if (unlink(path.c_str()) == 0)
                log_printf("removed %s: %s\n", shown.c_str(), what.c_str());
            else
                log_printf("could not remove %s (%s): %s\n", shown.c_str(), what.c_str(), strerror(errno));
        } else if (r < 0) {
            log_printf("could not recover %s: %s\n", shown.c_str(), what.c_str());
        }
    }
    storage_files_changed();
    filesys_release_row(row);
}
