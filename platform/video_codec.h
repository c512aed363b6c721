// The video and image encoders of the codec framework, on the host: the
// instance "h264enc" (VIDENC1) over libx264 and "jpegenc" (IMGENC1) over
// FFmpeg's MJPEG encoder, both through libavcodec.
//
// The call shapes are the framework's: create with static parameters,
// control with an XDM command and dynamic parameters, process one picture
// into one caller-owned output buffer.  The encoder threads (media/video*)
// and the file playback call them, always under codec_lock().
//
// What the H.264 output looks like, whatever libx264 would do by itself:
// Annex-B with 4-byte start codes before every NAL unit, SPS and PPS before
// every IDR picture, no access unit delimiters, no SEI, no B-frames, and
// exactly one access unit out for every picture in (no look-ahead).  An
// output that does not fit the caller's buffer is an error: the encoder
// never writes past bufSize.
#pragma once

#include <cstdint>

#include "platform/codec_engine.h"
#include "platform/dmai.h"

// XDM control commands (platform/audio_codec.h names the same numbers).
#ifndef XDM_SETPARAMS
#define XDM_GETSTATUS 0
#define XDM_SETPARAMS 1
#define XDM_RESET 2
#define XDM_SETDEFAULT 3
#define XDM_FLUSH 4
#define XDM_GETBUFINFO 5
#endif

// Chroma formats of the input pictures.
#define XDM_YUV_422ILE 4  /* UYVY */
#define XDM_YUV_420SP 9   /* NV12: Y plane, then interleaved UV */

// Encoded frame types; I and IDR are keyframes for the stream queues.
#define IVIDEO_I_FRAME 0
#define IVIDEO_P_FRAME 1
#define IVIDEO_B_FRAME 2
#define IVIDEO_IDR_FRAME 3

// Return values of create/control/process.
#define VIDENC1_EOK 0
#define VIDENC1_EFAIL (-1)
#define VIDENC1_EUNSUPPORTED (-3)
#define IMGENC1_EOK 0
#define IMGENC1_EFAIL (-1)
#define IMGENC1_EUNSUPPORTED (-3)

// Bits of the extended error word.
#define XDM_UNSUPPORTEDPARAM_BIT 14
#define XDM_UNSUPPORTEDINPUT_BIT 13
#define XDM_INSUFFICIENTDATA_BIT 10
#define XDM_FATALERROR_BIT 15
#define XDM_ERR(bit) (1u << (bit))

// One set of buffers handed to a process call: up to three planes.
#define XDM_MAX_BUFS 3
struct XDM_BufDesc {
    int32_t numBufs;
    uint8_t *bufs[XDM_MAX_BUFS];
    int32_t bufSizes[XDM_MAX_BUFS];
};

// ---- H.264 video encoder ---------------------------------------------------

// Static parameters: fixed for the life of an instance.
struct VIDENC1_Params {
    int32_t encodingPreset;        // 3 user defined
    int32_t rateControlPreset;     // 4 none (constant QP: qpIntra/qpInter), 5 user defined
    int32_t maxHeight;             // largest picture the instance accepts
    int32_t maxWidth;
    int32_t maxFrameRate;          // milli-frames per second
    int32_t maxBitRate;            // bit/s; 0 with rate-control preset 4
    int32_t dataEndianness;        // 1 bytes
    int32_t maxInterFrameInterval; // 1: no B-frames
    int32_t inputChromaFormat;     // XDM_YUV_420SP
    int32_t inputContentType;      // 0 progressive, 1 interlaced
    int32_t reconChromaFormat;
    // H.264 extension
    int32_t profileIdc;            // 66, 77 or 100
    int32_t levelIdc;              // 9 (1b), 10 .. 51
    int32_t entropyMode;           // 0 CAVLC, 1 CABAC
    int32_t seqScalingFlag;        // scaling matrices (profile 100 only)
    int32_t encQuality;
    int32_t sliceMode;             // 0: whole-frame output
};

