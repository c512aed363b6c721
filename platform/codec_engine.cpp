// The codec framework's runtime and its one engine, "encode", on the host.
//
// On the board the engine is a server image holding the local algorithms;
// here an engine handle is a small record that names them, so that the
// threads open it, ask it for an algorithm and close it exactly as they
// would on the board.  The codecs themselves live in platform/video_codec.cpp
// and platform/audio_codec.cpp.  Also owns the one codec mutex that
// serialises every video and image encoder and decoder call (and the frame
// copies, which share the codec layer's lock on the board).
#include "platform/codec_engine.h"

#include <cstring>
#include <mutex>


struct Engine_Object {
    Engine_Error lastError;
};

namespace {

const char *const kEncodeAlgorithms[] = {
    "h264enc", "mpeg4enc", "jpegenc", "h264dec", "mpeg4dec", "jpegdec",
    "aacenc",  "aacdec",   "g711enc", "g711dec", "dei",      "iprun",
};

std::mutex g_codec_mutex;
std::mutex g_layer_mutex;
std::mutex g_runtime_mutex;
int g_runtime_users;

} // namespace

void CERuntime_init(void)
{
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    g_runtime_users++;
}

void CERuntime_exit(void)
{
    std::lock_guard<std::mutex> lock(g_runtime_mutex);
    if (g_runtime_users > 0)
        g_runtime_users--;
}

Engine_Handle Engine_open(const char *name, void *attrs, Engine_Error *ec)
{
    if (name == nullptr || strcmp(name, "encode") != 0) {
        if (ec)
            *ec = Engine_ENOTFOUND;
        return nullptr;
    }
    Engine_Object *e = new Engine_Object{Engine_EOK};
    if (ec)
        *ec = Engine_EOK;
    return e;
}

void Engine_close(Engine_Handle h)
{
    delete h;
}

Engine_Error Engine_getLastError(Engine_Handle h)
{
    return h ? h->lastError : Engine_ENOTFOUND;
}

int Engine_hasAlgorithm(Engine_Handle h, const char *alg)
{
    if (h == nullptr || alg == nullptr)
        return 0;
    for (const char *name : kEncodeAlgorithms)
        if (strcmp(name, alg) == 0)
            return 1;
    h->lastError = Engine_ENOTFOUND;
    return 0;
}

void codec_lock(void)
{
    g_codec_mutex.lock();
}

void codec_unlock(void)
{
    g_codec_mutex.unlock();
}

void CodecLayer_lock(void)
{
    g_layer_mutex.lock();
}

void CodecLayer_unlock(void)
{
    g_layer_mutex.unlock();
}
