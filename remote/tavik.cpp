// The tavik frame processor (see tavik.h).
#include "remote/tavik.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/bytes.h"
#include "core/encoders.h"
#include "core/env.h"
#include "core/log.h"
#include "ui/keypad.h"
#include "core/net_utils.h"
#include "core/quit.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "remote/dvr_client.h"
#include "remote/dvr_server.h"
#include "remote/serial.h"

namespace {

// Passed to dvr_client_open as the client's time-out, in milliseconds.
constexpr int kTimeoutMs = 2000;
constexpr int kDeviceId = 1;
// Scale factors handed to encoder_session_set with their unit text: bit 0 of a distance frame's
// flags picks kFeet, otherwise kMetres, and open_tavik starts each session with kFeet.
constexpr float kFeet = 0.0328084f;
constexpr float kMetres = 0.01f;

// Guards g_reader, which the command loop feeds, examines and resets under it and open_tavik
// resets under it.
std::mutex g_rx_mutex;
TavikReader g_reader;
// Held only while Reply::finish writes LEN, the checksum and the end byte.
std::mutex g_tx_mutex;
// Guards g_client: with_client holds it for a whole command, so close_tavik cannot take the client
// away while a command is running on it.
std::mutex g_client_mutex;
DvrClient *g_client = nullptr;
// Set and cleared by group 1 commands 1 and 2 and reported with g_open by group 1 command 0;
// open_tavik sets g_open to 1.
std::atomic<uint32_t> g_link{0};
std::atomic<uint32_t> g_open{0};
// Index of the file keys 2, 8 and 16 play; -1 until key 8 first loads it from the file count.
std::atomic<int32_t> g_file_index{-1};
// Set by tavik_mark_local_count; while set, a distance frame does not overwrite channel 0's count
// and its reply reports the local count instead, which clears it again.
std::atomic<bool> g_local_pending{false};
// Channel 0's count as the device last left it (set or reported); a
// different count at its next distance frame was set on the appliance.
constexpr int64_t kNoCount = INT64_MIN;
std::atomic<int64_t> g_known_count{kNoCount};
// Counters of poll failures and of bytes read in the command loop.
std::atomic<uint32_t> g_poll_errors{0};
std::atomic<uint32_t> g_received{0};

void status_c(const char *text) { serial_set_c_line("C: %s", text); }

// Replies: header, data, then LEN and the checksum filled in.
struct Reply {
    // out must have room for the whole reply; n starts past the five header bytes.
    uint8_t *out;
    size_t n = 5;
    // Header: start byte, a LEN placeholder, the address, the group and the reply letter.
    void start(uint8_t addr, uint8_t a2, char letter)
    {
        out[0] = TAVIK_START;
        out[1] = 0;
        out[2] = addr;
        out[3] = a2;
        out[4] = uint8_t(letter);
    }
    void put(uint8_t b) { out[n++] = b; }
    // LEN counts header, data, checksum and end byte, and the checksum covers everything before
    // it, LEN included. Example: one data byte gives n 6, LEN 8, checksum at 6, end byte at 7,
    // return 8.
    size_t finish()
    {
        std::lock_guard<std::mutex> g(g_tx_mutex);
        out[1] = uint8_t(n + 2);
        out[n] = tavik_checksum(std::span<const uint8_t>(out, n));
        out[n + 1] = TAVIK_END;
        return n + 2;
    }
};

// Runs a DVR client command under the client mutex; 136 when no client.
template <typename Fn> int with_client(Fn fn)
{
    std::lock_guard<std::mutex> g(g_client_mutex);
    if (!g_client)
        return DVR_ERR_SHUTDOWN;
    return fn(g_client);
}

// 0 with st filled in, or the client's error (DVR_ERR_SHUTDOWN without a client).
int get_status(uint32_t *st)
{
    return with_client([&](DvrClient *c) { return dvr_cmd_status(c, st); });
}

// A recording start the service did not answer within the client's time:
// the service waits up to 5 s for the recording's file, so the recording
// may still be starting.  0 once the status says it records, else the
// time-out.
int await_recording(void)
{
    // 30 checks 200 ms apart, about 6 s, longer than the service's 5 s wait for the file.
    for (int i = 0; i < 30; i++) {
        uint32_t st;
        if (get_status(&st) == 0 && (st & DVR_ST_RECORDING))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return DVR_ERR_TIMEOUT;
}

// Plays file index of the external device: 0, or the failure.
int play_index(int32_t index)
{
    char name[129];
    uint32_t st;
    // Asks for the name at index, then plays that name; a failed lookup shows NO FILE and skips
    // the play.
    int r = with_client([&](DvrClient *c) { return dvr_cmd_file_name(c, 2, uint32_t(index), name, sizeof name, &st); });
    if (r != 0) {
        status_c("NO FILE");
        return r;
    }
    return with_client([&](DvrClient *c) { return dvr_cmd_play(c, 2, name, &st); });
}

uint32_t file_count(void)
{
    uint32_t n = 0, st;
    if (with_client([&](DvrClient *c) { return dvr_cmd_file_count(c, 2, &n, &st); }) != 0)
        return 0;
    return n;
}

// Percentage of device 1 that is free, rounded down: 30 free of 120 bytes gives 25; 0 when the
// total is 0.
uint8_t free_percent(void)
{
    uint64_t total = filesys_total_bytes(1);
    return total ? uint8_t(filesys_free_bytes(1) * 100 / total) : 0;
}

// Group 8 (address and group both 8). data is what lies between the five header bytes and the
// checksum and end byte; command 2 sets the clock, command 1 carries a key, and any other command
// gets no reply.
size_t group8(std::span<const uint8_t> f, Reply &rep)
{
    uint8_t cmd = f[4];
    std::span<const uint8_t> data = f.subspan(5, f.size() - 7);
    uint32_t st = 0;
    if (cmd == 2) {
        if (data.size() < 4) {
            status_c("INVALID SETTIME");
        } else {
            uint32_t t = bytes_rl32(data.data());
            uint32_t s2;
            with_client([&](DvrClient *c) { return dvr_cmd_set_clock(c, t, &s2); });
            status_c("DVR SETTIME");
        }
        // The clock reply is sent even when the frame held too few bytes to set it.
        rep.start(8, 8, 'l');
        rep.put(2);
        return rep.finish();
    }
    if (cmd != 1) {
        status_c("cmd/DAT1 Err");
        return 0;
    }
    // Without a status no key is acted on and no reply is sent; the C line shows the error code.
    int r = get_status(&st);
    if (r != 0) {
        char text[16];
        snprintf(text, sizeof text, "statf: %d", r);
        status_c(text);
        return 0;
    }
    bool recording = st & DVR_ST_RECORDING, rec_paused = st & DVR_ST_REC_PAUSED;
    bool playing = st & DVR_ST_PLAYING, play_paused = st & DVR_ST_PLAY_PAUSED;
    // Keys are single values: any other byte, including two keys at once, ends at KEY ERR.
    uint8_t key = data.empty() ? 0 : data[0];
    uint8_t result = 0;
    uint32_t s2;
    auto act = [&](int rc, const char *ok, const char *fail) {
        status_c(rc == 0 ? ok : fail);
        result = rc == 0 ? 0 : 1;
        return rc;
    };
    switch (key) {
    case 0: status_c("KEY NONE"); break;
    case 1:
        if (!recording) {
            char name[129];
            int rc = with_client([&](DvrClient *c) { return dvr_cmd_record_start(c, 2, 0, name, sizeof name, &s2); });
            // A time-out may still become a recording, so the status decides.
            if (rc == DVR_ERR_TIMEOUT)
                rc = await_recording();
            if (act(rc, "REC FILE", "REC FAIL") != 0)
                serial_set_r_line("status: %x", rc);
        } else if (rec_paused) {
            act(with_client([&](DvrClient *c) { return dvr_cmd_record_resume(c, &s2); }), "REC RESU", "REC RESF");
        } else {
            act(with_client([&](DvrClient *c) { return dvr_cmd_record_pause(c, &s2); }), "REC PAUS", "REC PAUF");
        }
        break;
    case 2:
        if (!recording) {
            with_client([&](DvrClient *c) { return dvr_cmd_play_stop(c, &s2); });
            // Previous file: stops playback, steps back one and stops at index 0, all only while
            // not recording.
            int32_t i = g_file_index.load() - 1;
            if (i < 0)
                i = 0;
            g_file_index = i;
            play_index(i);
            status_c("KEY PRV");
        }
        break;
    // Stops playback before recording; with neither running nothing happens.
    case 4:
        if (playing)
            act(with_client([&](DvrClient *c) { return dvr_cmd_play_stop(c, &s2); }), "PLAYSTOP", "PLAYSTPF");
        else if (recording)
            act(with_client([&](DvrClient *c) { return dvr_cmd_record_stop(c, &s2); }), "REC STOP", "REC STPF");
        break;
    case 8:
        if (!recording) {
            // The first play starts at the newest file: 5 files give index 4.
            if (g_file_index < 0) {
                uint32_t n = file_count();
                g_file_index = n ? int32_t(n - 1) : 0;
            }
            // While playing, the key toggles pause instead of starting a file.
            if (playing && play_paused) {
                act(with_client([&](DvrClient *c) { return dvr_cmd_play_resume(c, &s2); }), "RESUME_P", "RESUME_P");
            } else if (playing) {
                act(with_client([&](DvrClient *c) { return dvr_cmd_play_pause(c, &s2); }), "PAUSE_P", "PAUSE_P");
            } else {
                if (play_index(g_file_index) == 0)
                    status_c("KEY PLAY");
            }
        }
        break;
    case 16:
        if (recording) {
            char name[129];
            with_client([&](DvrClient *c) { return dvr_cmd_snapshot(c, 2, 0, name, sizeof name, &s2); });
        } else {
            // Next file, stopping at the last: with 3 files and index 2 the index stays 2 and that
            // file plays again; with no files the index is 0.
            uint32_t n = file_count();
            int32_t i = g_file_index.load() + 1;
            if (n == 0)
                i = 0;
            else if (uint32_t(i) >= n)
                i = int32_t(n - 1);
            g_file_index = i;
            if (playing)
                with_client([&](DvrClient *c) { return dvr_cmd_play_stop(c, &s2); });
            play_index(i);
        }
        status_c("KEY NXT");
        break;
    default: status_c("KEY ERR"); break;
    }
    // Read again so the reply shows the state the key left behind.
    if (get_status(&st) == 0) {
        recording = st & DVR_ST_RECORDING;
        playing = st & DVR_ST_PLAYING;
    }
    uint8_t paused = (st & (DVR_ST_REC_PAUSED | DVR_ST_PLAY_PAUSED)) ? 1 : 0;
    rep.start(8, 8, 'l');
    rep.put(1);
    // Reply data: 1, the mode (4 recording, 3 playing, 0 idle), two zeros, the pause bit ORed with
    // the key's failure, a zero and the free percentage.
    rep.put(recording ? 4 : playing ? 3 : 0);
    rep.put(0);
    rep.put(0);
    rep.put(uint8_t(paused | result));
    rep.put(0);
    rep.put(free_percent());
    return rep.finish();
}

// Two BCD digits: 0x59 gives 59.
int bcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

// Group 9: command 0 carries a signed 24-bit count and flags, command 2 a BCD date and time,
// command 1 asks for the count; other commands, and frames too short for theirs, are answered by
// echoing the command.
size_t group9(std::span<const uint8_t> f, Reply &rep)
{
    uint8_t cmd = f[4];
    std::span<const uint8_t> data = f.subspan(5, f.size() - 7);
    uint8_t flags = 0;
    bool report = cmd == 1;
    if (cmd == 0 && data.size() >= 4) {
        flags = data[3];
        bool feet = flags & 1;
        encoder_session_set(feet ? kFeet : kMetres, feet ? " ft" : " m");
        // A count that moved away from the last one set or reported was changed here, and the
        // device's count must not overwrite it.
        int64_t known = g_known_count.load();
        if (known != kNoCount && encoder_get_count(0) != known)
            tavik_mark_local_count();
        if (!g_local_pending) {
            // Sign extension: 0xFFFFFE becomes -2.
            int32_t count = int32_t(bytes_rl24(data.data()));
            if (count & 0x800000)
                count -= 0x1000000; // signed 24 bits
            encoder_set_count(0, count);
            g_known_count = count;
            // Bit 1 of the reply's flags tells the device whether the count it gets back is a
            // local one.
            flags &= ~2;
        } else {
            flags |= 2;
            report = true;
        }
    } else if (cmd == 2 && data.size() >= 6) {
        struct tm tm {};
        tm.tm_mday = bcd(data[0]);
        tm.tm_mon = bcd(data[1]) - 1;
        // Two-digit years count from 2000: 0x24 gives tm_year 124.
        tm.tm_year = bcd(data[2]) + 100;
        tm.tm_hour = bcd(data[3]);
        tm.tm_min = bcd(data[4]);
        tm.tm_sec = bcd(data[5]);
        tm.tm_isdst = -1;
        // Only in-range fields reach set_system_tm; once the system time is set, the DVR clock
        // gets the host's new time.
        if (tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_hour <= 23 &&
            tm.tm_min <= 59 && tm.tm_sec <= 60 && set_system_tm(&tm) == 0) {
            uint32_t st;
            uint32_t now = uint32_t(host_time());
            with_client([&](DvrClient *c) { return dvr_cmd_set_clock(c, now, &st); });
        } else {
            status_c("INVALID TIME");
        }
    }
    rep.start(9, 9, 'm');
    // Count as 24 bits, low byte first, then the flags; the reported count becomes the known one
    // and clears the pending mark.
    if (report) {
        int32_t count = encoder_get_count(0);
        rep.put(1);
        rep.put(uint8_t(count));
        rep.put(uint8_t(count >> 8));
        rep.put(uint8_t(count >> 16));
        rep.put(flags);
        g_local_pending = false;
        g_known_count = count;
    } else {
        rep.put(cmd);
    }
    return rep.finish();
}

// Group 1 replies to the frame's own address: commands 1 and 2 set and clear the link and echo 1
// or 0, command 0 reports the link and g_open, others get no reply.
size_t group1(std::span<const uint8_t> f, Reply &rep)
{
    uint8_t cmd = f[4];
    rep.start(f[2], 1, 'e');
    if (cmd == 1 || cmd == 2) {
        g_link = cmd == 1;
        rep.put(cmd == 1 ? 1 : 0);
        return rep.finish();
    }
    if (cmd == 0) {
        rep.put(uint8_t(g_link.load()));
        rep.put(uint8_t(g_open.load()));
        return rep.finish();
    }
    return 0;
}

} // namespace

// Sum modulo 256: 0x80 and 0x90 give 0x10.
uint8_t tavik_checksum(std::span<const uint8_t> bytes)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    return sum;
}

