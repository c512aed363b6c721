// The small services of the host media library: CPU load from /proc/stat,
// video standard sizes, the display side's frame copier (row copies in
// place of the board's DMA) and the default sound attributes.
//
// The frame copier is strict as the hardware is: both pictures must be
// graphics buffers of one colour space and hold the configured rectangle at
// their own offsets, or the copy is refused and nothing is written.
//
// Called by main (CPU load), the display, capture and on-screen display
// threads (frame copy, standards) and the sound threads (attributes).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/dmai_internal.h"

const Cpu_Attrs Cpu_Attrs_DEFAULT = {};
const Framecopy_Attrs Framecopy_Attrs_DEFAULT = {};
const Sound_Attrs Sound_Attrs_STEREO_DEFAULT = {};

// ---- CPU load ---------------------------------------------------------------

struct Cpu_Object {
    uint64_t busy = 0, total = 0;
};

int dmai_cpu_parse_stat(const char *text, size_t length, uint64_t *busy, uint64_t *total)
{
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
    if (!text || length < 4 || memcmp(text, "cpu ", 4) != 0)
        return -1;
    uint64_t field[10] = {};
    size_t i = 4;
    int n = 0;
    while (n < 10 && i < length && text[i] != '\n') {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        if (text[i] < '0' || text[i] > '9')
            return -1;
        uint64_t v = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            i++;
        }
        field[n++] = v;
    }
    if (n < 4)
        return -1;
    // guest time is already counted in user and nice.
    uint64_t sum = 0;
    for (int k = 0; k < n && k < 8; k++)
        sum += field[k];
    uint64_t idle = field[3] + field[4];
    *total = sum;
    *busy = sum - idle;
    return 0;
}

namespace {

int cpu_sample(uint64_t *busy, uint64_t *total)
{
    // The host's own counters: this is load of the machine, not a board file.
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[512];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0)
        return -1;
    return dmai_cpu_parse_stat(text, static_cast<size_t>(n), busy, total);
}

} // namespace

Cpu_Handle Cpu_create(const Cpu_Attrs *attrs)
{
    auto *c = new (std::nothrow) Cpu_Object;
    if (c && cpu_sample(&c->busy, &c->total) < 0) {
        delete c;
        return nullptr;
    }
    return c;
}

Int Cpu_getLoad(Cpu_Handle h, Int *cpuLoad)
{
    uint64_t busy, total;
    if (!h || !cpuLoad || cpu_sample(&busy, &total) < 0)
        return Dmai_EINVAL;
    uint64_t db = busy - h->busy, dt = total - h->total;
    // Counters only grow; a shorter total means nothing passed yet.
    *cpuLoad = (dt == 0 || db > dt) ? 0 : static_cast<Int>(db * 100 / dt);
    h->busy = busy;
    h->total = total;
    return Dmai_EOK;
}

Int Cpu_delete(Cpu_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    delete h;
    return Dmai_EOK;
}

// ---- video standards --------------------------------------------------------

Int VideoStd_getResolution(Int videoStd, Int32 *width, Int32 *height)
{
    static const Int32 sizes[VideoStd_COUNT][2] = {
        {0, 0},       // AUTO: only a capture device can tell
        {352, 288},   // CIF
        {352, 240},   // SIF_NTSC
        {352, 288},   // SIF_PAL
        {720, 480},   // D1_NTSC
        {720, 576},   // D1_PAL
        {720, 480},   // 480P
        {720, 576},   // 576P
        {1280, 720},  // 720P_60
        {1280, 720},  // 720P_50
    };
    if (!width || !height || videoStd <= VideoStd_AUTO || videoStd >= VideoStd_COUNT)
        return Dmai_EINVAL;
    *width = sizes[videoStd][0];
    *height = sizes[videoStd][1];
    return Dmai_EOK;
}

// ---- frame copy -------------------------------------------------------------

struct Framecopy_Object {
    bool configured = false;
    ColorSpace_Type cs = ColorSpace_NOTSET;
    Int32 width = 0, height = 0;
};

