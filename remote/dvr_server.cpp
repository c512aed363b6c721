// The DVR command server (see dvr_server.h).
//
// dvr_dispatch_command reads a command's arguments, checks their ranges and
// the recorder's state from the status word, carries the command out (keys
// posted to the menu, settings written by name, overlay text layers) and
// writes the reply: status, results and, for most commands, the status
// word.  Requests come from the serial thread (protocol 7) and from the
// UDP service's thread (dvr_service.h); the dispatch mutex runs them one at
// a time.  The status word is shared with the UI, capture, storage and
// Wi-Fi code under its own mutex; its events leave through the event socket
// that the UDP service lends the server.
//
// Everything read from a request is bounded: a text block's text is cut to
// what a layer holds and control characters become spaces, ids, slots and
// indexes are checked before they index anything, file names go through the
// storage layer's own checks.
#include "remote/dvr_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoders.h"
#include "core/board.h"
#include "core/log.h"
#include "core/net_utils.h"
#include "core/param_block.h"
#include "core/board_io.h"
#include "core/params.h"
#include "platform/host.h"
#include "recording/fileops.h"
#include "recording/filesys.h"
#include "recording/record.h"
#include "remote/dvr_ui_links.h"
#include "ui/keypad.h"
#include "ui/ui.h"
#include "video_overlay/overlay.h"

namespace {

// The UI takes one key word at a time, and a new one takes the place of one
// not yet taken: a command right after another (a stop, then a play) waits
// up to a second for the UI to take the key before it, so that both reach
// the UI.  Returns how many keys the UI had taken before this one.
uint64_t post_key(uint32_t key)
{
    for (int i = 0; i < 200 && ui_peek_key() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t before = ui_keys_taken();
    post_key_event(key);
    return before;
}

constexpr int kTextBlocks = 16;
constexpr int kOsdBlock = 16; // the Video[0].OSD settings record
constexpr int kUploadSlots = 16;
constexpr size_t kBlockTextMax = sizeof(OverlayOsdRecord::Message) - 1;
constexpr size_t kFileNameMax = 128;

struct TextBlock {
    std::string text;
    bool has_text = false;
    uint16_t y = 0, x = 0;
    uint8_t enable = 0, background = 0;
};

struct Subscriber {
    uint32_t mask = 0;
    uint16_t port = 0;
    bool slot0 = false;
};

struct UploadSlot {
    std::unique_ptr<uint8_t[]> data;
    int size = 0;
};

struct Server {
    // Held by a command while it runs and by the shutdown that frees the
    // blocks, slots and list the commands use.
    std::mutex dispatch_mutex;
    ParamBlock *params = nullptr;
    std::atomic<uint32_t> list_dirty{1};
    std::mutex status_mutex;
    uint32_t status = 0;
    Subscriber subscribers[4];
    std::mutex event_mutex;
    int event_fd = -1; // the UDP service's socket while it runs
    TextBlock blocks[kTextBlocks];
    UploadSlot uploads[kUploadSlots];
    std::vector<std::string> files;
    bool have_list = false;
    int list_device = 0;
    bool settings_changed = false;
};

Server g_server;
std::atomic<int> g_name_wait_ms{5000};

std::mutex g_encoder_mutex;
float g_scale[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // channels 2 and 3 (0, 1: settings)

// Whether the capture delivers pictures (set_video_status); the status
// word's video bit also needs the decoder's lock input.
std::atomic<int> g_capture_video{0};

ParamBlock *params() { return g_server.params ? g_server.params : &board.params; }

// ---- settings by name

void set_setting(const char *name, long value)
{
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    const char *err = param_set_string(name, text);
    if (err)
        log_printf("dvr: %s=%ld refused: %s\n", name, value, err);
    else
        g_server.settings_changed = true;
}

void set_setting_text(const char *name, const char *value)
{
    const char *err = param_set_string(name, value);
    if (err)
        log_printf("dvr: %s refused: %s\n", name, err);
    else
        g_server.settings_changed = true;
}

long get_setting(const char *name)
{
    char text[32];
    if (param_get(name, text, sizeof text) < 0)
        return 0;
    return strtol(text, nullptr, 0);
}

// ---- status word

struct StatusView {
    uint32_t word;
    bool idle() const { return !(word & (DVR_ST_RECORDING | DVR_ST_PLAYING | DVR_ST_MENU | DVR_ST_SNAPSHOT)); }
    bool recording() const { return (word & DVR_ST_RECORDING) && !(word & DVR_ST_MENU); }
    bool playing() const { return (word & DVR_ST_PLAYING) && !(word & (DVR_ST_MENU | DVR_ST_SNAPSHOT)); }
};

StatusView status_now() { return StatusView{dvr_get_status()}; }

// ---- file list

bool listed_name(const char *name)
{
    size_t n = strlen(name);
    auto ends = [&](const char *ext) {
        size_t e = strlen(ext);
        return n > e && strcasecmp(name + n - e, ext) == 0;
    };
    return ends(".mp4") || ends(".ts") || ends(".jpg");
}

void scan_files(int device)
{
    Server &s = g_server;
    s.files.clear();
    s.have_list = true;
    s.list_device = device;
    s.list_dirty = 0;
    std::unique_ptr<char, decltype(&free)> dir(filesys_get_record_dir(device), free);
    if (!dir)
        return;
    DIR *d = opendir(host_path(dir.get()).c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || !listed_name(e->d_name) || strlen(e->d_name) > kFileNameMax)
            continue;
        struct stat st;
        std::string path = host_path(dir.get()) + "/" + e->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            s.files.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(s.files.begin(), s.files.end());
}

int get_filecount(int device)
{
    Server &s = g_server;
    int old = int(s.files.size());
    if (s.list_dirty || !s.have_list || s.list_device != device) {
        scan_files(device);
        log_printf("%s: %d -> %d, %d\n", "get_filecount", old, int(s.files.size()), device);
    }
    return int(s.files.size());
}

// ---- text blocks

// Text as a layer shows it: at most what a layer holds, control
// characters as spaces.  The overlay's own '^' escapes stay.
std::string block_text(const char *text)
{
    std::string t(text, strnlen(text, kBlockTextMax));
    for (char &c : t)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = ' ';
    return t;
}

void redraw_block(int id)
{
    if (id == kOsdBlock) {
        overlay_set_osd(0, &params()->Video[0].OSD);
    } else {
        const TextBlock &b = g_server.blocks[id];
        if (b.enable && b.has_text)
            overlay_set_text_layer(id, b.x, b.y, b.text.c_str(), b.enable, b.background);
        else
            overlay_clear_layer(id);
    }
    overlay_copy_channel(0, 3);
}

// ---- arguments

// A file name from a request: a plain name in the record directory, as the
// menus take them (no separators, no "..", no control characters).
bool valid_name(const char *name)
{
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > kFileNameMax || strcmp(name, ".") == 0 || strstr(name, ".."))
        return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] == '/' || name[i] == '\\' || (unsigned char)name[i] < 0x20)
            return false;
    return true;
}

