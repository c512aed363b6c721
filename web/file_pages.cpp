// The recorded files of the drives in the web interface: the file lists
// (gen_filelist, rows "filelist", "filelist_int", "filelist_ext",
// "filelist_mmc"), one file downloaded ("download?s=&f=") and checked files
// deleted (rows "delete_files_int", "delete_files_ext").
//
// A source is one physical drive: 0 the internal USB drive, 1 the external
// one, 2 the SD card.  The storage manager lets a logical device fall back
// to the SD card when its USB drive is missing; the pages do not, so each
// list shows one drive and a name is always looked up where it was listed.
// Names from the browser are checked (filesys_name_ok: no '/', no "..", no
// control characters, not empty, at most FILESYS_NAME_MAX) and opened with
// O_NOFOLLOW inside the drive's record folder; only regular files are
// listed and served.  Files on the SD card are listed and downloaded, not
// deleted.  Runs in the web server's handler thread.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "platform/host.h"
#include "recording/fileops.h"
#include "recording/filesys.h"
#include "web/http_file.h"
#include "web/http_parse.h"
#include "web/template.h"

namespace {

// Listed at most; a drive with more shows the newest ones and a note.
constexpr size_t kListMax = 5000;

// The record folder of a source as a host path; "" when that drive is not
// mounted.
std::string drive_record_dir(int source)
{
    FilesysLock g;
    int row = source == 2 ? 0 : filesys_device_to_row(source);
    if (row < 0 || row >= FILESYS_ROWS || (source != 2 && row == 0) || !fs[row].mnt)
        return std::string();
    return host_path(std::string(fs[row].mnt) + "/" + filesys_record_dir_name());
}

int source_of_row(const UrlEntry *row)
{
    const char *name = row ? row->name : "";
    if (http_ends_with_nocase(name, "_int"))
        return 0;
    if (http_ends_with_nocase(name, "_ext"))
        return 1;
    return 2;
}

// Who may delete recordings: Stream Control and above; Demo reads like an
// administrator but deletes nothing.
bool may_delete_files(int level) { return level >= PERM_STREAM_CONTROL && level != PERM_DEMO; }

bool listed_extension(const std::string &name)
{
    for (const char *ext : {".mp4", ".jpg", ".jpeg", ".ts"})
        if (http_ends_with_nocase(name, ext) && name.size() > std::strlen(ext))
            return true;
    return false;
}

void append_size(DynBuf *out, uint64_t size)
{
    const double k = 1024.0;
    if (size < 1024)
        dynbuf_printf(out, "%d B", (int)size);
    else if (size < 1024 * 1024)
        dynbuf_printf(out, "%.3g KB", size / k);
    else if (size < 1024ull * 1024 * 1024)
        dynbuf_printf(out, "%.3g MB", size / (k * k));
    else if (size < 1000ull * 1024 * 1024 * 1024)
        dynbuf_printf(out, "%.3g GB", size / (k * k * k));
    else
        dynbuf_printf(out, "%lld GB", (long long)(size >> 30));
}

struct Listed {
    std::string name;
    uint64_t size;
};

// The files of a folder worth listing, newest name first.  -1 when the
// folder cannot be read.
int scan_files(const std::string &dir, std::vector<Listed> *files, bool *more)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return errno == ENOENT ? 0 : -1;
    *more = false;
    int fd = dirfd(d);
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (!listed_extension(name) || !filesys_name_ok(name.c_str()) ||
            fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        files->push_back({std::move(name), (uint64_t)st.st_size});
        // Keep the newest kListMax names without holding every name of a
        // crowded drive.
        if (files->size() > 2 * kListMax) {
            std::sort(files->begin(), files->end(),
                      [](const Listed &a, const Listed &b) { return a.name > b.name; });
            files->resize(kListMax);
            *more = true;
        }
    }
    closedir(d);
    std::sort(files->begin(), files->end(),
              [](const Listed &a, const Listed &b) { return a.name > b.name; });
    if (files->size() > kListMax) {
        files->resize(kListMax);
        *more = true;
    }
    return 0;
}

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// ---- deletion: one batch (one read-write lease) for the whole post

struct DeleteBatch {
    int device;
    bool open = false; // this post holds the storage batch
};

DeleteBatch *batch_of(PostContext *c) { return static_cast<DeleteBatch *>(c->handler_data); }

void batch_finish(PostContext *c)
{
    DeleteBatch *b = batch_of(c);
    if (b && b->open) {
        filesys_multi_finish(b->device);
        b->open = false;
    }
}

void delete_release(PostContext *c)
{
    // A post cut off before its end still gives the lease back.
    batch_finish(c);
    delete batch_of(c);
    c->handler_data = nullptr;
}

void delete_close(PostContext *c)
{
    post_form_finish(c);
    batch_finish(c);
}

int delete_value(PostContext *c, const char *key, const char *value, size_t size)
{
    if (std::strncmp(key, "delete_file", 11) != 0)
        return 0;
    std::string name(value, size);
    if (name.find('\0') != std::string::npos || !filesys_name_ok(name.c_str())) {
        log_printf("Bad filename: %s\n", name.c_str());
        post_refuse(c, MHD_HTTP_BAD_REQUEST, "Bad file name: " + name);
        return 0;
    }
    int r = filesys_delete(batch_of(c)->device, name.c_str(), nullptr);
    if (r == -ENOENT)
        post_refuse(c, MHD_HTTP_NOT_FOUND, name + ": no such file");
    else if (r != 0)
        post_refuse(c, MHD_HTTP_INTERNAL_SERVER_ERROR,
                    name + ": not deleted (" + std::string(std::strerror(r < -1 ? -r : EIO)) + ")");
    return 0;
}

} // namespace

