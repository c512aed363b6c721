// Fuzz target: a JPEG snapshot from a drive as the file playback shows it:
// the completeness check, then the image decoder into one of the playback's
// picture buffers (UYVY, sized for a 720 x 576 picture and no more); a
// picture the buffer cannot hold is refused, never written past it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/output.h"
#include "platform/codec_engine.h"
#include "platform/dmai.h"
#include "platform/video_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
    static Idec1_Handle jpeg = Idec1_create(engine, "jpegdec", nullptr);
    static Buffer_Handle out = [] {
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = ColorSpace_UYVY;
        a.dim = BufferGfx_Dimensions{0, 0, 720, 576, 1440};
        return Buffer_create(720 * 576 * 2, reinterpret_cast<Buffer_Attrs *>(&a));
    }();
    if (size == 0 || size > 774144)
        return 0;
    output_is_whole_jpeg(std::span<const uint8_t>(data, size));
    Buffer_Handle in = Buffer_create((int32_t)size, &Buffer_Attrs_DEFAULT);
    memcpy(Buffer_getUserPtr(in), data, size);
    Buffer_setNumBytesUsed(in, (int32_t)size);
    BufferGfx_Dimensions d{0, 0, 720, 576, 1440};
    BufferGfx_setDimensions(out, &d);
    Idec1_process(jpeg, in, out);
    Buffer_delete(in);
    return 0;
}
