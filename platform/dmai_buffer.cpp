// Media buffers of the host media library: memory standing in for the
// board's contiguous memory, zeroed as the board's allocator hands it out
// and resident only where written (platform/zeroed.h): a stream ring, the
// file player's pictures or a stopped encoder's buffers cost nothing until
// they are used, as the board's memory reserved for them costs no other
// user anything.  Each buffer that owns memory gets a fake
// physical address that stays fixed for its life, so code that hands
// physical addresses to "hardware" (frame copies, the codec wrappers) works
// the same as on the board; Memory_* translate both ways.  Reference buffers
// own nothing and point wherever Buffer_setUserPtr puts them.
//
// Owns: the address registry (all live owned buffers, by physical address,
// with an index by virtual address for the way back).
// Called by every media thread; buffer tables build on dmai_buffer_new.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/dmai_internal.h"
#include "platform/zeroed.h"

const Buffer_Attrs Buffer_Attrs_DEFAULT = {};
const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT = {};

namespace {

// The fake physical window.  Addresses are given out first-fit with a guard
// page between buffers, so a stray offset never lands in a neighbour.
constexpr UInt32 kPhysBase = 0x82000000u;
constexpr UInt32 kPhysEnd = 0xF0000000u;
constexpr UInt32 kPage = 4096;

struct Region {
    Int8 *virt;
    UInt32 size;
};

std::mutex registry_lock;
std::map<UInt32, Region> registry; // by physical start
// Physical start by virtual start: every frame a reader takes points a
// buffer at it and asks this way, so it is a lookup, not a walk.
std::map<uintptr_t, UInt32> by_virt;

UInt32 round_page(UInt32 n) { return (n + kPage - 1) & ~(kPage - 1); }

// Zeroed memory of n bytes (platform/zeroed.h); empty on failure.
std::unique_ptr<Int8[], DmaiMemoryFree> zeroed(size_t n)
{
    return std::unique_ptr<Int8[], DmaiMemoryFree>(static_cast<Int8 *>(zeroed_alloc(n)), DmaiMemoryFree{n});
}

UInt32 phys_alloc(Int8 *virt, UInt32 size)
{
    UInt32 need = round_page(size ? size : 1) + kPage;
    std::lock_guard<std::mutex> g(registry_lock);
    UInt32 at = kPhysBase;
    for (const auto &[start, r] : registry) {
        if (start >= at && start - at >= need)
            break;
        UInt32 next = start + round_page(r.size ? r.size : 1) + kPage;
        if (next > at)
            at = next;
    }
    if (at >= kPhysEnd || kPhysEnd - at < need)
        return 0;
    registry[at] = Region{virt, size};
    by_virt[reinterpret_cast<uintptr_t>(virt)] = at;
    return at;
}

void phys_free(UInt32 phys)
{
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry.find(phys);
    if (it == registry.end())
        return;
    auto v = by_virt.find(reinterpret_cast<uintptr_t>(it->second.virt));
    if (v != by_virt.end() && v->second == phys)
        by_virt.erase(v);
    registry.erase(it);
}

} // namespace

void Dmai_init(void) {}

UInt32 Memory_getPhysicalAddress(const void *ptr)
{
    auto p = reinterpret_cast<uintptr_t>(ptr);
    std::lock_guard<std::mutex> g(registry_lock);
    // Live buffers do not overlap: only the last one starting at or below
    // p can hold it.
    auto it = by_virt.upper_bound(p);
    if (it == by_virt.begin())
        return 0;
    --it;
    auto r = registry.find(it->second);
    if (r == registry.end() || p - it->first >= r->second.size)
        return 0;
    return it->second + static_cast<UInt32>(p - it->first);
}

void *Memory_getVirtualAddress(UInt32 phys)
{
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = registry.upper_bound(phys);
    if (it == registry.begin())
        return nullptr;
    --it;
    if (phys - it->first >= it->second.size)
        return nullptr;
    return it->second.virt + (phys - it->first);
}

