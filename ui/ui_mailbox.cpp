// The UI mailbox: one pending key word and one message word, written by any
// thread and read by the overlay thread in ui_wait_event, which also keeps
// the status line (storage messages, custom texts) and the recording status
// line up to date while it waits.

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/hw.h"
#include "core/log.h"
#include "core/quit.h"
#include "recording/filesys.h"
#include "ui/ui_state.h"
#include "ui/osd.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"

namespace {

struct UiMailbox {
    std::mutex lock;
    std::condition_variable cond;
    uint32_t key = 0;
    int message = -1;              // -1 none, -2 custom text, 0..7 storage event
    char custom[128] = "";         // copy of the posted text
    int suppress = -1;             // the next internal-inserted message
    int64_t status_deadline = 0;   // ms, 0 none
    int click_pending = 0;
    int click_x = 0, click_y = 0;
    bool attached[2] = {false, false}; // storage present, by the events
    uint64_t taken = 0;            // key words taken or dropped so far
    uint64_t settled = 0;          // taken when a wait for a key last began
};
UiMailbox mailbox;

// The status line shown now (overlay thread only).
OsdRect status_rect{0, 0, 0, 0};
std::mutex view_lock;
char status_view[128] = "";

} // namespace

int64_t ui_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void post_key_event(uint32_t key)
{
    if (key != 0)
        log_printf("%s: %08x\n", __func__, key);
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.key = key;
    }
    mailbox.cond.notify_all();
}

void ui_wake(void)
{
    { std::lock_guard<std::mutex> lock(mailbox.lock); }
    mailbox.cond.notify_all();
}

void ui_repost_key(uint32_t key)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    mailbox.key |= key;
}

void ui_drop_key(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    if (mailbox.key != 0)
        mailbox.taken++;
    mailbox.key = 0;
}

uint64_t ui_keys_taken(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    return mailbox.taken;
}

uint64_t ui_keys_settled(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    return mailbox.settled;
}

uint32_t ui_peek_key(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    return mailbox.key;
}

void post_custom_event(const char *text)
{
    log_printf("custom event: %s\n", text ? text : "");
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        snprintf(mailbox.custom, sizeof mailbox.custom, "%s", text ? text : "");
        mailbox.message = -2;
    }
    mailbox.cond.notify_all();
}

void filesys_event(int device, int event)
{
    int word = device | event << 1;
    if (device < 0 || device > 1 || event < 0 || word >= 8) {
        log_printf("%s: invalid storage_device=%d event=%d\n", __func__, device, event);
        return;
    }
    log_printf("%s: device=%d event=%d\n", __func__, device, event);
    bool attached;
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.message = word;
        // Kept from the events themselves: the storage code calls in with
        // its own lock released, and asking it back here could wait on it.
        if (event == 0)
            mailbox.attached[device] = true;
        else if (event == 1)
            mailbox.attached[device] = false;
        attached = mailbox.attached[0] || mailbox.attached[1];
    }
    ui_state_set(attached ? UI_ST_STORAGE : 0, UI_ST_STORAGE, "filesys_event");
    mailbox.cond.notify_all();
}

void ui_post_click(int x, int y)
{
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.click_pending = 1;
        mailbox.click_x = x;
        mailbox.click_y = y;
        mailbox.key = DVR_KEY_MOUSE_EVENT;
    }
    mailbox.cond.notify_all();
}

int ui_take_click(int *x, int *y)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    if (!mailbox.click_pending)
        return 0;
    mailbox.click_pending = 0;
    *x = mailbox.click_x;
    *y = mailbox.click_y;
    return 1;
}

int ui_click_pending(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    return mailbox.click_pending;
}

void ui_status_view(char *out, size_t size)
{
    std::lock_guard<std::mutex> lock(view_lock);
    snprintf(out, size, "%s", status_view);
}

