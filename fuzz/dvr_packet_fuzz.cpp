// Fuzzes the serial side of the DVR packet protocol: bytes from the port
// are assembled into frames, each frame is decoded and checked, and its
// arguments are read in the shapes the commands use (integers, texts into
// small buffers, blocks), all bounded by the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "remote/dvr_packet.h"
#include "remote/serial.h"

namespace {

void on_frame(std::span<const uint8_t> frame, void *)
{
    if (frame.size() > DVR_FRAME_MAX || frame.back() != 0)
        abort();
    DvrPacket p;
    if (dvr_packet_receive(&p, frame) != 0)
        return;
    uint8_t type = dvr_get_u8(&p);
    uint8_t cmd = dvr_get_u8(&p);
    char text[8];
    switch ((type ^ cmd) & 3) {
    case 0:
        dvr_get_u16(&p);
        dvr_get_text(&p, text, sizeof text);
        dvr_get_u32(&p);
        break;
    case 1:
        if (const char *t = dvr_get_text_ref(&p))
            if (strlen(t) >= DVR_PACKET_MAX)
                abort();
        dvr_get_text_ref(&p);
        break;
    case 2: {
        dvr_get_u8(&p);
        auto b = dvr_get_block(&p);
        if (b.size() > DVR_PACKET_MAX)
            abort();
        break;
    }
    default:
        dvr_get_u64(&p);
        dvr_get_double(&p);
        break;
    }
    if (p.rpos > p.wpos)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SerialFrameReader r;
    // In reads of up to 16 bytes, as the port gives them.
    for (size_t at = 0; at < size; at += 16)
        serial_frame_feed(&r, std::span<const uint8_t>(data + at, size - at < 16 ? size - at : 16), on_frame, nullptr);
    return 0;
}
