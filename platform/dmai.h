// The media library of the platform, on the host: contiguous buffers (heap
// memory with stable fake physical addresses), buffer tables, fifos on
// pipes, rendezvous, pause objects, CPU load, frame copy, video standards
// and sound attributes.  Call shapes follow the platform library so the
// system's media code reads the same on the board and on the PC.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t Int32;
typedef int Int;
typedef int16_t Int16;
typedef uint32_t UInt32;
typedef int8_t Int8;
typedef unsigned char UInt8;
typedef int Bool;
typedef char *Ptr;

#define Dmai_EOK 0
#define Dmai_EFAIL (-1)
#define Dmai_EINVAL (-5)
#define Dmai_ENOMEM (-2)
#define Dmai_EIO (-3)
#define Dmai_EFLUSH (-7)  /* Fifo_get after Fifo_flush */

void Dmai_init(void);

// ---- Buffer -------------------------------------------------------------
typedef struct Buffer_Object *Buffer_Handle;

enum Buffer_Type { Buffer_Type_BASIC = 0, Buffer_Type_GRAPHICS = 1 };
enum Buffer_MemType { Buffer_Memory_CONTIG = 0, Buffer_Memory_HEAP = 1 };

enum ColorSpace_Type {
    ColorSpace_NOTSET = -1,
    ColorSpace_UYVY = 0,
    ColorSpace_YUV420PSEMI = 1, /* NV12 */
    ColorSpace_YUV422PSEMI = 2,
    ColorSpace_RGB565 = 3,
    ColorSpace_RGB888 = 4,
    ColorSpace_GRAY = 5,
};

struct BufferGfx_Dimensions {
    Int32 x, y, width, height, lineLength;
};

struct Buffer_Attrs {
    Int memType = Buffer_Memory_CONTIG;
    Int type = Buffer_Type_BASIC;
    Int16 useMask = 1;
    Bool reference = 0; /* no memory until Buffer_setUserPtr */
};
struct BufferGfx_Attrs {
    Buffer_Attrs bAttrs = {Buffer_Memory_CONTIG, Buffer_Type_GRAPHICS, 1, 0};
    ColorSpace_Type colorSpace = ColorSpace_UYVY;
    BufferGfx_Dimensions dim = {0, 0, 0, 0, 0};
};
extern const Buffer_Attrs Buffer_Attrs_DEFAULT;
extern const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT;

Buffer_Handle Buffer_create(Int32 size, const Buffer_Attrs *attrs);
Int Buffer_delete(Buffer_Handle h);
Int8 *Buffer_getUserPtr(Buffer_Handle h);
Int Buffer_setUserPtr(Buffer_Handle h, Int8 *ptr);
UInt32 Buffer_getPhysicalPtr(Buffer_Handle h);
Int32 Buffer_getSize(Buffer_Handle h);
Int Buffer_setSize(Buffer_Handle h, Int32 size);
Int32 Buffer_getNumBytesUsed(Buffer_Handle h);
Int Buffer_setNumBytesUsed(Buffer_Handle h, Int32 n);
void Buffer_setUseMask(Buffer_Handle h, UInt32 mask);
UInt32 Buffer_getUseMask(Buffer_Handle h);
void Buffer_freeUseMask(Buffer_Handle h, UInt32 mask);
void Buffer_resetUseMask(Buffer_Handle h);
Int Buffer_getId(Buffer_Handle h);
Int Buffer_getType(Buffer_Handle h);
struct BufTab_Object *Buffer_getBufTab(Buffer_Handle h);
// The contiguous-memory view: a user pointer inside any live buffer's memory
// to its fake physical address (0 when it lies in none), and back (NULL).
UInt32 Memory_getPhysicalAddress(const void *ptr);
void *Memory_getVirtualAddress(UInt32 phys);

// ---- BufferGfx ----------------------------------------------------------
Int BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions *dim);
Int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions *dim);
Int BufferGfx_resetDimensions(Buffer_Handle h);
Int BufferGfx_calcDimensions(Int videoStd, ColorSpace_Type cs, BufferGfx_Dimensions *dim);
Int32 BufferGfx_calcLineLength(Int32 width, ColorSpace_Type cs);
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h);
Int BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs);
// Frame size in bytes for a colour space (UYVY 2 bytes a pixel, NV12 1.5).
Int32 BufferGfx_calcSize(ColorSpace_Type cs, Int32 lineLength, Int32 height);

// ---- BufTab -------------------------------------------------------------
typedef struct BufTab_Object *BufTab_Handle;

BufTab_Handle BufTab_create(Int numBufs, Int32 size, const Buffer_Attrs *attrs);
Int BufTab_delete(BufTab_Handle h);
Buffer_Handle BufTab_getBuf(BufTab_Handle h, Int index);
Int BufTab_getNumBufs(BufTab_Handle h);
Buffer_Handle BufTab_getFreeBuf(BufTab_Handle h);
void BufTab_freeBuf(Buffer_Handle h);
void BufTab_freeAll(BufTab_Handle h);
Int BufTab_expand(BufTab_Handle h, Int numBufs);
Int BufTab_chunk(BufTab_Handle h, Int numBufs, Int32 bufSize);
Int BufTab_collapse(BufTab_Handle h);
Int32 BufTab_getBufSize(BufTab_Handle h, Int index);

