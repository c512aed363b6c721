// Fuzzes the DVR command service's input: datagrams as a local process
// would send them to UDP 12200, each checked, decoded and, when it is a
// request, run by the command server with hostile arguments (settings in
// memory, a root folder of its own, no drive mounted, a flash that fails).
// Every answer must be one well-formed reply frame that a client decodes.
//
// The input is a run of datagrams, each a length byte and that many bytes
// (the last one takes what is left); a length byte of 255 sends the next
// datagram from outside the loopback network.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/params.h"
#include "platform/host.h"
#include "remote/dvr_packet.h"
#include "remote/dvr_server.h"
#include "remote/dvr_service.h"
#include "video_overlay/overlay.h"

namespace {

long no_read(void *, uint32_t, size_t) { return -1; }
long no_write(const void *, uint32_t, size_t) { return -1; }
int no_erase(uint32_t, size_t) { return -1; }
const ParamFlashOps kNoFlash = {no_read, no_write, no_erase, nullptr};

char g_root[] = "/tmp/r8126-dvr-fuzz-XXXXXX";

void remove_root()
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

void setup()
{
    if (!mkdtemp(g_root) || host_init(g_root) != 0)
        abort();
    atexit(remove_root);
    static ParamBlock block;
    param_set_flash_ops(&kNoFlash);
    param_use_block(&block);
    load_default_params();
    dvr_server_init(&block);
    dvr_server_set_name_wait(0);
}

void check_reply(const uint8_t *out, size_t n, size_t cap)
{
    if (n == 0)
        return;
    if (n > cap || out[n - 1] != 0)
        abort();
    DvrPacket r;
    if (dvr_packet_receive(&r, std::span<const uint8_t>(out, n)) != 0 || dvr_get_u8(&r) != DVR_TYPE_REPLY)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        uint32_t from = 0x7f000001;
        if (n == 255 && at < size) {
            from = 0xc0a80002; // 192.168.0.2
            n = data[at++];
        }
        if (n > size - at)
            n = size - at;
        uint8_t out[DVR_FRAME_MAX + 1];
        size_t len = dvr_service_answer(std::span<const uint8_t>(data + at, n), from, out, sizeof out);
        check_reply(out, len, sizeof out);
        if (len && from >> 24 != 127)
            abort(); // answered a sender outside the loopback network
        at += n;
    }
    overlay_wait_loaders(10000); // images uploaded by command 72
    return 0;
}
