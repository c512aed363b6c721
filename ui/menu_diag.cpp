// The diagnostics menu for service work: logs saved to a drive, a restart,
// SoC register and video decoder register access, and a write throughput
// test of the drives.

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/hw.h"
#include "core/log.h"
#include "media/capture.h"
#include "core/params.h"
#include "core/quit.h"
#include "platform/decoder_regs.h"
#include "recording/filesys.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

uint32_t mem_address = 0;
uint32_t viddec_address = 0;
std::atomic<int (*)(int)> round_sync{fdatasync};

// Text entry of up to digits hexadecimal digits; 0 and *value set when a
// number was entered, -1 when cancelled or not a number.
int enter_hex(Ui *ui, const char *prompt, int digits, uint32_t *value)
{
    char buffer[12] = "";
    if (ui_text_entry(ui, prompt, buffer, digits + 1) != 0 || buffer[0] == 0)
        return -1;
    char *end = nullptr;
    unsigned long v = strtoul(buffer, &end, 16);
    if (end == buffer || *end != 0)
        return -1;
    *value = (uint32_t)v;
    return 0;
}

uint32_t viddec_read(uint32_t reg)
{
    uint64_t v = 0;
    DecoderRegs_read(DECODER_CHIP_MATCH_I2C_ADDR, DECODER_I2C_ADDRESS, reg, &v);
    return (uint32_t)v;
}

double now_seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 0.000001;
}

// Writes 1 MiB rounds of random bytes to "tptest.tmp" on the chosen drives
// (0 internal, 1 external, 2 both) until a key, quit or a short write, and
// at most 256 rounds: a drive that is a folder of a much larger disk (or a
// fast drive) would otherwise fill up before anyone presses a key.  Each
// round is flushed and synced before the rate counts it: written only to
// the page cache, a round would show the memory's speed, not the drive's.
void throughput_test(Ui *ui, int source)
{
    constexpr long kMaxRounds = 256;
    bool want[2] = {source == 0 || source == 2, source == 1 || source == 2};
    for (int d = 0; d < 2; d++)
        if (want[d] && !filesys_present(d))
            return;
    ui_menu_line(ui, "Initializing...");
    log_printf("init throughput test source=%d\n", source);
    FILE *files[2] = {nullptr, nullptr};
    for (int d = 0; d < 2; d++) {
        if (!want[d])
            continue;
        files[d] = filesys_fopen(d, "tptest.tmp", "wb");
        if (!files[d]) {
            ui_menu_line(ui, d ? "Failed to open external" : "Failed to open internal");
            for (int k = 0; k < d; k++)
                if (files[k]) {
                    filesys_fclose_release(k, files[k]);
                    filesys_unlink(k, "tptest.tmp");
                }
            ui_wait_event(ui, 3);
            ui_menu_line(ui, nullptr);
            return;
        }
    }
    std::vector<uint8_t> buffer(1048576);
    std::mt19937 rng(12345);
    for (auto &b : buffer)
        b = (uint8_t)rng();
    ui_drop_key();
    double start = now_seconds();
    char line[64] = "";
    long rounds = 0;
    bool short_write = false;
    while (!short_write && rounds < kMaxRounds && ui_peek_key() == 0 && get_quit_code() == QUIT_RUN) {
        for (int d = 0; d < 2; d++)
            if (files[d] && (fwrite(buffer.data(), 1, buffer.size(), files[d]) != buffer.size() ||
                             fflush(files[d]) != 0 || round_sync.load()(fileno(files[d])) != 0))
                short_write = true;
        rounds++;
        double elapsed = now_seconds() - start;
        // A round faster than the clock's step shows no rate yet.
        if (elapsed > 0) {
            snprintf(line, sizeof line, "%f MB/s", rounds / elapsed);
            ui_menu_line(ui, line);
        }
    }
    log_printf("throughput test done: %s\n", line);
    if (!short_write && get_quit_code() == QUIT_RUN) {
        ui_wait_event(ui, 3600);
        log_printf("key pressed\n");
    }
    ui_drop_key();
    ui_menu_line(ui, nullptr);
    for (int d = 0; d < 2; d++)
        if (files[d]) {
            filesys_fclose_release(d, files[d]);
            filesys_unlink(d, "tptest.tmp");
        }
    log_printf("files closed\n");
}

} // namespace

void ui_diag_set_sync(int (*sync)(int fd)) { round_sync.store(sync ? sync : fdatasync); }

void show_diag_menu(Ui *ui)
{
    int cursor = 1;
    while (get_quit_code() == QUIT_RUN) {
        // Registers are read only at a 4-byte aligned, non-zero address.
        uint32_t mem_value = mem_address ? reg_read(mem_address) : 0;
        char mem_a[40], mem_v[40], vd_a[40], vd_v[40];
        snprintf(mem_a, sizeof mem_a, "Memory address %08x", mem_address);
        snprintf(mem_v, sizeof mem_v, "Memory value   %08x", mem_value);
        snprintf(vd_a, sizeof vd_a, "Viddec address %02x", viddec_address);
        snprintf(vd_v, sizeof vd_v, "Viddec value   %02x", viddec_read(viddec_address));
        const char *items[11] = {"== Diagnostics Menu ==", "dmesg log", "r8126 log", "reboot",
                                 mem_a, mem_v, vd_a, vd_v, "test internal throughput",
                                 "test external throughput", "test int & ext throughput"};
        int r = show_menu(ui, 11, items, cursor);
        if (r <= 0)
            return;
        cursor = r;
        uint32_t v = 0;
        switch (r) {
        case 1:
            ui_message_box(ui, filesys_save_dmesg() == 0 ? "Saved dmesg" : "Failed to write dmesg");
            break;
        case 2:
            ui_message_box(ui, filesys_save_log() == 0 ? "Saved log" : "Failed to save log");
            break;
        case 3:
            set_quit_code(QUIT_REBOOT);
            return;
        case 4:
            if (enter_hex(ui, "Memory address", 8, &v) == 0)
                mem_address = v & ~3u;
            break;
        case 5:
            if (mem_address && enter_hex(ui, "Memory value", 8, &v) == 0)
                reg_write(mem_address, v);
            break;
        case 6:
            if (enter_hex(ui, "Viddec address", 2, &v) == 0)
                viddec_address = v & 0xFF;
            break;
        case 7:
            if (enter_hex(ui, "Viddec value", 2, &v) == 0)
                video_decoder_write_reg(viddec_address, v & 0xFF);
            break;
        default:
            throughput_test(ui, r - 8);
            break;
        }
    }
}
