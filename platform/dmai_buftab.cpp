// Buffer tables of the host media library: a set of equal buffers handed
// round by use mask.  A fresh table's buffers are free (mask 0);
// BufTab_getFreeBuf hands out the first free one with its mask set back to
// the creation value, and each holder clears its own bit when done.
//
// A table can grow (BufTab_expand), be cut into smaller buffers carved out
// of its own memory (BufTab_chunk, as decoders need when their output size
// is known only later) and be put back as it was (BufTab_collapse).
//
// Owns: every buffer of the table, and the chunk buffers while chunked.
// Called by the capture, encoder, display, sound and playback threads.
#include <mutex>
#include <new>
#include <vector>

#include "platform/dmai_internal.h"

struct BufTab_Object {
    std::mutex lock;
    BufferGfx_Attrs attrs;         // bAttrs always; the rest for pictures
    Int32 bufSize = 0;
    std::vector<Buffer_Object *> bufs;     // what BufTab_getBuf sees
    std::vector<Buffer_Object *> originals; // the owning buffers while chunked
};

namespace {

Buffer_Object *new_member(BufTab_Object *t, Int32 size, Int id)
{
    Buffer_Object *b = dmai_buffer_new(size, &t->attrs.bAttrs);
    if (!b)
        return nullptr;
    b->tab = t;
    b->id = id;
    b->useMask = 0;
    return b;
}

void free_all(std::vector<Buffer_Object *> &v)
{
    for (Buffer_Object *b : v)
        dmai_buffer_free(b);
    v.clear();
}

} // namespace

BufTab_Handle BufTab_create(Int numBufs, Int32 size, const Buffer_Attrs *attrs)
{
    if (numBufs <= 0 || size < 0 || !attrs)
        return nullptr;
    auto *t = new (std::nothrow) BufTab_Object;
    if (!t)
        return nullptr;
    if (attrs->type == Buffer_Type_GRAPHICS)
        t->attrs = *reinterpret_cast<const BufferGfx_Attrs *>(attrs);
    else
        t->attrs.bAttrs = *attrs;
    t->attrs.bAttrs.reference = 0;
    t->bufSize = size;
    for (Int i = 0; i < numBufs; i++) {
        Buffer_Object *b = new_member(t, size, i);
        if (!b) {
            free_all(t->bufs);
            delete t;
            return nullptr;
        }
        t->bufs.push_back(b);
    }
    return t;
}

Int BufTab_delete(BufTab_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    if (!h->originals.empty()) {
        free_all(h->bufs);
        h->bufs.swap(h->originals);
    }
    free_all(h->bufs);
    delete h;
    return Dmai_EOK;
}

Buffer_Handle BufTab_getBuf(BufTab_Handle h, Int index)
{
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->lock);
    if (index < 0 || static_cast<size_t>(index) >= h->bufs.size())
        return nullptr;
    return h->bufs[index];
}

Int BufTab_getNumBufs(BufTab_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    std::lock_guard<std::mutex> g(h->lock);
    return static_cast<Int>(h->bufs.size());
}

Int32 BufTab_getBufSize(BufTab_Handle h, Int index)
{
    Buffer_Handle b = BufTab_getBuf(h, index);
    return b ? b->size : Dmai_EINVAL;
}

Buffer_Handle BufTab_getFreeBuf(BufTab_Handle h)
{
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> g(h->lock);
    for (Buffer_Object *b : h->bufs) {
        UInt32 zero = 0;
        // Claim under the table lock; the exchange keeps a holder that is
        // clearing its bit at this moment from being overwritten.
        if (b->useMask.compare_exchange_strong(zero, b->creationMask ? b->creationMask : 1))
            return b;
    }
    return nullptr;
}

void BufTab_freeBuf(Buffer_Handle h)
{
    if (h)
        h->useMask = 0;
}

void BufTab_freeAll(BufTab_Handle h)
{
    if (!h)
        return;
    std::lock_guard<std::mutex> g(h->lock);
    for (Buffer_Object *b : h->bufs)
        b->useMask = 0;
}

Int BufTab_expand(BufTab_Handle h, Int numBufs)
{
    if (!h || numBufs <= 0)
        return Dmai_EINVAL;
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->originals.empty())
        return Dmai_EINVAL; // collapse first: chunks live in the old buffers
    std::vector<Buffer_Object *> added;
    for (Int i = 0; i < numBufs; i++) {
        Buffer_Object *b = new_member(h, h->bufSize, static_cast<Int>(h->bufs.size() + i));
        if (!b) {
            free_all(added);
            return Dmai_ENOMEM;
        }
        added.push_back(b);
    }
    h->bufs.insert(h->bufs.end(), added.begin(), added.end());
    return Dmai_EOK;
}

Int BufTab_chunk(BufTab_Handle h, Int numBufs, Int32 bufSize)
{
    if (!h || numBufs <= 0 || bufSize <= 0)
        return Dmai_EINVAL;
    std::lock_guard<std::mutex> g(h->lock);
    if (!h->originals.empty())
        return Dmai_EINVAL;
    for (Buffer_Object *b : h->bufs)
        if (b->useMask.load() != 0)
            return Dmai_EINVAL; // someone still holds a buffer we would cut
    // A chunk never straddles two buffers: their memory is not contiguous.
    std::vector<Buffer_Object *> chunks;
    Buffer_Attrs ref = h->attrs.bAttrs;
    ref.reference = 1;
    BufferGfx_Attrs gref = h->attrs;
    gref.bAttrs = ref;
    for (Buffer_Object *src : h->bufs) {
        for (Int32 off = 0; static_cast<Int>(chunks.size()) < numBufs &&
                            src->capacity - off >= bufSize; off += bufSize) {
            Buffer_Object *c = dmai_buffer_new(bufSize, &gref.bAttrs);
            if (!c) {
                free_all(chunks);
                return Dmai_ENOMEM;
            }
            dmai_buffer_point(c, src->user + off, bufSize);
            c->tab = h;
            c->id = static_cast<Int>(chunks.size());
            c->useMask = 0;
            chunks.push_back(c);
        }
    }
    if (static_cast<Int>(chunks.size()) < numBufs) {
        free_all(chunks);
        return Dmai_ENOMEM;
    }
    h->originals.swap(h->bufs);
    h->bufs.swap(chunks);
    return Dmai_EOK;
}

Int BufTab_collapse(BufTab_Handle h)
{
    if (!h)
        return Dmai_EINVAL;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->originals.empty())
        return Dmai_EOK;
    free_all(h->bufs);
    h->bufs.swap(h->originals);
    for (Buffer_Object *b : h->bufs)
        b->useMask = 0;
    return Dmai_EOK;
}
