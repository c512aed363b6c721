// Fuzz target: the playback decoders over bytes read from recorded files.
// The first byte picks the decoder (H.264, MPEG-4, JPEG); the rest is one
// access unit or one JPEG.  Pictures go into one NV12 buffer of the largest
// size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/codec_engine.h"
#include "platform/dmai.h"
#include "platform/video_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
    static Vdec2_Handle h264 = Vdec2_create(engine, "h264dec", nullptr);
    static Vdec2_Handle mpeg4 = Vdec2_create(engine, "mpeg4dec", nullptr);
    static Idec1_Handle jpeg = Idec1_create(engine, "jpegdec", nullptr);
    static Buffer_Handle out = [] {
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = ColorSpace_YUV420PSEMI;
        a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 736};
        return Buffer_create(BufferGfx_calcSize(ColorSpace_YUV420PSEMI, 736, 576),
                             reinterpret_cast<Buffer_Attrs *>(&a));
    }();
    if (size < 2 || size > (1 << 20))
        return 0;
    Buffer_Handle in = Buffer_create((int32_t)(size - 1), &Buffer_Attrs_DEFAULT);
    memcpy(Buffer_getUserPtr(in), data + 1, size - 1);
    Buffer_setNumBytesUsed(in, (int32_t)(size - 1));
    switch (data[0] % 3) {
    case 0:
    case 1: {
        Vdec2_Handle d = data[0] % 3 == 0 ? h264 : mpeg4;
        Vdec2_process(d, in, out);
        while (Vdec2_getDisplayBuf(d)) {
        }
        while (Vdec2_getFreeBuf(d)) {
        }
        break;
    }
    default:
        Idec1_process(jpeg, in, out);
        break;
    }
    Buffer_delete(in);
    return 0;
}