void tavik_reader_reset(TavikReader *r) { r->n = 0; }

// Returns 1 when r->buf holds a frame to examine; the caller must then examine and reset. Bytes
// before a start byte are skipped, and a run that fills the buffer is dropped, so the byte that
// arrives then only starts a new frame when it is the start byte. Example: LEN 8 returns 1 on the
// eighth byte.
int tavik_reader_feed(TavikReader *r, uint8_t byte)
{
    if (r->n == 0 && byte != TAVIK_START)
        return 0;
    if (r->n == sizeof r->buf)
        r->n = 0; // 255 bytes and no frame: dropped
    if (r->n == 0 && byte != TAVIK_START)
        return 0;
    r->buf[r->n++] = byte;
    if (r->n < 2)
        return 0;
    size_t len = r->buf[1];
    // Examined once LEN bytes are held; a LEN too small to be a frame is
    // examined at once (and refused).
    return r->n >= len || len < 7 ? 1 : 0;
}

// The status text of the first fault, or nullptr. LEN must equal the frame's size and be at least
// 7, the checksum covers all but the last two bytes, and groups 8 and 9 need an address equal to
// the group.
const char *tavik_frame_check(std::span<const uint8_t> f)
{
    if (f.empty() || f[0] != TAVIK_START)
        return "StartErr";
    if (f.size() < 7 || f[1] != f.size())
        return "LenErr";
    if (f.back() != TAVIK_END)
        return "StartErr";
    if (tavik_checksum(f.first(f.size() - 2)) != f[f.size() - 2])
        return "CksumErr";
    if ((f[3] == 8 || f[3] == 9) && f[2] != f[3])
        return "AdrErr";
    return nullptr;
}