// The storage device of the file commands: 1 internal, 2 external.
int file_device(uint8_t arg) { return arg == 1 ? 0 : arg == 2 ? 1 : -1; }

// The recording device of commands 20 and 41 as Recording.StorageDevice.
int record_device(uint8_t arg) { return arg == 1 ? 1 : arg == 2 ? 2 : arg == 3 ? 0 : -1; }

const char *const kCaptureSettings[8] = {
    "Capture.Brightness",   "Capture_AutoBrightness", "Capture.Contrast",   "Capture.Hue",
    "Capture.Saturation",   "Capture_ChromaFilter",   "Capture_LumaFilter", "Capture_CombFilter",
};
const int kCaptureLimits[8] = {255, 3, 255, 255, 255, 7, 3, 3};

// ---- commands
//
// Each reads its arguments, and once they are all there (req->error clear)
// checks and runs.  Results go into out; a non-zero return is the status.

struct Cmd {
    DvrPacket *req;
    DvrPacket *out;
    bool status_word = true;
};

// Waits for the recorder to publish the name of the file it opened.
int wait_file_name(char *name, size_t size)
{
    return filesys_wait_record_filename(name, size, g_name_wait_ms) == 0 ? 0 : DVR_ERR_NO_FILE;
}

int cmd_firmware(Cmd &c)
{
    dvr_put_u32(c.out, 0x01020000u | (BOARD_BUILD_NUMBER & 0xffff));
    return 0;
}

int cmd_model(Cmd &c)
{
    char text[16];
    int variant = params()->DVR_AudioCfg;
    snprintf(text, sizeof text, "S%d", variant ? 8125 + variant : 8128);
    dvr_put_u32(c.out, 0x01000000u);
    dvr_put_text(c.out, text);
    return 0;
}

int cmd_nop(Cmd &) { return 0; }

int cmd_subscribe(Cmd &c)
{
    uint8_t slot = dvr_get_u8(c.req);
    uint32_t mask = dvr_get_u32(c.req);
    uint16_t port = dvr_get_u16(c.req);
    if (c.req->error)
        return 0;
    if (slot > 3)
        return DVR_ERR_RANGE;
    Server &s = g_server;
    {
        std::lock_guard<std::mutex> g(s.status_mutex);
        s.subscribers[slot].mask = slot == 0 ? mask : mask & ~DVR_ST_SUBSCRIBER;
        s.subscribers[slot].port = port;
    }
    if (slot == 0)
        dvr_set_status_bits(mask ? DVR_ST_SUBSCRIBER : 0, DVR_ST_SUBSCRIBER, "subscribe");
    return 0;
}

int cmd_nop_u8(Cmd &c)
{
    dvr_get_u8(c.req);
    return 0;
}

int cmd_zero(Cmd &c)
{
    dvr_put_u8(c.out, 0);
    return 0;
}

int cmd_set_clock(Cmd &c)
{
    uint32_t t = dvr_get_u32(c.req);
    if (c.req->error)
        return 0;
    set_system_time(time_t(t));
    return 0;
}

int cmd_get_clock(Cmd &c)
{
    dvr_put_u32(c.out, uint32_t(host_time()));
    return 0;
}

// Posts key until done() holds, for the name wait at most: 0, or -1.  The
// menu drops keys that come while it shows a message (a snapshot's number,
// a storage event, the drives a recording goes to), so a command must see
// its effect: the reply must not say "playing" for a playback that never
// began, nor "stopped" for a recording that goes on.  The key goes again
// only once the menu took it and went back to waiting for keys without the
// effect: a slow machine may take longer than any fixed wait to open a
// file, and a second key that reached the page it opened could end it.
template <typename Done> int post_until(uint32_t key, Done done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_name_wait_ms.load());
    for (;;) {
        uint64_t before = post_key(key);
        for (;;) {
            if (done())
                return 0;
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Waiting again with no key taken since: a key the menu gave
            // back to itself (ui_repost_key) was taken by then.
            uint64_t taken = ui_keys_taken(), settled = ui_keys_settled();
            if (settled > before && settled == taken && !done())
                break;
        }
    }
}

// Posts a key that opens a page until the page's own status bit shows.
int post_until_shown(uint32_t key, uint32_t shown)
{
    return post_until(key, [shown] { return (dvr_get_status() & shown) != 0; });
}

