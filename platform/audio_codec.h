// The audio codecs of the codec framework, on the host: the encoder
// "aacenc" (AUDENC1, wrapped by Aenc1) and the decoder "aacdec" (AUDDEC1,
// wrapped by Adec1), both AAC-LC through libavcodec.
//
// What the encoder gives, whatever libavcodec would do by itself: one ADTS
// frame (7-byte header, no CRC) out for every 1024-frame period in, from
// the first period on.  libavcodec holds one frame back; the encoder is
// primed with silence when it is created so that no process call ever comes
// back empty.  The output never goes past the output buffer's size.
//
// The decoder takes one AAC frame a call, with an ADTS header (read from the
// frame) or raw (configured from the create parameters), and gives 16-bit
// interleaved stereo (mono is doubled).  It reports in the input buffer's
// bytes used how much it consumed.  Every length is checked: hostile input
// is an error, never a read past the data.
//
// Called by the sound capture thread (encoder) and the sound playback thread
// (decoder); an instance belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/codec_engine.h"
#include "platform/dmai.h"

#ifndef XDM_SETPARAMS
#define XDM_GETSTATUS 0
#define XDM_SETPARAMS 1
#define XDM_RESET 2
#define XDM_SETDEFAULT 3
#define XDM_FLUSH 4
#define XDM_GETBUFINFO 5
#endif

#define IAUDIO_1_0 0        /* mono */
#define IAUDIO_2_0 1        /* stereo */
#define IAUDIO_INTERLEAVED 1
#define AUDENC1_EOK 0
#define AUDENC1_EFAIL (-1)
#define AUDENC1_EUNSUPPORTED (-3)

#define AAC_FRAME_SAMPLES 1024
#define ADTS_HEADER_SIZE 7
// Largest AAC-LC frame of two channels (6144 bits a channel) with its header.
#define AAC_MAX_FRAME_BYTES (2 * 768 + ADTS_HEADER_SIZE)

// ---- encoder ---------------------------------------------------------------

struct AUDENC1_Params {
    int32_t size = sizeof(AUDENC1_Params);
    int32_t sampleRate = 48000;
    int32_t bitRate = 128000;
    int32_t channelMode = IAUDIO_2_0;
    int32_t dataEndianness = 1;      // little-endian 16-bit samples
    int32_t encMode = 0;             // constant bit rate
    int32_t inputFormat = IAUDIO_INTERLEAVED;
    int32_t inputBitsPerSample = 16;
    int32_t maxBitRate = 512000;
    int32_t dualMonoMode = 0;
    int32_t crcFlag = 0;
    int32_t ancFlag = 0;
    int32_t lfeFlag = 0;
    // The AAC package's own fields.
    int32_t numChannels = 2;
    int32_t adtsFraming = 1;         // 1 ADTS headers; 0 raw frames
};

struct AUDENC1_DynamicParams {
    int32_t size = sizeof(AUDENC1_DynamicParams);
    int32_t bitRate = 128000;
    int32_t sampleRate = 48000;
    int32_t channelMode = IAUDIO_2_0;
    int32_t lfeFlag = 0;
    int32_t dualMonoMode = 0;
    int32_t inputBitsPerSample = 16;
};

struct AUDENC1_Status {
    int32_t size = sizeof(AUDENC1_Status);
    int32_t extendedError = 0;
    int32_t bitRate = 0;
    int32_t sampleRate = 0;
    int32_t channelMode = 0;
    int32_t minInBufSize = 0;
    int32_t minOutBufSize = 0;
};

extern const AUDENC1_Params AUDENC1_PARAMS_DEFAULT;
extern const AUDENC1_DynamicParams AUDENC1_DYNAMICPARAMS_DEFAULT;

typedef struct AUDENC1_Object *AUDENC1_Handle;
typedef struct Aenc1_Object *Aenc1_Handle;

// NULL when the engine lacks the algorithm or a parameter is unsupported
// (rates 8000-96000 of the AAC table, 1 or 2 channels, 8000-512000 bit/s).
Aenc1_Handle Aenc1_create(Engine_Handle engine, const char *name, const AUDENC1_Params *params,
                          const AUDENC1_DynamicParams *dyn);