// out must hold TAVIK_MAX bytes; returns the reply's length, or 0 when nothing is to be sent.
size_t tavik_process_frame(std::span<const uint8_t> f, uint8_t *out)
{
    if (const char *err = tavik_frame_check(f)) {
        status_c(err);
        return 0;
    }
    Reply rep{out};
    switch (f[3]) {
    case 8: return group8(f, rep);
    case 9: return group9(f, rep);
    case 1: return group1(f, rep);
    default: status_c("AdrErr"); return 0;
    }
}

void tavik_mark_local_count(void) { g_local_pending = true; }

// A failed client open is only logged: every command then returns DVR_ERR_SHUTDOWN. The known
// count is forgotten so the first distance frame is not taken for a local change.
int open_tavik(void)
{
    log_printf("%s: enter\n", __func__);
    {
        std::lock_guard<std::mutex> g(g_rx_mutex);
        tavik_reader_reset(&g_reader);
    }
    g_open = 1;
    dvr_client_ref();
    int r;
    {
        std::lock_guard<std::mutex> g(g_client_mutex);
        r = g_client ? 0
                     : dvr_client_open(kDeviceId, host_port(DVR_SERVICE_PORT), "127.0.0.1", kTimeoutMs, &g_client);
    }
    if (r != 0)
        log_printf("%s: dvr client: %s\n", __func__, dvr_error_text(r));
    uint32_t st;
    with_client([&](DvrClient *c) { return dvr_cmd_offboard_encoder(c, 0, 1, &st); });
    g_known_count = kNoCount;
    encoder_session_begin();
    encoder_session_set(kFeet, " ft");
    log_printf("%s: exit\n", __func__);
    return r;
}

