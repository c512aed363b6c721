// The "overlay" thread: creates the OSD planes for the display's standard,
// runs the menu (ui_start, then ui_key_dispatch until quit) and recreates
// the planes when the display's standard changes.  It also takes the
// images the web upload addresses to the display channel.

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/board.h"
#include "core/log.h"
#include "core/display_control.h"
#include "core/quit.h"
#include "core/workers.h"
#include "ui/osd.h"
#include "ui/osd_image.h"
#include "ui/ui.h"
#include "ui/ui_internal.h"
#include "video_overlay/overlay.h"

namespace {

// Messages for the display channel; the thread consumes them at its next
// pass, so a sender never waits for a buffer that does not come back.
std::mutex message_lock;
std::deque<OverlayMessage> messages;
const size_t kMaxMessages = 4;
const uint32_t kMaxMessageBytes = 1048576 - 12;

} // namespace

void ui_take_display_messages(void)
{
    std::deque<OverlayMessage> taken;
    {
        std::lock_guard<std::mutex> lock(message_lock);
        taken.swap(messages);
    }
    if (!osd_ready())
        return;
    for (OverlayMessage &m : taken) {
        log_printf("overlay: display channel message layer=%u length=%u at %d,%d\n", m.flags & 0x0F, m.length, m.x,
                   m.y);
        osd_image_message(&m);
    }
}

int overlay_send_message(OverlayMessage *message)
{
    if (message == nullptr)
        return -1;
    if (message->length > kMaxMessageBytes) {
        log_printf("overlay: display message of %u bytes refused\n", message->length);
        message->data.reset();
        return -1;
    }
    std::lock_guard<std::mutex> lock(message_lock);
    if (messages.size() >= kMaxMessages) {
        message->data.reset();
        return -1;
    }
    messages.push_back(std::move(*message));
    // Only a wake-up: a key pending in the mailbox stays.
    ui_wake();
    return 0;
}

void *overlayThrFxn(void *arg)
{
    OverlayEnv *env = static_cast<OverlayEnv *>(arg);
    ui_set_started(0);
    thread_init_begin(env->name);
    thread_init_end(env->name);
    myRendezvousInit(env->hRendezvousInit, env->name);
    if (get_quit_code() != QUIT_RUN || quit_shutdown_begun()) {
        myRendezvousCleanup(env->hRendezvousCleanup, env->name);
        return nullptr;
    }
    Ui *ui = ui_get();
    ui->params = env->params;
    auto display_standard = [env]() {
        int s = env->display ? env->display->standard.load() : 5;
        return s;
    };
    int standard = display_standard();
    if (standard == 0)
        standard = env->params->Capture.Standard == 6 ? 6 : 5;
    if (osd_init(standard) != 0) {
        log_printf("%s: no OSD\n", env->name);
        ui_set_started(1);
        restore_live_display();
        quit_wait(-1);
        myRendezvousCleanup(env->hRendezvousCleanup, env->name);
        return nullptr;
    }
    ui_start(ui);
    while (get_quit_code() == QUIT_RUN && !quit_shutdown_begun()) {
        ui_take_display_messages();
        int s = display_standard();
        if (s == 0) {
            quit_wait(1000);
            continue;
        }
        if (s != osd_standard() || !osd_ready()) {
            if (osd_init(s) != 0)
                break;
            ui->height = osd_height();
            ui->status_y = std::clamp(ui->status_y, 5, ui->height - 19);
            osd_image_redraw();
            osd_flip();
        }
        ui_key_dispatch(ui);
    }
    if (get_quit_code() == QUIT_RUN)
        quit_wait(-1);
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    osd_shutdown();
    {
        std::lock_guard<std::mutex> lock(message_lock);
        messages.clear();
    }
    osd_image_reset();
    return nullptr;
}