Int32 BufferGfx_calcLineLength(Int32 width, ColorSpace_Type cs)
{
    if (width < 0)
        return Dmai_EINVAL;
    switch (cs) {
    case ColorSpace_UYVY:
    case ColorSpace_RGB565: return width * 2;
    case ColorSpace_RGB888: return width * 3;
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI:
    case ColorSpace_GRAY: return width;
    default: return Dmai_EINVAL;
    }
}

Int32 BufferGfx_calcSize(ColorSpace_Type cs, Int32 lineLength, Int32 height)
{
    if (lineLength < 0 || height < 0)
        return Dmai_EINVAL;
    int64_t plane = static_cast<int64_t>(lineLength) * height, n;
    switch (cs) {
    case ColorSpace_UYVY:
    case ColorSpace_RGB565:
    case ColorSpace_RGB888:
    case ColorSpace_GRAY: n = plane; break;
    case ColorSpace_YUV420PSEMI: n = plane * 3 / 2; break;
    case ColorSpace_YUV422PSEMI: n = plane * 2; break;
    default: return Dmai_EINVAL;
    }
    return n > INT32_MAX ? Dmai_EINVAL : static_cast<Int32>(n);
}

Int32 dmai_picture_bytes(ColorSpace_Type cs, const BufferGfx_Dimensions &d)
{
    if (d.x < 0 || d.y < 0 || d.width < 0 || d.height < 0)
        return -1;
    Int32 row = BufferGfx_calcLineLength(d.width, cs);
    if (row < 0 || d.lineLength < row)
        return -1;
    // The picture's last byte: offset rows plus the rectangle itself.
    int64_t xbytes = static_cast<int64_t>(BufferGfx_calcLineLength(d.x, cs));
    if (xbytes + row > d.lineLength)
        return -1;
    return BufferGfx_calcSize(cs, d.lineLength, d.y + d.height);
}

void DmaiMemoryFree::operator()(Int8 *p) const { zeroed_free(p, bytes); }

Buffer_Object *dmai_buffer_new(Int32 size, const Buffer_Attrs *attrs)
{
    if (!attrs || size < 0)
        return nullptr;
    auto *b = new (std::nothrow) Buffer_Object;
    if (!b)
        return nullptr;
    b->type = attrs->type;
    b->memType = attrs->memType;
    b->reference = attrs->reference != 0;
    b->creationMask = static_cast<uint16_t>(attrs->useMask);
    b->useMask = b->creationMask;
    b->size = size;
    if (!b->reference) {
        b->owned = zeroed(static_cast<size_t>(size));
        if (!b->owned) {
            delete b;
            return nullptr;
        }
        b->user = b->owned.get();
        b->capacity = size;
        b->phys = phys_alloc(b->user, static_cast<UInt32>(size));
        if (!b->phys) {
            delete b;
            return nullptr;
        }
    }
    if (b->type == Buffer_Type_GRAPHICS) {
        // Graphics attributes begin with the plain ones (BufferGfx_Attrs).
        const auto *g = reinterpret_cast<const BufferGfx_Attrs *>(attrs);
        b->colorSpace = g->colorSpace;
        b->dim = g->dim;
        if (b->dim.lineLength == 0 && b->dim.width > 0)
            b->dim.lineLength = BufferGfx_calcLineLength(b->dim.width, b->colorSpace);
        b->creationDim = b->dim;
    }
    return b;
}

void dmai_buffer_free(Buffer_Object *b)
{
    if (!b)
        return;
    if (b->phys && !b->reference)
        phys_free(b->phys);
    delete b;
}

void dmai_buffer_point(Buffer_Object *b, Int8 *ptr, Int32 size)
{
    b->user = ptr;
    b->size = size;
    b->phys = ptr ? Memory_getPhysicalAddress(ptr) : 0;
    if (b->used.load() > size)
        b->used = size;
}

Buffer_Handle Buffer_create(Int32 size, const Buffer_Attrs *attrs)
{
    return dmai_buffer_new(size, attrs);
}

Int Buffer_delete(Buffer_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    if (h->tab) // a table's buffer dies with its table
        return Dmai_EINVAL;
    dmai_buffer_free(h);
    return Dmai_EOK;
}

