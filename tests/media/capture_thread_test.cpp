// The capture thread end to end against the host's capture device: both
// encoders get pictures in the geometry their buffers ask for (a direct UYVY
// copy and an NV12 scale), the frame divisor halves stream B, pictures keep
// coming at the frame rate while the signal is gone, the lock status follows
// the signal, and a standard change restarts the capture at the new size
// with stream B still scaled from the whole input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/board.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "media/capture.h"
#include "platform/capture.h"
#include "platform/host.h"

namespace {

// The first row of the band of noise that the synthetic source draws over
// the lower quarter of its picture, in an NV12 picture scaled from it: the
// first of the rows down to the bottom whose neighbouring pixels differ a
// lot.  A picture scaled from the whole input has it at 3/4 of its height.
int noise_start(const uint8_t *luma, const BufferGfx_Dimensions &d)
{
    auto busy = [&](int y) {
        const uint8_t *row = luma + (size_t)y * d.lineLength;
        long sum = 0;
        for (int x = 0; x + 1 < d.width; x++)
            sum += std::abs(row[x + 1] - row[x]);
        return sum > 15L * (d.width - 1);
    };
    int y = d.height;
    while (y > 0 && busy(y - 1))
        y--;
    return y;
}

struct Consumer {
    VideoEnv *env;
    BufferGfx_Dimensions want;
    ColorSpace_Type cs;
    std::atomic<int> pictures{0};
    std::atomic<int> wrong{0};
    std::atomic<int> noiseFrom{-1}; // of the last NV12 picture (see noise_start)
    std::thread thread;

    void run()
    {
        for (;;) {
            FrameRecord *rec = nullptr;
            if (Fifo_get(env->hInFifo, &rec) != 0 || rec == nullptr)
                return;
            if ((uintptr_t)rec < 256)
                continue;
            BufferGfx_Dimensions d{};
            BufferGfx_getDimensions(rec->buf, &d);
            if (BufferGfx_getColorSpace(rec->buf) == cs && d.width == want.width &&
                d.height == want.height) {
                pictures++;
                if (Buffer_getNumBytesUsed(rec->buf) != BufferGfx_calcSize(cs, d.lineLength, d.height))
                    wrong++;
                if (cs == ColorSpace_YUV420PSEMI)
                    noiseFrom = noise_start((const uint8_t *)Buffer_getUserPtr(rec->buf), d);
            } else {
                // Ask for this consumer's geometry, as the encoder does.
                BufferGfx_setColorSpace(rec->buf, cs);
                BufferGfx_setDimensions(rec->buf, &want);
            }
            Fifo_put(env->hOutFifo, rec);
        }
    }
};

TEST(CaptureThread, FeedsBothEncodersAndSurvivesSignalLoss)
{
    host_options.standard = 0;
    board.params = *param_default_block();
    board.params.Capture.Standard = 0;
    board.params.Video[0].FrameRate = 1;
    board.params.Video[1].FrameRate = 2;
    board.params.Capture.Interpolate = 0;
    board.params.Video[0].Flip = 0;

    static VideoEnv video[2];
    static DisplayEnv display;
    static CaptureEnv cap;
    for (int i = 0; i < 2; i++) {
        video[i].hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        video[i].hOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        video[i].index = i;
    }
    cap.name = "capture";
    cap.params = &board.params;
    cap.video[0] = &video[0];
    cap.video[1] = &video[1];
    cap.display = &display;
    // As in the running system, the capture buffers go only after the
    // threads that borrow them have stopped: this thread meets the capture
    // thread at its clean-up once the consumers are joined.
    cap.hRendezvousCleanup = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);

