// Byte I/O of the MP4 library and its sticky error codes.
//
// Every byte a muxer writes or reads passes through here, so the position
// bookkeeping, the mirror file and the memory buffers live in one place.
// Output goes to the queued memory buffer (streaming mode), else to the main
// FILE and, byte for byte, to the mirror FILE, else to the descriptor; with
// none of them the position only advances (used to measure box sizes).
//
// A failed write to the main file is error 8 and the position is re-read from
// the file, so the rescue at finalize knows what really reached the drive.  A
// failed write to the mirror only drops the mirror: the recording goes on
// on the main drive.  A muxer belongs to one thread, so the stdio calls skip
// their stream locks.
//
// A sample is a few pieces (a 4-byte length per NAL unit, the unit) and a
// moov thousands of 4-byte fields; through stdio each would be a call into
// the library and every 4 KiB a system call per file.  So writes to the
// FILE output gather in the muxer's own buffer (MP4_WRITE_BUFFER bytes) and
// go to the main file and the mirror in one fwrite each when it fills;
// larger writes go straight through.  The bytes stay in order: every seek,
// read, sync, flush, truncation or switch of files hands them on first.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/log.h"
#include "container/mp4_internal.h"

static const char *const error_texts[] = {
    nullptr,
    "seek out of range",
    "failed to allocate memory",
    "bad input",
    "cannot write null box",
    "recursion limit reached",
    "buffer overflow",
    "remux failed to find mdat",
    "write failed",
    "maximum size limit reached",
    "file open failed",
};

void mp4_set_error(mp4_muxer *m, int code)
{
    if (m && !m->error)
        m->error = (uint8_t)code;
}

const char *mp4_error_text(int code)
{
    if (code <= 0 || code >= (int)(sizeof error_texts / sizeof error_texts[0]))
        return nullptr;
    return error_texts[code];
}

int mp4_get_error(const mp4_muxer *m)
{
    if (!m)
        return 0;
    if (m->error)
        return m->error;
    return m->peer ? m->peer->error : 0;
}

int mp4_has_error(const mp4_muxer *m) { return mp4_get_error(m) != 0; }

const char *mp4_strerror(const mp4_muxer *m) { return mp4_error_text(mp4_get_error(m)); }

const char *mp4_fourcc_text(uint32_t f, char out[5])
{
    for (int i = 0; i < 4; i++) {
        char c = (char)(f >> (24 - 8 * i));
        out[i] = (c >= 32 && c < 127) ? c : '?';
    }
    out[4] = 0;
    return out;
}

static void memory_write(mp4_muxer *m, const uint8_t *data, size_t n)
{
    // Inside the queued buffer first; what does not fit goes to the overflow
    // buffer, which the next mp4_buf_put hands on before anything new.
    uint64_t start = m->pos;
    size_t in_buf = 0;
    if (start >= m->buf_pos && start - m->buf_pos < m->buf_size) {
        size_t off = (size_t)(start - m->buf_pos);
        in_buf = std::min(n, m->buf_size - off);
        if (data)
            memcpy(m->buf + off, data, in_buf);
        else
            memset(m->buf + off, 0, in_buf);
    }
    if (in_buf < n) {
        size_t rest = n - in_buf;
        if (m->overflow_used == 0)
            m->overflow_pos = start + in_buf;
        log_printf("warning: buffer overflowed pos=%d space=%d n=%d\n", (int)start,
                   (int)(m->buf_size - std::min<uint64_t>(m->buf_size, start - m->buf_pos)), (int)n);
        mp4_set_error(m, MP4_ERR_OVERFLOW);
        if (start + in_buf < m->overflow_pos || start + in_buf - m->overflow_pos > m->overflow_used) {
            mp4_set_error(m, MP4_ERR_SEEK); // not behind the bytes already held
            return;
        }
        uint64_t at = start + in_buf - m->overflow_pos;
        try {
            if (m->overflow.size() < at + rest)
                m->overflow.resize((size_t)(((at + rest) + 1023) & ~(uint64_t)1023));
        } catch (...) {
            mp4_set_error(m, MP4_ERR_ALLOC);
            return;
        }
        if (data)
            memcpy(m->overflow.data() + at, data + in_buf, rest);
        else
            memset(m->overflow.data() + at, 0, rest);
        m->overflow_used = std::max(m->overflow_used, (size_t)(at + rest));
    }
}