int cmd_record_start(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    dvr_get_u8(c.req);
    uint16_t kbits = dvr_get_u16(c.req);
    if (c.req->error)
        return 0;
    int dev = record_device(device);
    if (dev < 0)
        return DVR_ERR_RANGE;
    if (!status_now().idle())
        return DVR_ERR_STATE;
    if (kbits)
        set_setting("Video[0].BitRate", 1000L * kbits);
    set_setting("Recording.StorageDevice", dev);
    if (g_server.settings_changed) {
        apply_params();
        g_server.settings_changed = false;
    }
    post_key(DVR_BTN_RECORD_PAUSE);
    char name[kFileNameMax + 1];
    if (wait_file_name(name, sizeof name) != 0)
        return DVR_ERR_NO_FILE;
    dvr_set_status_bits(DVR_ST_RECORDING, DVR_ST_RECORDING, name);
    dvr_put_text(c.out, name);
    return 0;
}

int cmd_record_stop(Cmd &)
{
    if (!status_now().recording())
        return DVR_ERR_STATE;
    // A recording that is still closing its file counts as stopped here.
    if (post_until(DVR_BTN_STOP_BACK, [] { return !ui_recording(); }) != 0)
        log_printf("dvr: the recording did not stop in time\n");
    dvr_set_status_bits(0, DVR_ST_RECORDING | DVR_ST_REC_PAUSED, "record stop");
    return 0;
}

int cmd_record_pause(Cmd &, bool pause)
{
    StatusView st = status_now();
    if (!st.recording() || bool(st.word & DVR_ST_REC_PAUSED) == pause)
        return DVR_ERR_STATE;
    dvr_set_recording_state(1, pause);
    dvr_set_status_bits(pause ? DVR_ST_REC_PAUSED : 0, DVR_ST_REC_PAUSED, pause ? "record pause" : "record resume");
    return 0;
}
int cmd_record_pause(Cmd &c) { return cmd_record_pause(c, true); }
int cmd_record_resume(Cmd &c) { return cmd_record_pause(c, false); }

int cmd_seek(Cmd &c)
{
    int16_t n = int16_t(dvr_get_u16(c.req));
    if (c.req->error)
        return 0;
    if (!status_now().playing())
        return DVR_ERR_STATE;
    if (n == 0)
        return 0;
    set_setting("Recording.SeekAmount", std::min(std::abs(int(n)), 255));
    post_key(n < 0 ? DVR_BTN_REW_BACK : DVR_BTN_FF_OK);
    return 0;
}


// Commands 32 and 40: make a file current and play or view it.
int open_file(Cmd &c, uint32_t key, uint32_t bit, uint32_t shown)
{
    uint8_t device = dvr_get_u8(c.req);
    char name[kFileNameMax + 1];
    dvr_get_text(c.req, name, sizeof name);
    if (c.req->error == DVR_ERR_STRING_SIZE) {
        c.req->error = 0;
        return DVR_ERR_RANGE;
    }
    if (c.req->error)
        return 0;
    int dev = file_device(device);
    if (dev < 0 || !valid_name(name))
        return DVR_ERR_RANGE;
    if (!status_now().idle())
        return DVR_ERR_STATE;
    int r = dvr_set_filename(dev, name);
    if (r != 0)
        return r == 6 ? DVR_ERR_NO_MEMORY : DVR_ERR_NO_FILE;
    if (post_until_shown(key, shown) != 0)
        return DVR_ERR_STATE;
    if (bit)
        dvr_set_status_bits(bit, bit, name);
    return 0;
}
int cmd_play(Cmd &c) { return open_file(c, DVR_KEY_PLAY_VIDEO, DVR_ST_PLAYING, DVR_ST_PLAYING); }
int cmd_view(Cmd &c) { return open_file(c, DVR_KEY_VIEW_SNAPSHOT, 0, DVR_ST_SNAPSHOT); }

int cmd_play_stop(Cmd &)
{
    if (!status_now().playing())
        return DVR_ERR_STATE;
    post_key(DVR_BTN_STOP_BACK);
    dvr_set_status_bits(0, DVR_ST_PLAYING | DVR_ST_PLAY_PAUSED, "play stop");
    return 0;
}

int cmd_play_pause(Cmd &, bool pause)
{
    StatusView st = status_now();
    if (!st.playing() || bool(st.word & DVR_ST_PLAY_PAUSED) == pause)
        return DVR_ERR_STATE;
    dvr_set_playback_state(1, pause);
    dvr_set_status_bits(pause ? DVR_ST_PLAY_PAUSED : 0, DVR_ST_PLAY_PAUSED, pause ? "play pause" : "play resume");
    return 0;
}
int cmd_play_pause(Cmd &c) { return cmd_play_pause(c, true); }
int cmd_play_resume(Cmd &c) { return cmd_play_pause(c, false); }

int cmd_play_control(Cmd &c)
{
    uint8_t mode = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (mode > 2)
        return DVR_ERR_RANGE;
    if (!status_now().playing())
        return DVR_ERR_STATE;
    int dir = dvr_get_play_direction();
    if (mode == 1 && dir != 1) {
        set_setting("Recording.SeekAmount", 0);
        post_key(DVR_BTN_FF_OK);
    } else if (mode == 2 && dir != 2) {
        set_setting("Recording.SeekAmount", 0);
        post_key(DVR_BTN_REW_BACK);
    } else if (mode == 0 && dir != 0) {
        post_key(dir == 1 ? DVR_BTN_FF_OK : DVR_BTN_REW_BACK);
    }
    return 0;
}

int cmd_play_direction(Cmd &c)
{
    dvr_put_u8(c.out, uint8_t(dvr_get_play_direction()));
    return 0;
}

