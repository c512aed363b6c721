// The resizer of the host: scales a captured UYVY picture into one output
// picture (UYVY, NV12 or grey) with libswscale, writing straight into the
// caller's buffer.
//
// One handle is one resizer output (the capture thread has two, A and B).
// Bilinear filtering when interpolation is on, nearest pixel otherwise; flip
// bit 0 mirrors left to right, bit 1 top to bottom.  Every size is checked
// against the buffers it is given, so a wrong geometry is an error, never a
// write past a buffer.  Callers: the capture thread (media/capture*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dmai.h"

struct ResizerConfig {
    int inWidth, inHeight, inLineLength;   // the UYVY input
    int outWidth, outHeight, outLineLength;
    ColorSpace_Type outColorSpace;         // UYVY, NV12 (YUV420PSEMI) or GRAY
    int interpolate;                       // 1 bilinear, 0 nearest pixel
    int flip;                              // bit 0 mirror, bit 1 upside down
};

typedef struct Resizer_Object *Resizer_Handle;

Resizer_Handle Resizer_create(void);
void Resizer_delete(Resizer_Handle h);
// 0, or -1 for a geometry it cannot do (nothing changes then).
int Resizer_config(Resizer_Handle h, const ResizerConfig *cfg);
// Scales src (src_size bytes) into dst (dst_size bytes).  For NV12 the chroma
// plane follows outHeight lines of luma.  0, or -1 when either buffer is too
// small for the configured geometry or the resizer is not configured.
int Resizer_execute(Resizer_Handle h, const uint8_t *src, size_t src_size, uint8_t *dst, size_t dst_size);
// Bytes a configured output needs.
size_t Resizer_outputSize(const ResizerConfig *cfg);
