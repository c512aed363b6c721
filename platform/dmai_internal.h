// Inside the host media library: the buffer object that the buffer, graphics
// buffer, buffer table and frame copy files share.  Nothing outside
// platform/dmai_*.cpp includes this; the rest of the system sees handles only.
#pragma once

#include <atomic>
#include <memory>

#include "platform/dmai.h"

// Frees the memory of a buffer (platform/zeroed.h).
struct DmaiMemoryFree {
    size_t bytes = 0; // as allocated
    void operator()(Int8 *p) const;
};

struct Buffer_Object {
    Int type = Buffer_Type_BASIC;
    Int memType = Buffer_Memory_CONTIG;
    bool reference = false;
    std::unique_ptr<Int8[], DmaiMemoryFree> owned; // our memory; empty for a reference buffer
    Int32 capacity = 0;            // bytes owned (0 for a reference buffer)
    Int8 *user = nullptr;
    Int32 size = 0;
    UInt32 phys = 0;
    std::atomic<Int32> used{0};
    std::atomic<UInt32> useMask{0};
    UInt32 creationMask = 0;
    Int id = 0;
    BufTab_Object *tab = nullptr;
    // Graphics buffers only.
    ColorSpace_Type colorSpace = ColorSpace_NOTSET;
    BufferGfx_Dimensions dim{};
    BufferGfx_Dimensions creationDim{};
};

// Makes a buffer object (memory included unless attrs ask for a reference).
// NULL on bad attributes or when memory runs out.
Buffer_Object *dmai_buffer_new(Int32 size, const Buffer_Attrs *attrs);
void dmai_buffer_free(Buffer_Object *b);
// Points a buffer at memory it does not own, as a reference buffer does.
void dmai_buffer_point(Buffer_Object *b, Int8 *ptr, Int32 size);
// Bytes a picture of these dimensions needs in a colour space (0 if unknown).
Int32 dmai_picture_bytes(ColorSpace_Type cs, const BufferGfx_Dimensions &dim);

// Busy and total jiffies from the text of /proc/stat (its first "cpu" line).
// 0, or -1 when the text holds no such line.  Bounded: reads only text.
int dmai_cpu_parse_stat(const char *text, size_t length, uint64_t *busy, uint64_t *total);