Int8 *Buffer_getUserPtr(Buffer_Handle h) { return h ? h->user : nullptr; }

Int Buffer_setUserPtr(Buffer_Handle h, Int8 *ptr)
{
    // Only a reference buffer may be pointed elsewhere: an owning buffer's
    // size describes its own memory, not the new pointer's.
    if (!h || !h->reference)
        return Dmai_EINVAL;
    dmai_buffer_point(h, ptr, h->size);
    return Dmai_EOK;
}

UInt32 Buffer_getPhysicalPtr(Buffer_Handle h) { return h ? h->phys : 0; }
Int32 Buffer_getSize(Buffer_Handle h) { return h ? h->size : 0; }

Int Buffer_setSize(Buffer_Handle h, Int32 size)
{
    if (!h || size < 0 || (!h->reference && size > h->capacity))
        return Dmai_EINVAL;
    h->size = size;
    if (h->used.load() > size)
        h->used = size;
    return Dmai_EOK;
}

Int32 Buffer_getNumBytesUsed(Buffer_Handle h) { return h ? h->used.load() : 0; }

Int Buffer_setNumBytesUsed(Buffer_Handle h, Int32 n)
{
    if (!h || n < 0 || n > h->size)
        return Dmai_EINVAL;
    h->used = n;
    return Dmai_EOK;
}

void Buffer_setUseMask(Buffer_Handle h, UInt32 mask)
{
    if (h)
        h->useMask = mask & 0xFFFFu;
}

UInt32 Buffer_getUseMask(Buffer_Handle h) { return h ? h->useMask.load() : 0; }

void Buffer_freeUseMask(Buffer_Handle h, UInt32 mask)
{
    if (h)
        h->useMask.fetch_and(~mask);
}

void Buffer_resetUseMask(Buffer_Handle h)
{
    if (h)
        h->useMask = h->creationMask;
}

Int Buffer_getId(Buffer_Handle h) { return h ? h->id : Dmai_EINVAL; }
Int Buffer_getType(Buffer_Handle h) { return h ? h->type : Dmai_EINVAL; }
BufTab_Object *Buffer_getBufTab(Buffer_Handle h) { return h ? h->tab : nullptr; }

// ---- graphics buffers -------------------------------------------------------

Int BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions *dim)
{
    if (!h || !dim || h->type != Buffer_Type_GRAPHICS)
        return Dmai_EINVAL;
    *dim = h->dim;
    return Dmai_EOK;
}

Int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions *dim)
{
    if (!h || !dim || h->type != Buffer_Type_GRAPHICS)
        return Dmai_EINVAL;
    Int32 need = dmai_picture_bytes(h->colorSpace, *dim);
    if (need < 0 || need > h->size)
        return Dmai_EINVAL; // the picture would run past the buffer
    h->dim = *dim;
    return Dmai_EOK;
}

Int BufferGfx_resetDimensions(Buffer_Handle h)
{
    if (!h || h->type != Buffer_Type_GRAPHICS)
        return Dmai_EINVAL;
    h->dim = h->creationDim;
    return Dmai_EOK;
}

Int BufferGfx_calcDimensions(Int videoStd, ColorSpace_Type cs, BufferGfx_Dimensions *dim)
{
    Int32 w, h;
    if (!dim || VideoStd_getResolution(videoStd, &w, &h) < 0)
        return Dmai_EINVAL;
    Int32 ll = BufferGfx_calcLineLength(w, cs);
    if (ll < 0)
        return Dmai_EINVAL;
    *dim = BufferGfx_Dimensions{0, 0, w, h, ll};
    return Dmai_EOK;
}

ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h)
{
    return h && h->type == Buffer_Type_GRAPHICS ? h->colorSpace : ColorSpace_NOTSET;
}

Int BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs)
{
    if (!h || h->type != Buffer_Type_GRAPHICS || BufferGfx_calcLineLength(0, cs) < 0)
        return Dmai_EINVAL;
    h->colorSpace = cs;
    return Dmai_EOK;
}