// Writes to the main file and, byte for byte, to the mirror (zeros when p is
// NULL).  False when the main file failed: error 8, and the position is what
// the file says it is.
static bool file_write(mp4_muxer *m, const uint8_t *p, size_t n)
{
    static const uint8_t zeros[4096] = {0};
    size_t left = n;
    const uint8_t *q = p;
    while (left) {
        size_t chunk = p ? left : std::min(left, sizeof zeros);
        const uint8_t *src = p ? q : zeros;
        size_t done = fwrite_unlocked(src, 1, chunk, m->file);
        // The mirror takes what the main file took, so that both stay at
        // the same point when the main drive fails.
        if (m->mirror_file && done && fwrite_unlocked(src, 1, done, m->mirror_file) != done) {
            log_printf("fwrite\n");
            log_printf("mp4: mirror write failed (%s); recording goes on without the mirror\n", strerror(errno));
            m->mirror_file = nullptr;
        }
        if (done != chunk) {
            log_printf("fwrite\n");
            log_printf("%s: n=%d pos=%llu %ld\n", "mp4_io_write", (int)n, (unsigned long long)m->pos, (long)done);
            mp4_set_error(m, MP4_ERR_WRITE);
            off_t at = ftello(m->file);
            if (at >= 0)
                m->pos = (uint64_t)at;
            return false;
        }
        left -= chunk;
        if (p)
            q += chunk;
    }
    return true;
}

static bool flush_gathered(mp4_muxer *m)
{
    size_t n = m->wbuf_used;
    m->wbuf_used = 0;
    return n == 0 || !m->file || file_write(m, m->wbuf.get(), n);
}

void mp4_io_flush(mp4_muxer *m)
{
    if (m)
        flush_gathered(m);
}

// Takes a small write into the gathering buffer; false when it goes
// straight to the files instead.
static bool gather(mp4_muxer *m, const uint8_t *p, size_t n)
{
    if (!p || n > MP4_WRITE_BUFFER / 2)
        return false;
    if (!m->wbuf) {
        m->wbuf.reset(new (std::nothrow) uint8_t[MP4_WRITE_BUFFER]);
        if (!m->wbuf)
            return false; // unbuffered, as stdio would have it
    }
    if (m->wbuf_used + n > MP4_WRITE_BUFFER && !flush_gathered(m))
        return true; // the drive failed: the bytes are dropped like a failed write's
    memcpy(m->wbuf.get() + m->wbuf_used, p, n);
    m->wbuf_used += n;
    m->pos += n;
    return true;
}

void mp4_io_write_any(mp4_muxer *m, const void *data, size_t n)
{
    if (n == 0)
        return;
    if (m->flags & MP4_FLAG_MEASURE) {
        m->pos += n;
        return;
    }
    const uint8_t *p = (const uint8_t *)data;
    if (m->capture) {
        uint8_t *to = mp4_capture_span(m, n);
        if (!to) {
            mp4_set_error(m, MP4_ERR_SEEK); // never leaves the moov being serialised
            m->pos += n;
        } else if (p) {
            memcpy(to, p, n);
        } else {
            memset(to, 0, n);
        }
        return;
    }
    if (m->buf) {
        memory_write(m, p, n);
        m->pos += n;
        m->high_water = std::max(m->high_water, m->pos);
        return;
    }
    if (m->file) {
        if (gather(m, p, n))
            return;
        if (flush_gathered(m) && file_write(m, p, n))
            m->pos += n;
        return;
    }
    if (m->fd >= 0) {
        static const uint8_t zeros[4096] = {0};
        size_t left = n;
        while (left) {
            size_t chunk = p ? left : std::min(left, sizeof zeros);
            ssize_t w = write(m->fd, p ? p + (n - left) : zeros, chunk);
            if (w <= 0) {
                log_printf("write\n");
                mp4_set_error(m, MP4_ERR_WRITE);
                return;
            }
            left -= (size_t)w;
            m->pos += (size_t)w;
        }
        return;
    }
    m->pos += n;
}

void mp4_io_write_direct(mp4_muxer *m, const void *data, size_t n)
{
    if (!n || !data || !m->file || m->buf || m->capture || (m->flags & MP4_FLAG_MEASURE)) {
        mp4_io_write_any(m, data, n);
        return;
    }
    if (flush_gathered(m) && file_write(m, (const uint8_t *)data, n))
        m->pos += n;
}

// pwrite of the whole block to one descriptor; false on failure.
static bool pwrite_all(int fd, const uint8_t *p, size_t n, uint64_t pos)
{
    while (n) {
        ssize_t w = pwrite(fd, p, n, (off_t)pos);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
        pos += (uint64_t)w;
    }
    return true;
}

