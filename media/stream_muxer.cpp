// The muxer table (one StreamMuxerOps per mux kind) and the mux buffers of
// muxed consumers.
//
// Containers register their table once at start-up; stream_state_attach
// looks the kind up and refuses a muxed mode whose kind has none, so a
// consumer never ends up half attached.
#include <cstdlib>
#include <new>

#include "core/log.h"
#include "media/stream.h"
#include "media/stream_internal.h"
#include "media/stream_muxer.h"

namespace {

std::atomic<const StreamMuxerOps *> muxers[4];

} // namespace

int stream_muxer_register(const StreamMuxerOps *ops)
{
    if (!ops || ops->mux_type < 1 || ops->mux_type > 3 || !ops->create || !ops->video ||
        !ops->destroy) {
        log_printf("%s: refused muxer table %s\n", __func__, ops && ops->name ? ops->name : "?");
        return -1;
    }
    muxers[ops->mux_type] = ops;
    return 0;
}

const StreamMuxerOps *stream_muxer_find(int mux_type)
{
    return mux_type >= 1 && mux_type <= 3 ? muxers[mux_type].load() : nullptr;
}

StreamBuffer *stream_mux_buffer_new(void)
{
    auto *holder = new (std::nothrow) StreamBuffer{};
    if (!holder) {
        log_printf("%s: failed to allocate muxBuf\n", __func__);
        return nullptr;
    }
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    attrs.reference = 1;
    holder->buf = Buffer_create(STREAM_MUX_BUF_SIZE, &attrs);
    auto *memory = static_cast<Int8 *>(malloc(STREAM_MUX_BUF_SIZE));
    if (!holder->buf || !memory || Buffer_setUserPtr(holder->buf, memory) != Dmai_EOK) {
        log_printf("%s: failed to allocate muxer buf for stream\n", "muxer_attach");
        free(memory);
        if (holder->buf)
            Buffer_delete(holder->buf);
        delete holder;
        return nullptr;
    }
    return holder;
}

void stream_mux_buffer_free(StreamBuffer *b)
{
    if (!b)
        return;
    if (b->buf) {
        free(Buffer_getUserPtr(b->buf));
        Buffer_delete(b->buf);
    }
    delete b;
}