int cmd_snapshot(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    uint8_t quality = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    int dev = record_device(device);
    if (dev < 0)
        return DVR_ERR_RANGE;
    uint32_t w = dvr_get_status();
    if (w & (DVR_ST_PLAYING | DVR_ST_MENU | DVR_ST_SNAPSHOT))
        return DVR_ERR_STATE;
    if (quality)
        set_setting("Video[1].JPEGQuality", quality);
    if (!read_video_lock()) {
        dvr_refresh_video_status(); // the word in the reply says why
        return DVR_ERR_NO_VIDEO;
    }
    set_setting("Recording.StorageDevice", dev);
    if (g_server.settings_changed) {
        apply_params();
        g_server.settings_changed = false;
    }
    post_key(DVR_BTN_SNAPSHOT);
    char name[kFileNameMax + 1];
    if (wait_file_name(name, sizeof name) != 0)
        return DVR_ERR_NO_FILE;
    dvr_put_text(c.out, name);
    return 0;
}

int cmd_snapshot_stop(Cmd &)
{
    uint32_t w = dvr_get_status();
    log_printf("view=%d menu=%d\n", !!(w & DVR_ST_SNAPSHOT), !!(w & DVR_ST_MENU));
    if (!(w & DVR_ST_SNAPSHOT) || (w & DVR_ST_MENU))
        return DVR_ERR_STATE;
    log_printf("%s: *****\n", "snapshot_stop");
    post_key(DVR_BTN_STOP_BACK);
    return 0;
}

int cmd_file_count(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    int dev = file_device(device);
    if (dev < 0)
        return DVR_ERR_RANGE;
    dvr_put_u32(c.out, uint32_t(get_filecount(dev)));
    return 0;
}

int cmd_file_name(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    uint32_t index = dvr_get_u32(c.req);
    if (c.req->error)
        return 0;
    int dev = file_device(device);
    if (dev < 0)
        return DVR_ERR_RANGE;
    log_printf("%s: index=%u\n", "get_filename", index);
    if (index >= uint32_t(get_filecount(dev)))
        return DVR_ERR_RANGE;
    dvr_put_text(c.out, g_server.files[index].c_str());
    return 0;
}

int cmd_file_delete(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    const char *name = dvr_get_text_ref(c.req);
    if (c.req->error)
        return 0;
    int dev = file_device(device);
    if (dev < 0 || !valid_name(name))
        return DVR_ERR_RANGE;
    int r = filesys_delete(dev, name, nullptr);
    dvr_mark_file_list_dirty();
    if (r == -EINVAL)
        return DVR_ERR_RANGE;
    return r == 0 ? 0 : DVR_ERR_NO_FILE;
}

int cmd_file_rename(Cmd &c)
{
    uint8_t device = dvr_get_u8(c.req);
    const char *from = dvr_get_text_ref(c.req);
    const char *to = dvr_get_text_ref(c.req);
    if (c.req->error)
        return 0;
    int dev = file_device(device);
    if (dev < 0 || !valid_name(from) || !valid_name(to))
        return DVR_ERR_RANGE;
    int r = filesys_rename(dev, from, to);
    dvr_mark_file_list_dirty();
    if (r == 0)
        return 0;
    if (r == -2 || r == -EINVAL)
        return DVR_ERR_RANGE; // the new name exists, or a name is not a plain file name
    if (r == -1 || r == -3)
        return DVR_ERR_RENAME;
    return DVR_ERR_NO_FILE;
}

int cmd_osd_text(Cmd &c)
{
    uint8_t id = dvr_get_u8(c.req);
    const char *text = dvr_get_text_ref(c.req);
    if (c.req->error)
        return 0;
    if (id > kOsdBlock)
        return DVR_ERR_RANGE;
    std::string t = block_text(text);
    log_printf("set_osd_text %d %s\n", id, t.c_str());
    if (id == kOsdBlock) {
        set_setting_text("Video[0].OSD.Message", t.c_str());
    } else {
        g_server.blocks[id].text = t;
        g_server.blocks[id].has_text = true;
    }
    redraw_block(id);
    return 0;
}

int cmd_osd_position(Cmd &c)
{
    uint8_t id = dvr_get_u8(c.req);
    uint16_t y = dvr_get_u16(c.req);
    uint16_t x = dvr_get_u16(c.req);
    if (c.req->error)
        return 0;
    if (id > kOsdBlock || y >= 600 || x >= 800)
        return DVR_ERR_RANGE;
    log_printf("set_osd_position %d %d %d\n", id, y, x);
    if (id == kOsdBlock) {
        set_setting("Video[0].OSD.Y", y);
        set_setting("Video[0].OSD.X", x);
    } else {
        g_server.blocks[id].y = y;
        g_server.blocks[id].x = x;
    }
    redraw_block(id);
    return 0;
}

int cmd_osd_byte(Cmd &c, const char *what, const char *setting, uint8_t TextBlock::*field)
{
    uint8_t id = dvr_get_u8(c.req);
    uint8_t v = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (id > kOsdBlock)
        return DVR_ERR_RANGE;
    log_printf("%s %d %d\n", what, id, v);
    if (id == kOsdBlock)
        set_setting(setting, v);
    else
        g_server.blocks[id].*field = v;
    redraw_block(id);
    return 0;
}
int cmd_osd_enable(Cmd &c) { return cmd_osd_byte(c, "set_osd_enable", "Video[0].OSD.Enabled", &TextBlock::enable); }
int cmd_osd_background(Cmd &c)
{
    return cmd_osd_byte(c, "set_osd_background", "Video[0].OSD.Transparent", &TextBlock::background);
}

int cmd_osd_formats(Cmd &c)
{
    uint8_t date = dvr_get_u8(c.req);
    uint8_t time = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (date > 13 || time > 6)
        return DVR_ERR_RANGE;
    set_setting("Video[0].OSD.DateFormat", date);
    set_setting("Video[0].OSD.TimeFormat", time);
    redraw_block(kOsdBlock);
    return 0;
}

int cmd_osd_get_formats(Cmd &c)
{
    dvr_put_u8(c.out, params()->Video[0].OSD.DateFormat);
    dvr_put_u8(c.out, params()->Video[0].OSD.TimeFormat);
    return 0;
}

