// The status rows that no single setting holds, for the home page and the
// recording, video output and serial port pages: what the video output
// shows (the display thread's own mode), where recordings go, each drive
// with its use, and the serial port's lines besides its status (the port a
// bridge listens on, the DVR protocol's counts), as Serial Setup shows them.
// A page includes them with <include src="output_status">, <include
// src="drive_status"> or <include src="serial_status">; status.js fetches
// those rows again to keep them current.
//
// The texts come from the modules that own the state (media/output.cpp,
// recording/record_name.cpp, recording/filesys_files.cpp) and are escaped
// here like any text from outside this file.

#include <string>

#include "core/serial_link.h"
#include "media/output.h"
#include "media/stream.h"
#include "recording/filesys.h"
#include "recording/record.h"
#include "web/template.h"

namespace {

void status_row(DynBuf *out, const char *key, const char *label, const char *text)
{
    dynbuf_append(out, "<div class=\"field\" data-status=\"");
    dynbuf_append_text(out, key);
    dynbuf_append(out, "\"><span>");
    dynbuf_append_text(out, label);
    dynbuf_append(out, "</span><output>");
    dynbuf_append_html(out, text);
    dynbuf_append(out, "</output></div>\n");
}

} // namespace

int gen_output_status(DynBuf *out, TemplateState *)
{
    char text[160];
    status_row(out, "display", "Video output", display_output_text(text, sizeof text));
    return 0;
}

int gen_drive_status(DynBuf *out, TemplateState *)
{
    static const struct {
        const char *key;
        const char *label;
    } drives[FILESYS_ROWS] = {
        {"sd", "SD card"},
        {"int", "Internal USB drive"},
        {"ext", "External USB drive"},
    };
    char text[160];
    record_target_text(text, sizeof text);
    status_row(out, "target", "Recordings go to", text);
    for (int row = 0; row < FILESYS_ROWS; row++) {
        filesys_drive_status(row, text, sizeof text);
        status_row(out, drives[row].key, drives[row].label, text);
    }
    return 0;
}

int gen_serial_status(DynBuf *out, TemplateState *)
{
    char title[80], r[16], c[16], port[64];
    serial_get_lines(title, sizeof title, r, sizeof r, c, sizeof c, port, sizeof port);
    std::string details;
    for (const char *line : {(const char *)port, (const char *)r, (const char *)c}) {
        if (!line[0])
            continue;
        if (!details.empty())
            details += ", ";
        details += line;
    }
    // A stopped port keeps no lines of the protocol it ran.
    if (stream_get_state_by_id(SERIAL_STREAM) == 0)
        details.clear();
    status_row(out, "serial", "Details", details.empty() ? "-" : details.c_str());
    return 0;
}