namespace {

struct Plane {
    Int32 offset;   // start of the plane in the buffer
    Int32 rowBytes; // bytes of one rectangle row
    Int32 xBytes;   // bytes before the rectangle in a row
    Int32 firstRow, rows;
};

// The planes of a rectangle in a buffer: luma (or the packed picture) and,
// for the semi-planar formats, the interleaved chroma after it.
int picture_planes(Buffer_Object *b, ColorSpace_Type cs, Int32 w, Int32 h, Plane p[2])
{
    const BufferGfx_Dimensions &d = b->dim;
    Int32 rowBytes = BufferGfx_calcLineLength(w, cs);
    Int32 xBytes = BufferGfx_calcLineLength(d.x, cs);
    if (rowBytes < 0 || xBytes < 0 || d.y < 0 || xBytes + rowBytes > d.lineLength)
        return -1;
    p[0] = Plane{0, rowBytes, xBytes, d.y, h};
    switch (cs) {
    case ColorSpace_YUV420PSEMI:
        p[1] = Plane{static_cast<Int32>(static_cast<int64_t>(b->size) * 2 / 3), rowBytes,
                     xBytes & ~1, d.y / 2, (h + 1) / 2};
        return 2;
    case ColorSpace_YUV422PSEMI:
        p[1] = Plane{b->size / 2, rowBytes, xBytes & ~1, d.y, h};
        return 2;
    default:
        return 1;
    }
}

bool plane_fits(Buffer_Object *b, const Plane &p)
{
    int64_t end = p.offset + static_cast<int64_t>(p.firstRow + p.rows) * b->dim.lineLength;
    return p.rows == 0 || (end <= b->size && b->user);
}

bool picture_ok(Buffer_Object *b, const Framecopy_Object *f)
{
    return b && b->type == Buffer_Type_GRAPHICS && b->colorSpace == f->cs;
}

} // namespace

Framecopy_Handle Framecopy_create(const Framecopy_Attrs *attrs)
{
    return new (std::nothrow) Framecopy_Object;
}

Int Framecopy_config(Framecopy_Handle h, Buffer_Handle src, Buffer_Handle dst)
{
    if (!h || !src || !dst || src->type != Buffer_Type_GRAPHICS ||
        dst->type != Buffer_Type_GRAPHICS)
        return Dmai_EINVAL;
    if (src->colorSpace != dst->colorSpace || BufferGfx_calcLineLength(0, src->colorSpace) < 0)
        return Dmai_EINVAL; // the copier cannot convert colour spaces
    h->configured = false;
    h->cs = src->colorSpace;
    h->width = src->dim.width;
    h->height = src->dim.height;
    if (h->width <= 0 || h->height <= 0)
        return Dmai_EINVAL;
    h->configured = true;
    return Dmai_EOK;
}

Int Framecopy_execute(Framecopy_Handle h, Buffer_Handle src, Buffer_Handle dst)
{
    if (!h || !h->configured || !picture_ok(src, h) || !picture_ok(dst, h))
        return Dmai_EINVAL;
    Plane sp[2], dp[2];
    int n = picture_planes(src, h->cs, h->width, h->height, sp);
    if (n < 0 || picture_planes(dst, h->cs, h->width, h->height, dp) != n)
        return Dmai_EINVAL;
    for (int i = 0; i < n; i++)
        if (!plane_fits(src, sp[i]) || !plane_fits(dst, dp[i]))
            return Dmai_EINVAL; // a row would run past a buffer
    for (int i = 0; i < n; i++) {
        for (Int32 r = 0; r < sp[i].rows; r++) {
            const Int8 *from = src->user + sp[i].offset +
                               static_cast<int64_t>(sp[i].firstRow + r) * src->dim.lineLength +
                               sp[i].xBytes;
            Int8 *to = dst->user + dp[i].offset +
                       static_cast<int64_t>(dp[i].firstRow + r) * dst->dim.lineLength +
                       dp[i].xBytes;
            memmove(to, from, static_cast<size_t>(sp[i].rowBytes));
        }
    }
    Int32 used = BufferGfx_calcSize(h->cs, dst->dim.lineLength, dst->dim.y + h->height);
    dst->used = (used < 0 || used > dst->size) ? dst->size : used;
    return Dmai_EOK;
}

Int Framecopy_delete(Framecopy_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    delete h;
    return Dmai_EOK;
}