// Dynamic parameters: may change between pictures with XDM_SETPARAMS.
struct VIDENC1_DynamicParams {
    int32_t inputHeight;
    int32_t inputWidth;
    int32_t refFrameRate;          // milli-frames per second
    int32_t targetFrameRate;
    int32_t targetBitRate;         // bit/s
    int32_t intraFrameInterval;    // GOP length in pictures
    int32_t generateHeader;
    int32_t captureWidth;          // line length of the input luma plane
    int32_t forceFrame;            // -1 none, IVIDEO_IDR_FRAME forces an IDR
    int32_t interFrameInterval;
    int32_t mbDataFlag;
    // H.264 extension
    int32_t qpIntra;
    int32_t qpInter;
    int32_t initQ;                 // -1: the encoder chooses
    int32_t rcQMax, rcQMin;        // QP limits of P pictures
    int32_t rcQMaxI, rcQMinI;      // QP limits of I pictures
    int32_t rcAlgo;                // 1 constant: rate buffer of the target; others: sized by maxBitrateCVBR
    int32_t maxDelay;              // rate-control buffer in milliseconds
    int32_t maxBitrateCVBR;        // peak of the variable modes (bursts; the average stays at the target)
    int32_t idrFrameInterval;
    int32_t resetHDVICPeveryFrame;
    int32_t vuiEnable;
    int32_t timeScale;             // VUI timing: frame rate = timeScale / (2 x units)
    int32_t numUnitsInTicks;
    int32_t aspectRatioPresent;
    int32_t aspectRatioX, aspectRatioY; // sample aspect ratio
};

struct VIDENC1_InArgs {
    int32_t inputID;
    int32_t topFieldFirstFlag;
};

struct VIDENC1_OutArgs {
    int32_t extendedError;
    int32_t bytesGenerated;
    int32_t encodedFrameType;      // IVIDEO_*_FRAME
    int32_t inputFrameSkip;
    int32_t outputID;
};

struct VIDENC1_Status {
    int32_t extendedError;
    int32_t minNumInBufs;
    int32_t minInBufSize[XDM_MAX_BUFS];
    int32_t minNumOutBufs;
    int32_t minOutBufSize[XDM_MAX_BUFS];
};

typedef struct VIDENC1_Object *VIDENC1_Handle;

extern const VIDENC1_Params VIDENC1_PARAMS_DEFAULT;
extern const VIDENC1_DynamicParams VIDENC1_DYNAMICPARAMS_DEFAULT;

// NULL when the engine does not hold the algorithm or a parameter is out of range.
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char *name, const VIDENC1_Params *params);
void VIDENC1_delete(VIDENC1_Handle h);
int32_t VIDENC1_control(VIDENC1_Handle h, int cmd, const VIDENC1_DynamicParams *dyn, VIDENC1_Status *status);
// inBufs: the Y plane then the UV plane of an NV12 picture (captureWidth bytes a line).
int32_t VIDENC1_process(VIDENC1_Handle h, const XDM_BufDesc *inBufs, XDM_BufDesc *outBufs,
                        const VIDENC1_InArgs *inArgs, VIDENC1_OutArgs *outArgs);
// Host extension for tests: times the encoder was (re)opened since create.
int VIDENC1_openCount(VIDENC1_Handle h);

// ---- JPEG image encoder ----------------------------------------------------

struct IMGENC1_Params {
    int32_t maxHeight;
    int32_t maxWidth;
    int32_t maxScans;
    int32_t dataEndianness;
    int32_t forceChromaFormat;
};

struct IMGENC1_DynamicParams {
    int32_t numAU;
    int32_t inputChromaFormat;     // XDM_YUV_420SP or XDM_YUV_422ILE
    int32_t inputHeight;
    int32_t inputWidth;
    int32_t captureWidth;          // line length in bytes; 0: the natural one
    int32_t generateHeader;
    int32_t qValue;                // JPEG quality 1 .. 100
    int32_t rotation;              // 0, 90, 180 or 270 degrees clockwise
};

struct IMGENC1_InArgs { int32_t size; };
struct IMGENC1_OutArgs {
    int32_t extendedError;
    int32_t bytesGenerated;
    int32_t currentAU;
};
typedef VIDENC1_Status IMGENC1_Status;

typedef struct IMGENC1_Object *IMGENC1_Handle;

