// The codec framework's runtime and engine on the host.  The engine "encode"
// names the local algorithms; the codecs themselves (platform/video_codec.h,
// platform/audio_codec.h) run over libavcodec.
#pragma once

typedef struct Engine_Object *Engine_Handle;
typedef int Engine_Error;
#define Engine_EOK 0
#define Engine_ENOTFOUND 2

void CERuntime_init(void);
void CERuntime_exit(void);
// NULL and *ec set when the name is not "encode".
Engine_Handle Engine_open(const char *name, void *attrs, Engine_Error *ec);
void Engine_close(Engine_Handle h);
Engine_Error Engine_getLastError(Engine_Handle h);
// True when the engine holds the local algorithm of that name.
int Engine_hasAlgorithm(Engine_Handle h, const char *alg);

// One mutex serialises every video and image encoder and decoder call.
void codec_lock(void);
void codec_unlock(void);

// The codec layer's second mutex: the image encoder holds it together with
// codec_lock(), and every frame copy runs under it, so that copies and image
// encodes never overlap (they share one DMA engine on the board).
void CodecLayer_lock(void);
void CodecLayer_unlock(void);

// Holds the codec layer's mutex for a scope.
struct CodecLayerGuard {
    CodecLayerGuard() { CodecLayer_lock(); }
    ~CodecLayerGuard() { CodecLayer_unlock(); }
    CodecLayerGuard(const CodecLayerGuard &) = delete;
    CodecLayerGuard &operator=(const CodecLayerGuard &) = delete;
};