    // The display in pass-through: one carrier record, given back at once.
    display.hInFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    display.hCaptureOutFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
    display.mode = 1;
    static FrameRecord carrier{};
    Fifo_put(display.hCaptureOutFifo, &carrier);
    std::atomic<int> shown{0}, bad_loan{0};
    std::thread display_thread([&] {
        for (;;) {
            FrameRecord *rec = nullptr;
            if (Fifo_get(display.hInFifo, &rec) != 0 || rec == nullptr)
                return;
            if (rec->buf == nullptr) {
                // No picture to lend (no signal): the carrier comes by empty.
                Fifo_put(display.hCaptureOutFifo, rec);
                continue;
            }
            if (Buffer_getUseMask(rec->buf) != 2 ||
                (Buffer_getNumBytesUsed(rec->buf) != 720 * 480 * 2 &&
                 Buffer_getNumBytesUsed(rec->buf) != 720 * 576 * 2) ||
                !(rec->flags & FRAME_FLAG_CAPTURE))
                bad_loan++;
            shown++;
            Buffer_freeUseMask(rec->buf, 2); // the display releases the picture
            rec->buf = nullptr;
            Fifo_put(display.hCaptureOutFifo, rec);
        }
    });

    Consumer a{&video[0], {0, 0, 720, 480, 1440}, ColorSpace_UYVY};
    Consumer b{&video[1], {0, 0, 352, 240, 352}, ColorSpace_YUV420PSEMI};
    a.thread = std::thread([&] { a.run(); });
    b.thread = std::thread([&] { b.run(); });
    std::thread capture([] { captureThrFxn(&cap); });

    // A loaded host slows everything down: each step waits for what it
    // checks, with a generous deadline.
    auto wait_for = [](auto cond) {
        for (int i = 0; i < 1000 && !cond(); i++)
            usleep(20000);
        return cond();
    };
    EXPECT_TRUE(wait_for([&] { return a.pictures >= 40; })) << "about 45 pictures in 1.5 s";
    int na = a.pictures, nb = b.pictures;
    EXPECT_GE(nb, na * 35 / 100);
    EXPECT_LE(nb, na * 65 / 100 + 2);
    EXPECT_EQ(get_capture_lock_status(), 1);
    EXPECT_TRUE(wait_for([&] { return shown.load() >= 20; })) << "the display gets the live picture too";
    EXPECT_NEAR(b.noiseFrom.load(), 180, 4) << "stream B holds the whole NTSC picture";
    int w = 0, h = 0;
    ASSERT_EQ(capture_get_input_size(&w, &h), 0);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 480);

    Capture_testSetSignal(false);
    EXPECT_TRUE(wait_for([] { return get_capture_lock_status() == 0; }));
    na = a.pictures;
    EXPECT_TRUE(wait_for([&] { return a.pictures - na >= 10; })) << "pictures keep coming without a signal";
    Capture_testSetSignal(true);
    EXPECT_TRUE(wait_for([] { return get_capture_lock_status() == 1; }));

    // PAL selected: the capture restarts at 720 x 576, and stream B, whose
    // size stays, is scaled from the whole of the new picture.
    __atomic_store_n(&board.params.Capture.Standard, 6, __ATOMIC_RELAXED);
    EXPECT_TRUE(wait_for([&] { return capture_get_input_size(&w, &h) == 0 && h == 576; })) << h;
    int before = b.pictures;
    EXPECT_TRUE(wait_for([&] { return b.pictures >= before + 5; }));
    EXPECT_NEAR(b.noiseFrom.load(), 180, 4) << "stream B holds the whole PAL picture";

    set_quit_code(1);
    for (int i = 0; i < 2; i++)
        Fifo_flush(video[i].hInFifo);
    Fifo_flush(display.hInFifo);
    a.thread.join();
    b.thread.join();
    display_thread.join();
    Rendezvous_meet(cap.hRendezvousCleanup);
    capture.join();
    Rendezvous_delete(cap.hRendezvousCleanup);
    EXPECT_EQ(bad_loan, 0);
    EXPECT_EQ(a.wrong, 0);
    EXPECT_EQ(b.wrong, 0);
}

} // namespace