extern const IMGENC1_Params IMGENC1_PARAMS_DEFAULT;
extern const IMGENC1_DynamicParams IMGENC1_DYNAMICPARAMS_DEFAULT;

IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char *name, const IMGENC1_Params *params);
void IMGENC1_delete(IMGENC1_Handle h);
int32_t IMGENC1_control(IMGENC1_Handle h, int cmd, const IMGENC1_DynamicParams *dyn, IMGENC1_Status *status);
// inBufs: NV12 (Y, UV) or one UYVY plane.
int32_t IMGENC1_process(IMGENC1_Handle h, const XDM_BufDesc *inBufs, XDM_BufDesc *outBufs,
                        const IMGENC1_InArgs *inArgs, IMGENC1_OutArgs *outArgs);

// ---- helpers shared with the tests ------------------------------------------

// Rewrites an Annex-B access unit in place into dst: every NAL unit with a
// 4-byte start code, SEI (6) and AUD (9) units dropped, and the given SPS
// and PPS units put before an IDR slice that has none.  Returns the bytes
// written, or -1 when dst is too small or src holds no NAL unit.
int h264_annexb_normalise(const uint8_t *src, int src_len, uint8_t *dst, int dst_cap,
                          const uint8_t *sps, int sps_len, const uint8_t *pps, int pps_len,
                          int *has_idr);

// ---- decoders for the file playback -------------------------------------------
//
// "jpegdec" (Idec1) and "h264dec" / "mpeg4dec" (Vdec2) over libavcodec.
// Input is one JPEG, or one access unit (H.264 in Annex-B, MPEG-4 visual
// video) per call, given by the input buffer's bytes used; every length is
// checked and a damaged input is an error, never a read past the data.
// Pictures are written into graphics buffers in the buffer's colour space
// (NV12 or UYVY) with its dimensions set to the picture's size; a picture
// larger than the instance's maximum or than the buffer is refused.

struct IDEC1_Params {
    int32_t maxHeight;
    int32_t maxWidth;
};
struct VIDDEC2_Params {
    int32_t maxHeight;
    int32_t maxWidth;
};
extern const IDEC1_Params IDEC1_PARAMS_DEFAULT;
extern const VIDDEC2_Params VIDDEC2_PARAMS_DEFAULT;

typedef struct Idec1_Object *Idec1_Handle;
Idec1_Handle Idec1_create(Engine_Handle engine, const char *name, const IDEC1_Params *params);
// Decodes the JPEG in hInBuf into hOutBuf.  0, or -1.
int Idec1_process(Idec1_Handle h, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);
void Idec1_delete(Idec1_Handle h);

typedef struct Vdec2_Object *Vdec2_Handle;
Vdec2_Handle Vdec2_create(Engine_Handle engine, const char *name, const VIDDEC2_Params *params);
void Vdec2_delete(Vdec2_Handle h);
// The table the pictures are written into (the caller owns it).
void Vdec2_setBufTab(Vdec2_Handle h, BufTab_Handle tab);
BufTab_Handle Vdec2_getBufTab(Vdec2_Handle h);
int Vdec2_getMinOutBufs(Vdec2_Handle h);
int32_t Vdec2_getOutBufSize(Vdec2_Handle h); // an NV12 picture of the maximum size
// Decodes the access unit in hInBuf; the next picture goes into hDstBuf (a
// free buffer of the table), further ones into free buffers of the table.
// Sets hInBuf's bytes used to the bytes consumed.  0, or -1 for damaged data.
int Vdec2_process(Vdec2_Handle h, Buffer_Handle hInBuf, Buffer_Handle hDstBuf);
// Decodes what the decoder still holds (end of a file).
int Vdec2_flush(Vdec2_Handle h);
// The next picture in display order, NULL when none waits.
Buffer_Handle Vdec2_getDisplayBuf(Vdec2_Handle h);
// A buffer the decoder no longer needs, NULL when none.  The host's decoder
// keeps no references in the caller's buffers: a buffer it filled is given
// out by Vdec2_getDisplayBuf and released here in the same call.
Buffer_Handle Vdec2_getFreeBuf(Vdec2_Handle h);