int cmd_osd_info(Cmd &c)
{
    uint8_t id = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (id > kOsdBlock)
        return DVR_ERR_RANGE;
    if (id == kOsdBlock) {
        const OverlayOsdRecord &r = params()->Video[0].OSD;
        dvr_put_u8(c.out, r.Enabled);
        dvr_put_u8(c.out, r.Transparent);
        dvr_put_u16(c.out, uint16_t(r.Y));
        dvr_put_u16(c.out, uint16_t(r.X));
    } else {
        const TextBlock &b = g_server.blocks[id];
        dvr_put_u8(c.out, b.enable);
        dvr_put_u8(c.out, b.background);
        dvr_put_u16(c.out, b.y);
        dvr_put_u16(c.out, b.x);
    }
    return 0;
}

int cmd_upload_start(Cmd &c)
{
    uint8_t slot = dvr_get_u8(c.req);
    uint16_t size = dvr_get_u16(c.req);
    if (c.req->error)
        return 0;
    if (slot >= kUploadSlots || size < 1)
        return DVR_ERR_RANGE;
    UploadSlot &u = g_server.uploads[slot];
    u.data.reset(new (std::nothrow) uint8_t[size]());
    u.size = u.data ? size : 0;
    return u.data ? 0 : DVR_ERR_NO_MEMORY;
}

int cmd_upload_data(Cmd &c)
{
    uint8_t slot = dvr_get_u8(c.req);
    uint16_t offset = dvr_get_u16(c.req);
    std::span<const uint8_t> data = dvr_get_block(c.req);
    if (c.req->error)
        return 0;
    if (slot >= kUploadSlots)
        return DVR_ERR_RANGE;
    UploadSlot &u = g_server.uploads[slot];
    if (!u.data || offset > u.size)
        return DVR_ERR_RANGE;
    size_t n = std::min(data.size(), size_t(u.size - offset));
    if (n)
        memcpy(u.data.get() + offset, data.data(), n);
    return 0;
}

int cmd_upload_show(Cmd &c)
{
    uint8_t slot = dvr_get_u8(c.req);
    uint8_t flag = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (slot >= kUploadSlots || flag > 1)
        return DVR_ERR_RANGE;
    UploadSlot &u = g_server.uploads[slot];
    if (!u.data)
        return DVR_ERR_RANGE;
    OverlayMessage m{};
    m.flags = slot; // channel 0
    m.x = g_server.blocks[slot].x;
    m.y = g_server.blocks[slot].y;
    m.z = 8; // opaque
    m.length = uint32_t(u.size);
    m.data = std::move(u.data);
    u.size = 0;
    int r = overlay_message(&m);
    if (r != 0)
        log_printf("dvr: image of slot %d refused\n", slot);
    overlay_copy_channel(0, 3);
    return 0;
}

int cmd_capture_set(Cmd &c)
{
    uint8_t index = dvr_get_u8(c.req);
    uint8_t value = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (index > 7 || value > kCaptureLimits[index])
        return DVR_ERR_RANGE;
    set_setting(kCaptureSettings[index], index == 3 ? int8_t(value) : value);
    return 0;
}

int cmd_capture_get(Cmd &c)
{
    uint8_t index = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    dvr_put_u8(c.out, index <= 7 ? uint8_t(get_setting(kCaptureSettings[index])) : 0);
    return 0;
}

int cmd_standard_set(Cmd &c)
{
    uint8_t standard = dvr_get_u8(c.req);
    uint8_t interpolate = dvr_get_u8(c.req);
    uint8_t rate = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (standard > 1 || interpolate > 1 || !(rate == 0 || rate == 1 || rate == 2 || rate == 4))
        return DVR_ERR_RANGE;
    set_setting_text("Capture.Standard", standard == 1 ? "PAL" : "NTSC");
    set_setting("Capture.Interpolate", interpolate);
    // The frame divisor itself: its text form depends on the standard.
    params()->Video[0].FrameRate = uint8_t(rate + 1);
    g_server.settings_changed = true;
    return 0;
}

int cmd_standard_get(Cmd &c)
{
    const ParamBlock *p = params();
    dvr_put_u8(c.out, p->Capture.Standard != 5);
    dvr_put_u8(c.out, p->Capture.Interpolate);
    dvr_put_u8(c.out, uint8_t(p->Video[0].FrameRate - 1));
    return 0;
}

int cmd_audio_input(Cmd &c)
{
    uint8_t input = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (input > 1)
        return DVR_ERR_RANGE;
    set_setting("Audio.Input", input);
    return 0;
}

int cmd_audio_volume(Cmd &c)
{
    uint8_t which = dvr_get_u8(c.req);
    uint8_t volume = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (which < 1 || which > 3 || volume > 119)
        return DVR_ERR_RANGE;
    if (which & 1)
        set_setting("Audio.VolumeLeft", volume);
    if (which & 2)
        set_setting("Audio.VolumeRight", volume);
    return 0;
}

int cmd_audio_mute(Cmd &c)
{
    uint8_t which = dvr_get_u8(c.req);
    uint8_t on = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (which < 1 || which > 3 || on > 1)
        return DVR_ERR_RANGE;
    uint8_t mute = params()->Audio.Mute;
    mute = on ? uint8_t(mute | which) : uint8_t(mute & ~which);
    set_setting("Audio.Mute", mute);
    return 0;
}

int cmd_audio_agc(Cmd &c)
{
    uint8_t which = dvr_get_u8(c.req);
    uint8_t on = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (which < 1 || which > 3 || on > 1)
        return DVR_ERR_RANGE;
    if (which & 1)
        set_setting("Audio.AGCLeft", on);
    if (which & 2)
        set_setting("Audio.AGCRight", on);
    return 0;
}