int gen_filelist(DynBuf *out, TemplateState *st)
{
    int source = source_of_row(st->row ? st->row : st->request->row);
    std::string dir = drive_record_dir(source);
    if (dir.empty()) {
        dynbuf_append(out, "<p>No storage device.</p>\n");
        return 0;
    }
    log_printf("before scandir src=%d path=%s\n", source, dir.c_str());
    std::vector<Listed> files;
    bool more = false;
    if (scan_files(dir, &files, &more) != 0) {
        perror(dir.c_str());
        dynbuf_append(out, "<p>The drive cannot be read.</p>\n");
        return -1;
    }
    log_printf("after scandir count=%zu\n", files.size());
    if (files.empty()) {
        dynbuf_append(out, "<p>No files to display.</p>\n");
        return 0;
    }
    // A user who may not delete is not offered the choice.
    bool deletable = source != 2 && may_delete_files(st->request->level);
    if (deletable)
        dynbuf_printf(out,
                      "<form method='POST' action='delete_files_%s' onsubmit=\"return "
                      "confirm('Are you sure you want to permanently delete the selected "
                      "files?');\">",
                      source == 0 ? "int" : "ext");
    dynbuf_append(out, "<table>\n");
    for (const Listed &f : files) {
        dynbuf_append(out, "<tr>\n <td>");
        if (deletable) {
            dynbuf_append(out, "<input type=\"checkbox\" name=\"delete_file\" value=\"");
            dynbuf_append_html(out, f.name);
            dynbuf_append(out, "\" aria-label=\"Select ");
            dynbuf_append_html(out, f.name);
            dynbuf_append(out, "\"/>");
        }
        dynbuf_printf(out, "</td>\n <td><a href=\"/download?s=%d&amp;f=", source);
        DynBuf encoded;
        dynbuf_append_url(&encoded, f.name);
        dynbuf_append_html(out, encoded.view());
        dynbuf_append(out, "\" download=\"");
        dynbuf_append_html(out, f.name);
        dynbuf_append(out, "\">");
        dynbuf_append_html(out, f.name);
        dynbuf_append(out, "</a></td><td style=\"text-align:right\">");
        append_size(out, f.size);
        dynbuf_append(out, "</td>\n</tr>\n");
    }
    if (more)
        dynbuf_printf(out, "<tr><td colspan=3>Only the newest %zu files are listed.</td></tr>\n",
                      kListMax);
    if (deletable)
        dynbuf_append(out, "<tr><td colspan=3><input type='submit' value='Delete selected "
                           "files'></td></tr>\n</table></form>\n");
    else
        dynbuf_append(out, "</table>\n");
    return 0;
}

int get_download_func(HttpRequest *request)
{
    MHD_Connection *c = request->connection;
    const char *s = http_query(c, "s");
    const char *f = http_query(c, "f");
    if (!s || (std::strcmp(s, "0") && std::strcmp(s, "1") && std::strcmp(s, "2"))) {
        log_printf("Bad source: %s\n", s ? s : "(none)");
        return http_queue_status(c, MHD_HTTP_BAD_REQUEST, "<html><body>Bad source</body></html>");
    }
    if (!f || !filesys_name_ok(f)) {
        log_printf("Bad filename: %s\n", f ? f : "(none)");
        return http_queue_status(c, MHD_HTTP_BAD_REQUEST,
                                 "<html><body>Bad file name</body></html>");
    }
    int source = *s - '0';
    std::string dir = drive_record_dir(source);
    if (dir.empty()) {
        log_printf("Filesys not mounted: %d\n", source);
        return 0;
    }
    FdCloser d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // O_NONBLOCK: a FIFO put on the drive must not hold the server.
    FdCloser file{d.fd < 0 ? -1
                           : openat(d.fd, f, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        perror((dir + "/" + f).c_str());
        return 0;
    }
    int flags = fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    int fd = file.fd;
    file.fd = -1; // the answer owns it now
    return http_queue_file(c, fd, st, get_mime_type(f), http_attachment_header(f).c_str());
}

int post_delete_files_func(PostContext *context, const UrlEntry *row, const char *data,
                           size_t size)
{
    if (!context->handler_data) {
        if (!may_delete_files(context->level)) {
            post_refuse(context, context->level == PERM_DEMO ? MHD_HTTP_FORBIDDEN
                                                             : MHD_HTTP_UNAUTHORIZED,
                        "Not allowed to delete files");
            return 1;
        }
        std::string which = row->text ? row->text : "";
        if (which != "int" && which != "ext") {
            post_refuse(context, MHD_HTTP_FORBIDDEN,
                        "Files on the SD card are not deleted from the web interface.");
            return 1;
        }
        int device = which == "int" ? 0 : 1;
        if (drive_record_dir(device).empty()) {
            post_refuse(context, MHD_HTTP_NOT_FOUND, "No storage device.");
            return 1;
        }
        DeleteBatch *b = new DeleteBatch{device};
        context->handler_data = b;
        context->release_handler = delete_release;
        context->value_handler = delete_value;
        if (filesys_multi_device() == -1) {
            filesys_multi_start(device, 0, 0);
            b->open = filesys_multi_device() == device;
        }
    }
    int r = post_processor_func(context, row, data, size);
    context->close_handler = delete_close;
    return r;
}