int mp4_io_write_at(mp4_muxer *m, uint64_t pos, const void *data, size_t n)
{
    if (!m->file || m->buf || m->capture || (m->flags & MP4_FLAG_MEASURE) || !data)
        return 1;
    int fd = fileno_unlocked(m->file);
    int mirror = m->mirror_file ? fileno_unlocked(m->mirror_file) : -1;
    if (fd < 0 || (m->mirror_file && mirror < 0))
        return 1;
    // Nothing written before may still wait in a buffer: it would land
    // after these bytes.
    if ((m->wbuf_used && !flush_gathered(m)) || fflush_unlocked(m->file) != 0)
        return 1;
    if (m->mirror_file && fflush_unlocked(m->mirror_file) != 0)
        return 1;
    const uint8_t *p = (const uint8_t *)data;
    if (!pwrite_all(fd, p, n, pos)) {
        if (errno == ESPIPE)
            return 1;
        log_printf("pwrite\n");
        log_printf("%s: n=%d pos=%llu %s\n", "mp4_io_write_at", (int)n, (unsigned long long)pos, strerror(errno));
        mp4_set_error(m, MP4_ERR_WRITE);
        return -1;
    }
    if (mirror >= 0 && !pwrite_all(mirror, p, n, pos)) {
        log_printf("pwrite\n");
        log_printf("mp4: mirror write failed (%s); recording goes on without the mirror\n", strerror(errno));
        m->mirror_file = nullptr;
    }
    return 0;
}

size_t mp4_io_read(mp4_muxer *m, void *dst, size_t n)
{
    if (n == 0)
        return 0;
    size_t got = 0;
    if (m->buf) {
        if (m->pos >= m->buf_pos && m->pos - m->buf_pos < m->buf_size) {
            size_t off = (size_t)(m->pos - m->buf_pos);
            got = std::min(n, m->buf_size - off);
            if (dst)
                memcpy(dst, m->buf + off, got);
        }
    } else if (m->file) {
        flush_gathered(m);
        if (dst) {
            got = fread(dst, 1, n, m->file);
        } else {
            uint8_t sink[4096];
            while (got < n) {
                size_t r = fread(sink, 1, std::min(sizeof sink, n - got), m->file);
                got += r;
                if (r == 0)
                    break;
            }
        }
    } else if (m->fd >= 0 && dst) {
        ssize_t r = read(m->fd, dst, n);
        got = r > 0 ? (size_t)r : 0;
    }
    m->pos += got;
    if (got < n)
        m->flags |= MP4_FLAG_NEED_DATA;
    return got;
}

int mp4_io_seek(mp4_muxer *m, uint64_t pos)
{
    if (pos > (uint64_t)INT64_MAX) {
        mp4_set_error(m, MP4_ERR_SEEK);
        return -1;
    }
    if ((m->flags & MP4_FLAG_MEASURE) || m->capture) {
        m->pos = pos;
        return 0;
    }
    if (m->buf) {
        bool reader = m->flags & MP4_FLAG_READER;
        bool in_buf = pos >= m->buf_pos && pos <= m->buf_pos + m->buf_size;
        bool in_over = m->overflow_used && pos >= m->overflow_pos && pos <= m->overflow_pos + m->overflow_used;
        if (reader && !in_buf) {
            log_printf("%s: dangerous seek outside of buffer\n", "mp4_io_seek");
            log_printf("%s: seek pos %llu buffer: %llu..%llu\n", "mp4_io_seek", (unsigned long long)pos,
                       (unsigned long long)m->buf_pos, (unsigned long long)(m->buf_pos + m->buf_size));
            mp4_set_error(m, MP4_ERR_SEEK);
            return -1;
        }
        if (!reader && pos > m->high_water) {
            // The gap up to the new position is filled with zeros.
            m->pos = m->high_water;
            mp4_io_write(m, nullptr, (size_t)(pos - m->high_water));
            return 0;
        }
        if (!reader && !in_buf && !in_over) {
            log_printf("%s: dangerous seek %llu outside of any buffer!\n", "mp4_io_seek",
                       (unsigned long long)pos);
            mp4_set_error(m, MP4_ERR_SEEK);
            return -1;
        }
        m->pos = pos;
        return 0;
    }
    if (m->file) {
        flush_gathered(m);
        if (fseeko(m->file, (off_t)pos, SEEK_SET) != 0) {
            log_printf("fseeko\n");
            log_printf("off=%llu\n", (unsigned long long)pos);
            mp4_set_error(m, MP4_ERR_SEEK);
            return -1;
        }
        if (m->mirror_file && fseeko(m->mirror_file, (off_t)pos, SEEK_SET) != 0) {
            log_printf("fseeko 2\n");
            log_printf("off=%llu\n", (unsigned long long)pos);
            m->mirror_file = nullptr;
        }
    } else if (m->fd >= 0) {
        if (lseek(m->fd, (off_t)pos, SEEK_SET) < 0) {
            mp4_set_error(m, MP4_ERR_SEEK);
            return -1;
        }
    }
    m->pos = pos;
    return 0;
}