namespace {

void status_erase(void)
{
    if (status_rect.width > 0) {
        OsdRect r{status_rect.x - 4, status_rect.y - 4, status_rect.width + 8, status_rect.height + 8};
        fillSquare(&r, 0, 0);
        status_rect.width = 0;
    }
    std::lock_guard<std::mutex> lock(view_lock);
    status_view[0] = '\0';
}

// Shows the message word m (storage event, custom text) in the status line.
// Returns -1 when the caller must end the wait (the reboot path).
int show_message(Ui *ui, int m, const char *custom)
{
    ParamBlock *p = ui->params;
    int text = m;
    if (m >= 0) {
        int device = m & 1, event = m >> 1;
        if (event == 1 && ui_recording()) {
            OsdRect r{100, 100, 0, 0};
            const char *a = ui_text(UI_TXT_STORAGE_REMOVED_DURING_RECORDING),
                       *b = ui_text(UI_TXT_RECORDING_LOST_DEVICE_RESTARTING);
            OsdRect box{95, 95, 16L * std::max(ui_char_count(a), ui_char_count(b)) + 10, 44};
            fillSquare(&box, 0, 7);
            osd_draw_text(&r, a, ui_char_count(a), OSD_WHITE);
            r = {100, 118, 0, 0};
            osd_draw_text(&r, b, ui_char_count(b), OSD_WHITE);
            osd_flip();
            log_printf("%s\n%s\n", a, b);
            for (int n = 0; n < 50 && get_quit_code() == QUIT_RUN; n++)
                quit_wait(100);
            // The board restarts: the quit code 2 ends the process as a reboot
            // (main runs reboot through the command runner).
            set_quit_code(QUIT_REBOOT);
            return -1;
        }
        if (m == 0) {
            std::lock_guard<std::mutex> lock(mailbox.lock);
            text = p->DVR_DisableExtPorts ? 4 : mailbox.suppress;
            mailbox.suppress = 0;
        } else if (m == 2) {
            text = p->DVR_DisableExtPorts ? 5 : 2;
        } else if (event == 2) {
            text = p->DVR_DisableExtPorts ? 316 : (device ? 315 : 314);
            if (text % 2 == 0) {
                std::lock_guard<std::mutex> lock(mailbox.lock);
                mailbox.suppress = 0;
            }
        } else if (event == 3) {
            text = 412;
        }
        if (text < 0)
            return 0;
    }
    status_erase();
    const char *s = m == -2 ? custom : ui_text(text);
    if (s[0] == '\0') {
        osd_flip();
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.status_deadline = 0;
        return 0;
    }
    int count = ui_char_count(s);
    if (count > 44)
        count = 44;
    long x = ui->width - 50 - 16L * count;
    if (x < 0)
        x = 0;
    status_rect = {x, 50, 0, 0};
    OsdRect box{x - 4, 46, 16L * count + 8, 24};
    fillSquare(&box, 0, ui->menu_level);
    osd_draw_text(&status_rect, s, count, OSD_WHITE);
    osd_flip();
    {
        std::lock_guard<std::mutex> lock(view_lock);
        snprintf(status_view, sizeof status_view, "%s", s);
    }
    log_printf("status: %s\n", s);
    std::lock_guard<std::mutex> lock(mailbox.lock);
    mailbox.status_deadline = ui_now_ms() + 2000;
    return 0;
}

} // namespace

uint32_t ui_wait_event_ms(Ui *ui, int ms)
{
    int64_t end = ui_now_ms() + (ms > 0 ? ms : 0);
    {
        std::lock_guard<std::mutex> lock(mailbox.lock);
        mailbox.settled = mailbox.taken;
    }
    for (;;) {
        if (get_quit_code() != QUIT_RUN)
            return 0;
        // Images for the display come in while a menu waits for keys too.
        ui_take_display_messages();
        uint32_t key = 0;
        int message = -1;
        char custom[128];
        bool tick_due = false;
        int64_t tick_at = 0;
        {
            std::unique_lock<std::mutex> lock(mailbox.lock);
            int64_t now = ui_now_ms();
            // While recording, no wait runs longer than a second, and a
            // status text beside the recording line stays a second.  (Set
            // anew each pass, the deadline would never come for the passes
            // that are more often than a second.)
            if (ui_recording() && (mailbox.status_deadline == 0 || mailbox.status_deadline > now + 1000))
                mailbox.status_deadline = now + 1000;
            int64_t wake = mailbox.status_deadline && mailbox.status_deadline < end ? mailbox.status_deadline : end;
            if (ui_recording() && !ui_recording_paused()) {
                // Rounded up, and a millisecond on: a wake-up just short of
                // the second would find it not begun (the tick itself counts
                // each second of the clock once, see ui_recording_tick).
                uint32_t ticks = 90000 - get_hw_timestamp() % 90000;
                tick_at = now + (ticks + 89) / 90 + 1;
                if (tick_at <= wake) {
                    wake = tick_at;
                    tick_due = true;
                }
            }
            // Quit is seen within a fifth of a second.
            int64_t limit = now + 200;
            if (mailbox.key == 0 && mailbox.message == -1 && wake > now) {
                auto until = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(std::min(wake, limit) - now);
                mailbox.cond.wait_until(lock, until);
            }
            key = mailbox.key;
            mailbox.key = 0;
            if (key != 0)
                mailbox.taken++;
            message = mailbox.message;
            mailbox.message = -1;
            if (message == -2)
                memcpy(custom, mailbox.custom, sizeof custom);
        }
        if (message != -1 && show_message(ui, message, custom) < 0)
            return 0;
        int64_t now = ui_now_ms();
        if (tick_due && now >= tick_at)
            ui_recording_tick(ui);
        int64_t deadline;
        {
            std::lock_guard<std::mutex> lock(mailbox.lock);
            deadline = mailbox.status_deadline;
            if (deadline && now >= deadline)
                mailbox.status_deadline = 0;
        }
        if (deadline && now >= deadline) {
            status_erase();
            osd_flip();
        }
        if (key != 0)
            return key;
        if (now >= end)
            return 0;
    }
}

uint32_t ui_wait_event(Ui *ui, int seconds) { return ui_wait_event_ms(ui, seconds * 1000); }

void ui_mailbox_reset(void)
{
    std::lock_guard<std::mutex> lock(mailbox.lock);
    mailbox.key = 0;
    mailbox.message = -1;
    mailbox.suppress = -1;
    mailbox.status_deadline = 0;
    mailbox.click_pending = 0;
    std::lock_guard<std::mutex> view(view_lock);
    status_view[0] = '\0';
}