int cmd_audio_state(Cmd &c)
{
    const ParamBlock *p = params();
    dvr_put_u8(c.out, p->Audio.Input);
    dvr_put_u8(c.out, p->Audio.VolumeLeft);
    dvr_put_u8(c.out, p->Audio.VolumeRight);
    dvr_put_u8(c.out, p->Audio.Mute & 1);
    dvr_put_u8(c.out, (p->Audio.Mute >> 1) & 1);
    dvr_put_u8(c.out, p->Audio.AGCLeft);
    dvr_put_u8(c.out, p->Audio.AGCRight);
    return 0;
}

int cmd_count_set(Cmd &c)
{
    uint8_t ch = dvr_get_u8(c.req);
    uint32_t count = dvr_get_u32(c.req);
    if (c.req->error)
        return 0;
    if (ch > 3)
        return DVR_ERR_RANGE;
    encoder_set_count(ch, int32_t(count));
    return 0;
}

int cmd_count_get(Cmd &c)
{
    uint8_t ch = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (ch > 3)
        return DVR_ERR_RANGE;
    dvr_put_u32(c.out, uint32_t(encoder_get_count(ch)));
    return 0;
}

int cmd_scale_set(Cmd &c)
{
    uint8_t ch = dvr_get_u8(c.req);
    double scale = dvr_get_double(c.req);
    if (c.req->error)
        return 0;
    if (ch > 3)
        return DVR_ERR_RANGE;
    if (!std::isfinite(scale) || std::fabs(scale) > 3.4e38)
        return DVR_ERR_RANGE;
    log_printf("%s: chan=%d scalar=%f\n", "set_encoder_scalar", ch, scale);
    set_encoder_scalar(ch, float(scale));
    return 0;
}

int cmd_offboard(Cmd &c)
{
    uint8_t ch = dvr_get_u8(c.req);
    uint8_t offboard = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (ch > 3)
        return DVR_ERR_RANGE;
    if (offboard) {
        log_printf("using offboard encoder, disabling PIC\n");
        encoder_set_offboard(ch, 1);
    }
    return 0;
}

int cmd_scale_get(Cmd &c)
{
    uint8_t ch = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    if (ch > 3)
        return DVR_ERR_RANGE;
    dvr_put_double(c.out, get_encoder_scalar(ch));
    dvr_put_u8(c.out, encoder_offboard(ch) || ch > 1 ? 1 : 0);
    return 0;
}

int cmd_menu_leave(Cmd &c)
{
    uint8_t ok = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    // The menu closes in the UI thread; give it a bounded time.
    for (int i = 0; i < 100 && (dvr_get_status() & DVR_ST_MENU); i++) {
        post_key(DVR_BTN_ESC);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ok)
        post_key(DVR_BTN_MENU_OK);
    return 0;
}

int cmd_menu_updown(Cmd &c)
{
    uint8_t up = dvr_get_u8(c.req);
    if (c.req->error)
        return 0;
    post_key(up ? DVR_BTN_UP : DVR_BTN_DOWN);
    return 0;
}

int cmd_menu_ok(Cmd &c)
{
    post_key(DVR_BTN_MENU_OK);
    dvr_put_u8(c.out, 0);
    dvr_put_u8(c.out, 0);
    dvr_put_text(c.out, "");
    return 0;
}

int cmd_menu_esc(Cmd &)
{
    post_key(DVR_BTN_ESC);
    return 0;
}

int cmd_log(Cmd &c)
{
    // As much as a reply holds: type, status, the text and its 0, checksum.
    char text[DVR_PACKET_MAX - 3];
    size_t n = log_ring_consume(text, sizeof text - 1);
    text[std::min(n, sizeof text - 1)] = 0;
    dvr_put_text(c.out, text);
    c.status_word = false;
    return 0;
}

struct CommandRow {
    uint8_t code;
    int (*run)(Cmd &);
};

const CommandRow kCommands[] = {
    {1, cmd_firmware},       {2, cmd_model},          {3, cmd_nop},
    {4, cmd_subscribe},      {5, cmd_nop_u8},         {9, cmd_zero},
    {10, cmd_set_clock},     {11, cmd_get_clock},     {20, cmd_record_start},
    {21, cmd_record_stop},   {22, cmd_record_pause},  {23, cmd_record_resume},
    {31, cmd_seek},          {32, cmd_play},          {33, cmd_play_stop},
    {34, cmd_play_pause},    {35, cmd_play_resume},   {36, cmd_play_control},
    {39, cmd_play_direction}, {40, cmd_view},         {41, cmd_snapshot},
    {43, cmd_snapshot_stop}, {50, cmd_file_count},    {52, cmd_file_name},
    {53, cmd_file_delete},   {54, cmd_file_rename},   {60, cmd_osd_text},
    {61, cmd_osd_position},  {62, cmd_osd_enable},    {63, cmd_osd_background},
    {64, cmd_osd_formats},   {65, cmd_osd_get_formats}, {69, cmd_osd_info},
    {70, cmd_upload_start},  {71, cmd_upload_data},   {72, cmd_upload_show},
    {80, cmd_capture_set},   {81, cmd_capture_get},   {100, cmd_standard_set},
    {101, cmd_standard_get}, {110, cmd_audio_input},  {111, cmd_audio_volume},
    {112, cmd_audio_mute},   {113, cmd_audio_agc},    {119, cmd_audio_state},
    {120, cmd_count_set},    {121, cmd_count_get},    {122, cmd_scale_set},
    {123, cmd_offboard},     {129, cmd_scale_get},    {140, cmd_menu_leave},
    {141, cmd_menu_updown},  {142, cmd_menu_ok},      {143, cmd_menu_esc},
    {253, cmd_log},
};

