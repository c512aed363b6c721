// ADTS headers of AAC frames: the parser shared by the AAC decoder and the
// sound playback thread's walk over a record, and the writer the encoder
// frames its output with.  The parser reads only the bytes it was given.
#include <cstring>

#include "platform/audio_codec.h"

namespace {

const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                        16000, 12000, 11025, 8000, 7350, 0, 0, 0};

} // namespace

int aac_sample_rate(int sf_index)
{
    return sf_index >= 0 && sf_index < 16 ? kRates[sf_index] : 0;
}

int aac_sf_index(int sample_rate)
{
    for (int i = 0; i < 13; i++)
        if (kRates[i] == sample_rate)
            return i;
    return -1;
}

int adts_parse_header(std::span<const uint8_t> d, AdtsHeader *h)
{
    if (d.size() < ADTS_HEADER_SIZE)
        return -1;
    if (d[0] != 0xFF || (d[1] & 0xF0) != 0xF0)
        return -1;                       // syncword
    if (d[1] & 0x06)
        return -1;                       // layer is always 0
    AdtsHeader r;
    bool protection_absent = d[1] & 1;
    r.header_length = protection_absent ? 7 : 9;
    r.profile = d[2] >> 6;
    r.sf_index = (d[2] >> 2) & 0x0F;
    r.sample_rate = aac_sample_rate(r.sf_index);
    r.channels = ((d[2] & 1) << 2) | (d[3] >> 6);
    r.frame_length = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
    r.raw_blocks = d[6] & 3;
    if (r.frame_length < r.header_length)
        return -1;
    if (d.size() < (size_t)r.header_length)
        return -1;
    if (h)
        *h = r;
    return 0;
}

void adts_write_header(uint8_t out[ADTS_HEADER_SIZE], int sf_index, int channels,
                       int payload_length)
{
    const int len = payload_length + ADTS_HEADER_SIZE;
    const int profile = 1;               // AAC-LC: object type 2, minus one
    out[0] = 0xFF;                       // syncword
    out[1] = 0xF1;                       // syncword, MPEG-4, layer 0, no CRC
    out[2] = (uint8_t)((profile << 6) | ((sf_index & 0x0F) << 2) | ((channels >> 2) & 1));
    out[3] = (uint8_t)(((channels & 3) << 6) | ((len >> 11) & 3));
    out[4] = (uint8_t)((len >> 3) & 0xFF);
    out[5] = (uint8_t)(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable
    out[6] = 0xFC;                       // fullness, one raw data block
}
