// The secondary text overlays (title, coded, extra, addtl): their slots, the
// text files on the drives, and how a slot is laid out as text layers of the
// first encoder's overlay channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/ui.h"

#define OVERLAY_SLOTS 4
#define OVERLAY_SHOWN_LINES 14       // lines laid out on the picture
#define OVERLAY_LINE_CHARS 32        // characters kept of a line
#define OVERLAY_FILE_MAX_BYTES 65536 // larger overlay files are refused
#define OVERLAY_FILE_MAX_LINES 128   // lines kept of a file (the code table shows 127)

// What an overlay text file holds.  The style fields are only meaningful
// when has_style is set (the file began with a "#ovl" line).
struct OverlayFileText {
    int has_style;
    int font, background, x, y;
    std::vector<std::string> lines;
};

// Parses the bytes of an overlay text file for a picture of width x height:
// the "#ovl font bg x y" line (values out of range replaced), then each line
// read in pieces of 59 bytes, its CR and LF dropped, cut to 32 characters.
// 0, or -1 when the file is larger than OVERLAY_FILE_MAX_BYTES.  Fuzzed.
int overlay_file_parse(std::span<const uint8_t> data, int width, int height, OverlayFileText *out);
// The file text of a slot: the "#ovl" line, then each line, all ended by CR LF.
std::string overlay_file_format(const OverlayFileText &text);

// Lays slot n (1..4) out as text layers 0..13 of overlay channel 0 (and 3);
// 0 hides them all.
void show_overlay(int n);
// The slot on screen (0 none).
int ui_shown_secondary_overlay(void);
// Writes slot n's file to a drive: 0, or -1 (nowhere to save, write failed).
int save_overlay(int n);
// Loads slot n's file from the external, else the internal drive: 0 or -1.
int load_overlay(int n);
// A drive was mounted (0 internal, 1 external): the slots whose text did not
// come from another drive take its files.
void reload_overlays(int device);
// A copy of slot n (tests): its style and lines.
OverlayFileText ui_overlay_slot(int n);
// Replaces slot n's lines (tests, the DVR commands).
void ui_overlay_set_lines(int n, const std::vector<std::string> &lines);
// The slot's file name ("parameters.txt", "coded.txt", "extra.txt", "addtl.txt").
const char *ui_overlay_file_name(int n);
// Forgets every slot (tests): initial style, no lines, no drive.
void ui_overlay_reset(void);
// The message of the code table line that starts with code and a space
// (letters compared without regard to case); empty when none.
std::string overlay_code_lookup(const std::vector<std::string> &table, const char *code);
// The distance label of encoder channel 0 or 1 for the primary overlay ("^e",
// "^e ft", "^e m", ...); empty without the encoder microcontroller.
std::string ui_encoder_label(Ui *ui, int channel);