// Status events go to 127.0.0.1 at the port the subscriber gave: only the
// loopback network reaches the service that takes subscriptions.
void send_event(const Subscriber &sub, uint32_t word, uint32_t changed, const char *label)
{
    Server &s = g_server;
    std::lock_guard<std::mutex> g(s.event_mutex);
    if (s.event_fd < 0 || sub.port == 0)
        return;
    DvrPacket e;
    dvr_packet_event(&e, DVR_EVENT_STATUS);
    dvr_put_u32(&e, word);
    dvr_put_u32(&e, changed);
    // A label too long for the packet is cut, never the event dropped.
    char text[DVR_PACKET_MAX - 12];
    snprintf(text, sizeof text, "%s", label ? label : "");
    dvr_put_text(&e, text);
    dvr_packet_checksum(&e);
    uint8_t frame[DVR_FRAME_MAX + 1];
    size_t n = dvr_packet_frame(&e, frame, sizeof frame);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sub.port);
    if (n && sendto(s.event_fd, frame, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        log_printf("dvr: event to port %d: %s\n", sub.port, strerror(errno));
}

} // namespace

int dvr_server_init(ParamBlock *p)
{
    Server &s = g_server;
    std::lock_guard<std::mutex> g(s.status_mutex);
    s.params = p;
    s.event_fd = -1;
    for (int i = 0; i < 4; i++)
        s.subscribers[i] = Subscriber{0, 0, i == 0};
    s.list_dirty = 1;
    return 0;
}

void dvr_server_shutdown(void)
{
    dvr_set_status_bits(DVR_ST_SHUTDOWN, DVR_ST_SHUTDOWN, "shutdown");
    Server &s = g_server;
    std::lock_guard<std::mutex> g(s.dispatch_mutex);
    for (UploadSlot &u : s.uploads) {
        u.data.reset();
        u.size = 0;
    }
    for (TextBlock &b : s.blocks)
        b = TextBlock{};
    s.files.clear();
    s.have_list = false;
}

void dvr_server_set_name_wait(int ms) { g_name_wait_ms = ms; }

uint32_t dvr_get_status(void)
{
    std::lock_guard<std::mutex> g(g_server.status_mutex);
    return g_server.status;
}

void dvr_set_status_bits(uint32_t value, uint32_t mask, const char *label)
{
    if (!mask)
        return;
    Server &s = g_server;
    std::lock_guard<std::mutex> g(s.status_mutex);
    uint32_t old = s.status;
    uint32_t now = (old & ~mask) | (value & mask);
    if (now == old)
        return;
    s.status = now;
    uint32_t changed = old ^ now;
    for (const Subscriber &sub : s.subscribers)
        if (sub.mask & changed)
            send_event(sub, now, changed & sub.mask, label);
}

void set_video_status(int on)
{
    g_capture_video = on ? 1 : 0;
    dvr_refresh_video_status();
}

void dvr_refresh_video_status(void)
{
    int on = g_capture_video.load() && read_video_lock();
    dvr_set_status_bits(on ? DVR_ST_VIDEO : 0, DVR_ST_VIDEO, "video");
}

void dvr_server_set_event_socket(int fd)
{
    std::lock_guard<std::mutex> g(g_server.event_mutex);
    g_server.event_fd = fd;
}
void set_wifi_status(int on) { dvr_set_status_bits(on ? DVR_ST_WIFI : 0, DVR_ST_WIFI, "wifi"); }
void set_mem_attached(int on) { dvr_set_status_bits(on ? DVR_ST_STORAGE : 0, DVR_ST_STORAGE, "storage"); }

void set_recording_state(int recording, int paused)
{
    dvr_set_status_bits((recording ? DVR_ST_RECORDING : 0) | (paused ? DVR_ST_REC_PAUSED : 0),
                        DVR_ST_RECORDING | DVR_ST_REC_PAUSED, "recording");
}

void dvr_mark_file_list_dirty(void) { g_server.list_dirty = 1; }

void set_encoder_scalar(int channel, float scale)
{
    if (channel < 0 || channel > 3)
        return;
    if (channel >= 2) {
        std::lock_guard<std::mutex> g(g_encoder_mutex);
        g_scale[channel] = scale;
        return;
    }
    encoder_set_scale(channel, scale); // the encoder's own word
    if (get_encoder_scalar(channel) == scale)
        return; // settings are written only when they change
    int sel = params()->Encoder[channel].ScaleSelect & 1;
    char name[48], text[32];
    snprintf(name, sizeof name, "Encoder[%d].ScaleFactor[%d]", channel, sel);
    snprintf(text, sizeof text, "%.7g", double(scale));
    if (const char *err = param_set_string(name, text))
        log_printf("dvr: %s=%s refused: %s\n", name, text, err);
    else
        param_save_request();
}

float get_encoder_scalar(int channel)
{
    if (channel < 0 || channel > 3)
        return 0.0f;
    if (channel >= 2) {
        std::lock_guard<std::mutex> g(g_encoder_mutex);
        return g_scale[channel];
    }
    const ParamEncoder &e = params()->Encoder[channel];
    float scale;
    memcpy(&scale, &e.ScaleFactor[e.ScaleSelect & 1], sizeof scale);
    return scale;
}

