// Feeds arbitrary bytes to the AAC decoder the way the sound playback
// thread does: one call at the current offset, step by what it consumed,
// stop when it consumes nothing.  The first byte chooses ADTS or raw input.
// The decoder must never read past the bytes given, never claim to consume
// more than it was given and never write more PCM than its output holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/audio_codec.h"
#include "platform/codec_engine.h"
#include "platform/dmai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Engine_Handle engine = [] {
        Engine_Error ec = 0;
        return Engine_open("encode", nullptr, &ec);
    }();
    if (!engine || size < 1)
        return 0;
    AUDDEC1_Params p = AUDDEC1_PARAMS_DEFAULT;
    p.inputFormat = data[0] & 1;
    p.numChannels = (data[0] & 2) ? 1 : 2;
    Adec1_Handle dec = Adec1_create(engine, "aacdec", &p);
    if (!dec)
        return 0;
    std::vector<uint8_t> bytes(data + 1, data + size); // exact size: ASan sees overreads
    Buffer_Attrs ra = Buffer_Attrs_DEFAULT;
    ra.reference = 1;
    Buffer_Handle in = Buffer_create((Int32)bytes.size() + 1, &ra);
    Buffer_Attrs oa = Buffer_Attrs_DEFAULT;
    Buffer_Handle out = Buffer_create(4096, &oa);
    size_t off = 0;
    for (int calls = 0; off < bytes.size() && calls < 64; calls++) {
        Buffer_setUserPtr(in, reinterpret_cast<Int8 *>(bytes.data() + off));
        Buffer_setNumBytesUsed(in, (Int32)(bytes.size() - off));
        Adec1_process(dec, in, out);
        Int32 used = Buffer_getNumBytesUsed(in);
        if (used < 0 || (size_t)used > bytes.size() - off)
            abort();
        if (Buffer_getNumBytesUsed(out) > 4096)
            abort();
        if (used == 0)
            break;
        off += (size_t)used;
    }
    Buffer_delete(in);
    Buffer_delete(out);
    Adec1_delete(dec);
    return 0;
}