// One period in (bytes used = 1024 x channels x 2, interleaved), one frame
// out (bytes used set).  Dmai_EOK, or a negative code with 0 bytes out.
Int Aenc1_process(Aenc1_Handle h, Buffer_Handle in, Buffer_Handle out);
Int Aenc1_delete(Aenc1_Handle h);
Int32 Aenc1_getInBufSize(Aenc1_Handle h);
Int32 Aenc1_getOutBufSize(Aenc1_Handle h);
AUDENC1_Handle Aenc1_getVisaHandle(Aenc1_Handle h);
// XDM_SETPARAMS: a new bit rate takes effect from the next frame (rate and
// channel mode are fixed at create).  XDM_GETSTATUS/XDM_GETBUFINFO fill the
// status.  AUDENC1_EOK, AUDENC1_EFAIL or AUDENC1_EUNSUPPORTED.
int32_t AUDENC1_control(AUDENC1_Handle h, int cmd, const AUDENC1_DynamicParams *dyn,
                        AUDENC1_Status *status);

// ---- decoder ---------------------------------------------------------------

// 13 words, 52 bytes, as the decoder package's record.
struct AUDDEC1_Params {
    int32_t size = sizeof(AUDDEC1_Params);
    int32_t outputPCMWidth = 16;
    int32_t pcmFormat = IAUDIO_INTERLEAVED;
    int32_t dataEndianness = 1;
    int32_t desiredChannelMode = IAUDIO_2_0;
    int32_t sampleRate = 48000;      // for raw frames
    int32_t inputFormat = 0;         // 0 ADTS frames, 1 raw frames
    int32_t numChannels = 2;         // for raw frames
    int32_t reserved[5] = {0, 0, 0, 0, 0};
};
static_assert(sizeof(AUDDEC1_Params) == 52);

extern const AUDDEC1_Params AUDDEC1_PARAMS_DEFAULT;
typedef struct Adec1_Object *Adec1_Handle;

Adec1_Handle Adec1_create(Engine_Handle engine, const char *name, const AUDDEC1_Params *params);
// Decodes the frame at the start of in (bytes used = bytes available).  On
// return in's bytes used is what the frame took and out's bytes used the
// PCM made (1024 stereo frames: 4096 bytes).  Dmai_EOK, or a negative code
// (in's bytes used then 0: nothing could be consumed).
Int Adec1_process(Adec1_Handle h, Buffer_Handle in, Buffer_Handle out);
Int Adec1_delete(Adec1_Handle h);
Int32 Adec1_getInBufSize(Adec1_Handle h);
Int32 Adec1_getOutBufSize(Adec1_Handle h);
// Sample rate of the last decoded frame (0 before the first).
Int32 Adec1_getSampleRate(Adec1_Handle h);

// ---- ADTS headers ----------------------------------------------------------

struct AdtsHeader {
    int profile;            // audio object type - 1 (1 = AAC-LC)
    int sf_index;           // sampling-frequency index
    int sample_rate;        // from the index; 0 for the reserved 13-15
    int channels;           // channel configuration
    int header_length;      // 7, or 9 with a CRC
    int frame_length;       // header included
    int raw_blocks;         // raw data blocks in the frame - 1
};

// The MPEG-4 audio sampling frequencies by index (0 for 13-15).
int aac_sample_rate(int sf_index);
// The index of a rate, or -1.
int aac_sf_index(int sample_rate);
// Parses the header at the start of data.  0 when data holds a complete,
// well-formed header (sync, layer 0, a length at least the header); -1 else.
// The frame itself may run past data: the caller checks frame_length.
int adts_parse_header(std::span<const uint8_t> data, AdtsHeader *header);
// Writes the 7-byte header of an AAC-LC frame of payload_length bytes.
void adts_write_header(uint8_t out[ADTS_HEADER_SIZE], int sf_index, int channels,
                       int payload_length);