namespace {

// An outside device's hold on channel 0's scale and unit (see
// encoder_session_begin): what it set, and the user's values to put back.
struct EncoderSession {
    std::mutex mutex;
    bool active = false;
    bool set = false; // the device has set its values
    int sel = 0;      // the ScaleFactor/ScaleLabel element it holds
    float user_scale = 1.0f, device_scale = 1.0f;
    char user_unit[sizeof ParamEncoder::ScaleLabel[0]] = "";
    char device_unit[sizeof ParamEncoder::ScaleLabel[0]] = "";
} g_session;

bool same_unit(const char *a, const char *b) { return strncmp(a, b, sizeof g_session.user_unit) == 0; }

// Labels in the settings need not end with a 0 inside their field.
void copy_unit(char *to, const char *from)
{
    size_t n = strnlen(from, sizeof g_session.user_unit - 1);
    memmove(to, from, n);
    to[n] = 0;
}

float scale_of(const ParamEncoder &e, int sel)
{
    float f;
    memcpy(&f, &e.ScaleFactor[sel], sizeof f);
    return f;
}

void set_channel0(int sel, float scale, const char *unit)
{
    char name[48], text[32];
    snprintf(name, sizeof name, "Encoder[0].ScaleFactor[%d]", sel);
    snprintf(text, sizeof text, "%.9g", double(scale));
    if (const char *err = param_set_string(name, text))
        log_printf("dvr: %s=%s refused: %s\n", name, text, err);
    snprintf(name, sizeof name, "Encoder[0].ScaleLabel[%d]", sel);
    if (const char *err = param_set_string(name, unit))
        log_printf("dvr: %s refused: %s\n", name, err);
    encoder_set_scale(0, scale);
}

// The save filter: a copy to be saved holds the user's values where the
// device's are in force.
void session_filter(ParamBlock *copy)
{
    EncoderSession &s = g_session;
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.active || !s.set)
        return;
    ParamEncoder &e = copy->Encoder[0];
    if (scale_of(e, s.sel) == s.device_scale)
        memcpy(&e.ScaleFactor[s.sel], &s.user_scale, sizeof s.user_scale);
    if (same_unit(e.ScaleLabel[s.sel], s.device_unit))
        copy_unit(e.ScaleLabel[s.sel], s.user_unit);
}

} // namespace

void encoder_session_begin(void)
{
    EncoderSession &s = g_session;
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.active)
        return;
    const ParamEncoder &e = params()->Encoder[0];
    s.sel = e.ScaleSelect & 1;
    s.user_scale = scale_of(e, s.sel);
    copy_unit(s.user_unit, e.ScaleLabel[s.sel]);
    s.set = false;
    s.active = true;
    param_set_save_filter(session_filter);
}

void encoder_session_set(float scale, const char *unit)
{
    EncoderSession &s = g_session;
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.active)
        return;
    const ParamEncoder &e = params()->Encoder[0];
    // Values that are neither the device's nor the ones held were set by the
    // user meanwhile (the menus): they are the ones to put back.
    float live = scale_of(e, s.sel);
    if (!s.set || live != s.device_scale)
        s.user_scale = live;
    if (!s.set || !same_unit(e.ScaleLabel[s.sel], s.device_unit))
        copy_unit(s.user_unit, e.ScaleLabel[s.sel]);
    s.device_scale = scale;
    copy_unit(s.device_unit, unit);
    s.set = true;
    if (live != scale || !same_unit(e.ScaleLabel[s.sel], s.device_unit))
        set_channel0(s.sel, scale, s.device_unit);
}

void encoder_session_end(void)
{
    EncoderSession &s = g_session;
    std::lock_guard<std::mutex> g(s.mutex);
    if (!s.active)
        return;
    s.active = false;
    param_set_save_filter(nullptr);
    if (!s.set)
        return;
    const ParamEncoder &e = params()->Encoder[0];
    float scale = scale_of(e, s.sel) == s.device_scale ? s.user_scale : scale_of(e, s.sel);
    char unit[sizeof s.user_unit];
    copy_unit(unit, same_unit(e.ScaleLabel[s.sel], s.device_unit) ? s.user_unit : e.ScaleLabel[s.sel]);
    set_channel0(s.sel, scale, unit);
    s.set = false;
}

size_t dvr_answer_frame(std::span<const uint8_t> frame, uint8_t *out, size_t cap)
{
    DvrPacket req, reply;
    int err = dvr_packet_receive(&req, frame);
    if (err == DVR_ERR_SHORT || err == DVR_ERR_LONG)
        return 0; // noise, or not one frame
    // Only a request is answered, also when its checksum failed (its
    // sender learns at once instead of waiting out its time).  Answering a
    // reply or an event could start an exchange without end with a peer
    // that does the same, or with a line that echoes.
    if (req.data[0] != DVR_TYPE_REQUEST)
        return 0;
    dvr_packet_reply(&reply);
    if (err != 0) {
        dvr_packet_set_status(&reply, uint8_t(err));
    } else {
        dvr_get_u8(&req); // the type
        dvr_dispatch_command(&req, &reply);
    }
    dvr_packet_checksum(&reply);
    return dvr_packet_frame(&reply, out, cap);
}

int dvr_dispatch_command(DvrPacket *request, DvrPacket *reply)
{
    uint8_t code = dvr_get_u8(request);
    if (request->error) {
        dvr_packet_set_status(reply, DVR_ERR_MISSING_ARG);
        return reply->data[1];
    }
    const CommandRow *row = nullptr;
    for (const CommandRow &r : kCommands)
        if (r.code == code)
            row = &r;
    if (!row) {
        dvr_packet_set_status(reply, DVR_ERR_NOT_SUPPORTED);
        dvr_put_u32(reply, dvr_get_status());
        return DVR_ERR_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> g(g_server.dispatch_mutex);
    Cmd c{request, reply};
    g_server.settings_changed = false;
    int status = row->run(c);
    if (request->error) {
        // Missing arguments, or a text too large for its buffer: nothing ran.
        status = request->error == DVR_ERR_MISSING_DATA ? int(DVR_ERR_MISSING_ARG) : int(request->error);
    }
    if (g_server.settings_changed) {
        apply_params();
        g_server.settings_changed = false;
    }
    if (status == 0 && reply->error)
        status = reply->error; // results that do not fit are not sent cut
    if (status != 0)
        dvr_packet_set_status(reply, uint8_t(status));
    if (c.status_word || status != 0)
        dvr_put_u32(reply, dvr_get_status());
    return status;
}