// ---- Fifo ---------------------------------------------------------------
// A blocking pointer fifo on a pipe.  Values below 256 are tokens, not
// buffers: they pass through unchanged.
typedef struct Fifo_Object *Fifo_Handle;
struct Fifo_Attrs { Int maxElems = 0; };
extern const Fifo_Attrs Fifo_Attrs_DEFAULT;

Fifo_Handle Fifo_create(const Fifo_Attrs *attrs);
Int Fifo_delete(Fifo_Handle h);
// Blocks until an entry arrives; negative on failure.  Fifo_flush makes the
// blocked get, or the next one, return Dmai_EFLUSH at once; that return
// consumes the flush and the fifo goes on working.
Int Fifo_get(Fifo_Handle h, void *ptrPtr);
Int Fifo_put(Fifo_Handle h, void *ptr);
Int Fifo_getNumEntries(Fifo_Handle h);
Int Fifo_flush(Fifo_Handle h);
// 0 with the pointer (or NULL when empty), 1 when flushed (consuming the
// flush), -ESRCH on a torn read.
Int Fifo_get_nonblocking(Fifo_Handle h, void *ptrPtr);
// poll() for input: >0 readable, 0 on time-out.
Int Fifo_poll_timeout(Fifo_Handle h, Int ms);

// ---- Rendezvous ---------------------------------------------------------
typedef struct Rendezvous_Object *Rendezvous_Handle;
struct Rendezvous_Attrs { Int dummy = 0; };
extern const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT;

Rendezvous_Handle Rendezvous_create(Int count, const Rendezvous_Attrs *attrs);
Int Rendezvous_delete(Rendezvous_Handle h);
void Rendezvous_meet(Rendezvous_Handle h);
void Rendezvous_force(Rendezvous_Handle h);
void Rendezvous_reset(Rendezvous_Handle h);
// Host extension: n parties that will never come count as met (a start-up
// failure left their threads uncreated).
void Rendezvous_absent(Rendezvous_Handle h, Int n);

// ---- Pause --------------------------------------------------------------
typedef struct Pause_Object *Pause_Handle;
struct Pause_Attrs { Int dummy = 0; };
extern const Pause_Attrs Pause_Attrs_DEFAULT;

Pause_Handle Pause_create(const Pause_Attrs *attrs);
Int Pause_delete(Pause_Handle h);
void Pause_test(Pause_Handle h); // blocks while on
void Pause_on(Pause_Handle h);
void Pause_off(Pause_Handle h);

// ---- Cpu ----------------------------------------------------------------
typedef struct Cpu_Object *Cpu_Handle;
struct Cpu_Attrs { Int dummy = 0; };
extern const Cpu_Attrs Cpu_Attrs_DEFAULT;

Cpu_Handle Cpu_create(const Cpu_Attrs *attrs);
Int Cpu_getLoad(Cpu_Handle h, Int *cpuLoad); // percent since the last call, from /proc/stat
Int Cpu_delete(Cpu_Handle h);

// ---- VideoStd -----------------------------------------------------------
enum VideoStd_Type {
    VideoStd_AUTO = 0,
    VideoStd_CIF, VideoStd_SIF_NTSC, VideoStd_SIF_PAL,
    VideoStd_D1_NTSC, VideoStd_D1_PAL,
    VideoStd_480P, VideoStd_576P, VideoStd_720P_60, VideoStd_720P_50,
    VideoStd_COUNT
};
Int VideoStd_getResolution(Int videoStd, Int32 *width, Int32 *height);

// ---- Framecopy ----------------------------------------------------------
typedef struct Framecopy_Object *Framecopy_Handle;
struct Framecopy_Attrs { Int accel = 0; Int sdma = 0; };
extern const Framecopy_Attrs Framecopy_Attrs_DEFAULT;

Framecopy_Handle Framecopy_create(const Framecopy_Attrs *attrs);
Int Framecopy_config(Framecopy_Handle h, Buffer_Handle src, Buffer_Handle dst);
Int Framecopy_execute(Framecopy_Handle h, Buffer_Handle src, Buffer_Handle dst);
Int Framecopy_delete(Framecopy_Handle h);

// ---- Sound attributes ---------------------------------------------------
enum Sound_Input { Sound_Input_MIC = 0, Sound_Input_LINE = 1 };
struct Sound_Attrs {
    Int channels = 2;
    Int sampleRate = 48000;
    Int soundInput = Sound_Input_LINE;
    Int leftGain = 0;
    Int rightGain = 0;
    Int bufSize = 4096;
};
extern const Sound_Attrs Sound_Attrs_STEREO_DEFAULT;
typedef struct Sound_Object *Sound_Handle;
