// What the files of video_overlay/ share: the channel records, the frame
// description the painters work on, the fonts, the run-length canvas and the
// pure painters and decoders.  The painters and decoders take bounded inputs
// and never read or write outside the frame or payload they are given, so
// tests and fuzz targets call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "video_overlay/overlay.h"

// ---- frames
struct OverlayFrame {
    uint8_t *data;
    uint32_t line_length;  // bytes a line (of the luma plane for 0 and 9)
    uint32_t height;       // rows
    uint32_t layout;       // OVERLAY_LAYOUT_*
};

// Bytes a pixel of a layout in its first plane; 0 for layouts nothing is
// drawn on.
uint32_t overlay_layout_bytes(uint32_t layout);
// Pixels a frame line holds (line length over the bytes a pixel).
uint32_t overlay_frame_width(const OverlayFrame &frame);

// ---- channels
struct OverlayChannel {
    std::mutex lock;
    OverlayOsdRecord *osd = nullptr;   // the channel's own record (settings block)
    uint32_t text_origin = 0;          // byte offset of the text's top-left pixel
    uint32_t text_x = 0, text_y = 0;   // the same in pixels and rows
    uint32_t line_length = 0, height = 0, layout = 0;
    uint32_t width = 0;                // the picture's pixels a line; 0: unknown
    uint32_t chars_per_line = 0;
    char text[OVERLAY_TEXT_SIZE] = {};
    uint32_t frame_counter = 0;
    OverlayLayer layers[OVERLAY_LAYERS] = {};
    // What the text was laid out for: the record is also changed by settings
    // writes that lay nothing out, so the compositor lays it out again when
    // the font or the position moved.
    uint8_t laid_font = 0;
    uint32_t laid_x = 0, laid_y = 0;
};

OverlayChannel &overlay_channel(int channel);
// Lays out rec for ch (lock held); rec is a snapshot or the channel's record.
void overlay_layout_locked(OverlayChannel &ch, OverlayOsdRecord *rec);
// One consistent copy of a record other threads may be writing.
void overlay_osd_snapshot(const OverlayOsdRecord *src, OverlayOsdRecord *dst);
// Starts the A/V sync measurement at the record's position: a record whose
// text is "avsync" shows it there (overlay_frame.cpp).
void overlay_arm_avsync(const OverlayOsdRecord *record);

// ---- fonts (overlay_font.cpp)
extern const uint8_t overlay_font_8x13[224][13];
extern const uint8_t overlay_font_16x16[224][32];
// Glyph size by font number; 0 (text off) and unknown fonts read entry 0.
uint32_t overlay_glyph_width(int font);
uint32_t overlay_glyph_height(int font);
// Row bits of a glyph, leftmost pixel in bit (width - 1).  Codes below 32
// give the space.
uint32_t overlay_glyph_row(int font, uint8_t code, uint32_t row);

// ---- text painting (overlay_paint.cpp)
// Paints text at pixel x, row y: '\n' starts a line one glyph lower,
// characters past chars_per_line on a line are skipped, a line that would
// pass the frame's bottom or right edge is not painted.
void overlay_paint_text(const OverlayFrame &frame, uint32_t x, uint32_t y, const char *text,
                        int font, int style, uint32_t chars_per_line);

// ---- run-length images (overlay_rle.cpp)
struct RleCanvas {
    std::vector<uint8_t> buffer;  // width x height bytes, shrunk by rle_finish
    size_t written = 0;
    uint32_t width = 0, height = 0;
    uint32_t run_count = 0;
    uint8_t run_value = 0;
    uint32_t type = OVERLAY_LAYER_RLEA;  // 1 RLE, 2 RLEA
};

int rle_init(RleCanvas *canvas, uint32_t width, uint32_t height);
int rle_put_run(RleCanvas *canvas, uint8_t value, uint32_t count);
int rle_encode_rgba_row(RleCanvas *canvas, const uint8_t *row);
int rle_encode_rgb_row(RleCanvas *canvas, const uint8_t *row);
int rle_finish(RleCanvas *canvas);
// Paints a run-length layer (RLE or RLEA) into a frame; nothing for
// layouts and types that have no blitter.
void overlay_blit_layer(const OverlayFrame &frame, const OverlayLayer &layer);

// ---- image files (overlay_image.cpp)
// 0 on success (the canvas holds the run-length code), -1 on failure.
int png_decode_rle(const uint8_t *data, size_t length, RleCanvas *canvas);
int bmp_decode_rle(const uint8_t *data, size_t length, RleCanvas *canvas);

// ---- messages (overlay_message.cpp)
// The loader's work, run in the caller's thread: decodes an image message
// into its layer (or switches the layer off); frees the payload.
void overlay_load_image(OverlayMessage *message);