// The client is taken out under the mutex and closed outside it, once no command holds it.
void close_tavik(void)
{
    log_printf("%s: enter\n", __func__);
    DvrClient *c;
    {
        std::lock_guard<std::mutex> g(g_client_mutex);
        c = g_client;
        g_client = nullptr;
    }
    dvr_client_close(c);
    dvr_client_unref();
    encoder_session_end();
    log_printf("%s: exit\n", __func__);
}

// Returns 1 when a control code other than 1 asks for a restart, 0 for code 1 or quitting.
int tavik_command_loop(SerialEnv *env, int port, int efd)
{
    serial_set_c_line("C: %s", "None");
    serial_set_r_line("R: %s", "None");
    serial_set_port_line("Port: Closed");
    serial_set_title("Serial Command Processor");
    (void)env;
    while (get_quit_code() == QUIT_RUN) {
        struct pollfd p[2] = {{port, POLLIN, 0}, {efd, POLLIN, 0}};
        int n = poll(p, 2, 1000);
        if (n < 0 && errno != EINTR) {
            g_poll_errors++;
            continue;
        }
        if (p[1].revents & POLLIN)
            return serial_read_event(efd) != 1 ? 1 : 0;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t buf[16];
        ssize_t r = read(port, buf, sizeof buf);
        // A failed or empty read waits for the next poll.
        if (r <= 0)
            continue;
        g_received += uint32_t(r);
        for (ssize_t i = 0; i < r; i++) {
            uint8_t reply[TAVIK_MAX];
            size_t len = 0;
            {
                std::lock_guard<std::mutex> g(g_rx_mutex);
                if (!tavik_reader_feed(&g_reader, buf[i]))
                    continue;
                len = tavik_process_frame(std::span<const uint8_t>(g_reader.buf, g_reader.n), reply);
                // Reset after every examined frame, so a refused frame is dropped whole and
                // assembly starts again at the next start byte.
                tavik_reader_reset(&g_reader);
            }
            // The reply is written outside g_rx_mutex, after the frame has been handled.
            if (len)
                serial_send_response(port, reply, len);
        }
    }
    return 0;
}
