// Frame copies between contiguous media buffers, as the copy engine does
// them: two-dimensional transfers of rows at a pitch.
//
// Framecopy_accel_execute2 copies a whole picture (both planes of NV12) into
// a destination at its x/y offset; Framecopy_memcpy moves a rectangle of
// bytes with memmove semantics, so an overlapping move inside one buffer is
// safe; Framecopy_repeat_line fills a rectangle with copies of its first line
// (a test pattern drawn once and repeated down the frame).  Every transfer
// holds the codec layer's mutex (CodecLayer_lock), as the board's copy engine
// is shared with the image encoder.  Callers: the capture thread, the display
// thread and the on-screen display.
#pragma once

#include "platform/dmai.h"

// Copies the source picture's rectangle (width x height at its x, y) into the
// destination's rectangle at its x, y.  Both buffers must be graphics
// buffers of the same colour space (UYVY, NV12 or grey).  For NV12 the
// offsets must be even and each chroma plane follows its picture's first
// y + height luma lines.  A source larger than the destination's rectangle,
// or a rectangle leaving either buffer, is refused.  Sets the destination's
// bytes used.  0 or -1.
Int Framecopy_accel_execute2(Framecopy_Handle hFc, Buffer_Handle hSrc, Buffer_Handle hDst);

// dim->width bytes by dim->height lines, both pointers advancing by
// dim->lineLength a line.  When the source lies below the destination the
// lines are moved last first.  0 or -1.
Int Framecopy_memcpy(Framecopy_Handle hFc, const BufferGfx_Dimensions *dim, const void *src, void *dst);

// Copies the first line of the rectangle at base (dim->width bytes) into each
// of its dim->height - 1 following lines (pitch dim->lineLength).  0 or -1.
Int Framecopy_repeat_line(Framecopy_Handle hFc, const BufferGfx_Dimensions *dim, void *base);
