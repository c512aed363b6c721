// The DVR command service on UDP with the command server behind it, driven
// through the client library: every command function gets a well-formed
// reply whose results match the settings, subscribers get the status events
// of their mask, the video bit follows the decoder's lock input, and hostile
// datagrams neither stop the service nor get answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/params.h"
#include "dvr_fixture.h"
#include "fake_dvr_service.h"
#include "platform/board_devices.h"
#include "platform/host.h"
#include "remote/dvr_client.h"
#include "remote/dvr_server.h"
#include "remote/dvr_service.h"
#include "video_overlay/overlay.h"

namespace {

// Each test gets the server fixture plus the UDP service and a client opened as device 2 with a
// 3000 ms wait. The port offset is claimed before the service starts, so the service and the
// client agree on the moved port that host_port gives.
class DvrServiceTest : public DvrServerFixture {
protected:
    // c and st are shared by every test. st receives the status word of each command's reply.
    DvrClient *c = nullptr;
    uint32_t st = 0;
    void SetUp() override
    {
        DvrServerFixture::SetUp();
        ASSERT_GT(dvr_test_claim_offset(), 0);
        ASSERT_EQ(dvr_service_start(), 0);
        ASSERT_EQ(dvr_service_port(), host_port(DVR_SERVICE_PORT));
        ASSERT_EQ(dvr_client_open(2, host_port(DVR_SERVICE_PORT), nullptr, 3000, &c), 0);
    }
    // The client is closed before the service stops. The lock input goes back to -1 and the video
    // status to 0, so no test inherits the video bit from another.
    void TearDown() override
    {
        dvr_client_close(c);
        dvr_service_stop();
        host_prtc_set_vlock(-1);
        set_video_status(0);
        DvrServerFixture::TearDown();
    }
};

TEST_F(DvrServiceTest, EveryCommandFunctionGetsItsReply)
{
    // These outputs are shared by all the calls and checked after each one against values that
    // earlier calls in the table set.
    char text[160];
    uint8_t a = 0, b = 0, d = 0;
    uint32_t n = 0;
    double scale = 0;
    DvrOsdBlock osd{};
    DvrAudioState audio{};
    struct Call {
        const char *name;
        std::function<int()> run;
        int status; // what the device answers here
    };
    // No recorder runs here: commands that need a file or a state are
    // refused by the device with their own status, which is a reply too.
    const Call calls[] = {
        {"firmware", [&] { return dvr_cmd_firmware(c, &n, &st); }, 0},
        {"model", [&] { return dvr_cmd_model(c, &n, text, sizeof text, &st); }, 0},
        {"status", [&] { return dvr_cmd_status(c, &st); }, 0},
        {"noop", [&] { return dvr_cmd_noop(c, 7, &st); }, 0},
        {"zero", [&] { return dvr_cmd_zero(c, &a, &st); }, 0},
        {"set_clock", [&] { return dvr_cmd_set_clock(c, uint32_t(host_time()), &st); }, 0},
        {"get_clock", [&] { return dvr_cmd_get_clock(c, &n, &st); }, 0},
        {"record_start", [&] { return dvr_cmd_record_start(c, 2, 0, text, sizeof text, &st); }, DVR_ERR_NO_FILE},
        {"record_stop", [&] { return dvr_cmd_record_stop(c, &st); }, DVR_ERR_STATE},
        {"record_pause", [&] { return dvr_cmd_record_pause(c, &st); }, DVR_ERR_STATE},
        {"record_resume", [&] { return dvr_cmd_record_resume(c, &st); }, DVR_ERR_STATE},
        {"seek", [&] { return dvr_cmd_seek(c, 5, &st); }, DVR_ERR_STATE},
        {"play", [&] { return dvr_cmd_play(c, 2, "none.mp4", &st); }, DVR_ERR_NO_FILE},
        {"play_stop", [&] { return dvr_cmd_play_stop(c, &st); }, DVR_ERR_STATE},
        {"play_pause", [&] { return dvr_cmd_play_pause(c, &st); }, DVR_ERR_STATE},
        {"play_resume", [&] { return dvr_cmd_play_resume(c, &st); }, DVR_ERR_STATE},
        {"play_control", [&] { return dvr_cmd_play_control(c, 1, &st); }, DVR_ERR_STATE},
        {"play_control bad mode", [&] { return dvr_cmd_play_control(c, 3, &st); }, DVR_ERR_RANGE},
        {"play_direction", [&] { return dvr_cmd_play_direction(c, &a, &st); }, 0},
        {"view_snapshot", [&] { return dvr_cmd_view_snapshot(c, 1, "none.jpg", &st); }, DVR_ERR_NO_FILE},
        {"snapshot", [&] { return dvr_cmd_snapshot(c, 2, 0, text, sizeof text, &st); }, -1},
        {"file_count", [&] { return dvr_cmd_file_count(c, 2, &n, &st); }, 0},
        {"file_name", [&] { return dvr_cmd_file_name(c, 2, 0, text, sizeof text, &st); }, DVR_ERR_RANGE},
        {"file_delete", [&] { return dvr_cmd_file_delete(c, 2, "none.mp4", &st); }, DVR_ERR_NO_FILE},
        {"file_rename", [&] { return dvr_cmd_file_rename(c, 2, "none.mp4", "../x", &st); }, DVR_ERR_RANGE},
        {"osd_text", [&] { return dvr_cmd_osd_text(c, 3, "LIB", &st); }, 0},
        {"osd_position", [&] { return dvr_cmd_osd_position(c, 3, 100, 120, &st); }, 0},
        {"osd_position y 600", [&] { return dvr_cmd_osd_position(c, 3, 600, 0, &st); }, DVR_ERR_RANGE},
        {"osd_enable", [&] { return dvr_cmd_osd_enable(c, 3, 1, &st); }, 0},
        {"osd_background", [&] { return dvr_cmd_osd_background(c, 3, 1, &st); }, 0},
        {"osd_info", [&] { return dvr_cmd_osd_info(c, 3, &osd, &st); }, 0},
        {"osd_formats", [&] { return dvr_cmd_osd_formats(c, 2, 1, &st); }, 0},
        {"osd_get_formats", [&] { return dvr_cmd_osd_get_formats(c, &a, &b, &st); }, 0},
        {"capture_set", [&] { return dvr_cmd_capture_set(c, 2, 130, &st); }, 0},
        {"capture_get", [&] { return dvr_cmd_capture_get(c, 2, &d, &st); }, 0},
        {"standard_set", [&] { return dvr_cmd_standard_set(c, 1, 1, 4, &st); }, 0},
        {"standard_get", [&] { return dvr_cmd_standard_get(c, &a, &b, &d, &st); }, 0},
        {"audio_input", [&] { return dvr_cmd_audio_input(c, 1, &st); }, 0},
        {"audio_volume", [&] { return dvr_cmd_audio_volume(c, 3, 60, &st); }, 0},
        {"audio_mute", [&] { return dvr_cmd_audio_mute(c, 2, 1, &st); }, 0},
        {"audio_agc", [&] { return dvr_cmd_audio_agc(c, 1, 1, &st); }, 0},
        {"audio_state", [&] { return dvr_cmd_audio_state(c, &audio, &st); }, 0},
        {"set_count", [&] { return dvr_cmd_set_count(c, 2, 1234, &st); }, 0},
        {"get_count", [&] { return dvr_cmd_get_count(c, 2, &n, &st); }, 0},
        {"set_scale", [&] { return dvr_cmd_set_scale(c, 2, 0.5, &st); }, 0},
        {"offboard_encoder", [&] { return dvr_cmd_offboard_encoder(c, 1, 1, &st); }, 0},
        {"get_scale", [&] { return dvr_cmd_get_scale(c, 2, &scale, &a, &st); }, 0},
        {"upload_image", [&] {
             // 600 bytes, three of them set and the rest zero. The client sends it in pieces of at
             // most 240 bytes, as the client test counts, so here in three pieces.
             static const uint8_t image[600] = {1, 2, 3};
             return dvr_upload_image(c, 4, image, sizeof image, 0);
         }, 0},
    };
    for (const Call &call : calls) {
        // Presetting st means a reply that did not carry the status word fails the mask check
        // below.
        st = 0xdeadbeef;
        int r = call.run();
        // A status of -1 leaves the result open. The snapshot may be refused with
        // DVR_ERR_NO_VIDEO, depending on the video bit.
        if (call.status >= 0)
            EXPECT_EQ(r, call.status) << call.name;
        // A status the device gives, and the status word that follows it.
        EXPECT_TRUE(r < 128 || r == DVR_ERR_RENAME || r == DVR_ERR_NO_VIDEO) << call.name << ": " << dvr_error_text(r);
        // upload_image takes no st. For the others only the video and storage bits may be set,
        // since no recorder, player or subscriber is active.
        if (std::string(call.name) != "upload_image")
            EXPECT_EQ(st & ~(DVR_ST_VIDEO | DVR_ST_STORAGE), 0u) << call.name;
        // Results that the replies carried.
        std::string name = call.name;
        // The expected values come from calls earlier in the table, so the table's order matters.
        // For example, osd_info needs y 100 and x 120 from osd_position, audio_state needs both
        // volumes at 60 from audio_volume(3, 60) and the right mute from audio_mute(2, 1), and
        // capture_get needs the 130 from capture_set.
        if (name == "model")
            EXPECT_STREQ(text, "S8128");
        else if (name == "zero")
            EXPECT_EQ(a, 0);
        else if (name == "get_clock")
            EXPECT_NEAR(double(n), double(host_time()), 5.0);
        else if (name == "play_direction")
            EXPECT_EQ(a, 0);
        else if (name == "osd_info")
            EXPECT_TRUE(osd.enable == 1 && osd.background == 1 && osd.y == 100 && osd.x == 120);
        else if (name == "osd_get_formats")
            EXPECT_TRUE(a == 2 && b == 1) << int(a) << " " << int(b);
        else if (name == "capture_get")
            EXPECT_EQ(d, 130);
        else if (name == "standard_get")
            EXPECT_TRUE(a == 1 && b == 1 && d == 4) << int(a) << int(b) << int(d);
        else if (name == "audio_state")
            EXPECT_TRUE(audio.input == 1 && audio.volume_left == 60 && audio.volume_right == 60 &&
                        audio.mute_left == 0 && audio.mute_right == 1 && audio.agc_left == 1)
                << int(audio.input) << " " << int(audio.volume_left) << " " << int(audio.mute_right);
        else if (name == "get_count")
            EXPECT_EQ(n, 1234u);
        else if (name == "get_scale")
            EXPECT_TRUE(scale == 0.5 && a == 1) << scale << " " << int(a);
    }
    // The settings written through the service: standard 1 shows as "PAL" and the volume as 60, as
    // in the server test.
    EXPECT_EQ(get("Capture.Standard"), "PAL");
    EXPECT_EQ(get("Audio.VolumeLeft"), "60");
    // The loader is waited for so it is finished before TearDown tears down the server.
    overlay_wait_loaders(10000); // the upload went to an image loader of its own
}

TEST_F(DvrServiceTest, SubscribersGetTheEventsOfTheirMask)
{
    // Slot 2 subscribes the client's own event port for the recording and paused bits only.
    int port = dvr_client_event_port(c);
    ASSERT_GT(port, 0);
    ASSERT_EQ(dvr_cmd_subscribe(c, 2, DVR_ST_RECORDING | DVR_ST_REC_PAUSED, uint16_t(port), &st), 0);
    // Setting a bit in the mask sends one event carrying the new word, the changed bits and the
    // label.
    dvr_set_status_bits(DVR_ST_RECORDING, DVR_ST_RECORDING, "20240101_000000.mp4");
    DvrEvent e{};
    ASSERT_EQ(dvr_event_recv(c, &e, 2000), 0);
    EXPECT_EQ(e.status & DVR_ST_RECORDING, DVR_ST_RECORDING);
    EXPECT_EQ(e.changed, DVR_ST_RECORDING);
    EXPECT_STREQ(e.label, "20240101_000000.mp4");
    // Bits outside the mask send nothing; the mask limits what is reported.
    dvr_set_status_bits(DVR_ST_STORAGE, DVR_ST_STORAGE, "storage");
    EXPECT_EQ(dvr_event_recv(c, &e, 200), DVR_ERR_TIMEOUT);
    // Two bits change but only the paused bit is in the mask, so changed holds it alone. The null
    // label arrives as an empty string.
    dvr_set_status_bits(DVR_ST_REC_PAUSED | DVR_ST_KEYBOARD, DVR_ST_REC_PAUSED | DVR_ST_KEYBOARD, nullptr);
    ASSERT_EQ(dvr_event_recv(c, &e, 2000), 0);
    EXPECT_EQ(e.changed, DVR_ST_REC_PAUSED);
    EXPECT_STREQ(e.label, "");
    // Unsubscribed: no more events.
    ASSERT_EQ(dvr_cmd_subscribe(c, 2, 0, uint16_t(port), &st), 0);
    dvr_set_status_bits(0, DVR_ST_RECORDING, "stop");
    EXPECT_EQ(dvr_event_recv(c, &e, 200), DVR_ERR_TIMEOUT);
}

TEST_F(DvrServiceTest, VideoBitFollowsTheLockInput)
{
    int port = dvr_client_event_port(c);
    // Slot 1 subscribes to the video bit. With the lock input and the video status both at 1, the
    // bit is set and an event follows.
    ASSERT_EQ(dvr_cmd_subscribe(c, 1, DVR_ST_VIDEO, uint16_t(port), &st), 0);
    host_prtc_set_vlock(1);
    set_video_status(1);
    DvrEvent e{};
    ASSERT_EQ(dvr_event_recv(c, &e, 2000), 0);
    EXPECT_EQ(e.status & DVR_ST_VIDEO, DVR_ST_VIDEO);
    // The capture goes on delivering pictures, the lock input says no
    // video: the service sees it on its own and the subscriber hears it.
    host_prtc_set_vlock(0);
    // Only the lock input changed; set_video_status is still 1. The event shows that the service
    // polls the lock input itself.
    ASSERT_EQ(dvr_event_recv(c, &e, 2000), 0);
    EXPECT_EQ(e.changed, DVR_ST_VIDEO);
    EXPECT_EQ(e.status & DVR_ST_VIDEO, 0u);
    // A snapshot is refused for it, and the word in the reply agrees.
    char name[64];
    // The refusal and the reply's word agree that there is no video.
    EXPECT_EQ(dvr_cmd_snapshot(c, 2, 0, name, sizeof name, &st), DVR_ERR_NO_VIDEO);
    EXPECT_EQ(st & DVR_ST_VIDEO, 0u);
    // The lock coming back sets the bit again and sends another event.
    host_prtc_set_vlock(1);
    ASSERT_EQ(dvr_event_recv(c, &e, 2000), 0);
    EXPECT_EQ(e.status & DVR_ST_VIDEO, DVR_ST_VIDEO);
}

TEST_F(DvrServiceTest, HostileDatagramsGetNothingAndStopNothing)
{
    uint8_t out[DVR_FRAME_MAX + 1];
    const uint8_t status_request[] = {0x01, 0x03, 0x03, 0xfd, 0x00};
    const uint32_t lo = 0x7f000001;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t from;
        bool answered;
    };
    std::vector<uint8_t> request(status_request, status_request + sizeof status_request);
    std::vector<uint8_t> unended(request.begin(), request.end() - 1);
    // The 255-byte frame is the size the serial reader accepts, yet it gets no answer here, like
    // the 256-byte run without a 0.
    const Case cases[] = {
        {"a request", request, lo, true},
        {"from 127.1.2.3", request, 0x7f010203, true},
        {"from another network", request, 0x0a000001, false},
        {"an announcement", {}, lo, false},
        {"no final 0", unended, lo, false},
        {"256 bytes", std::vector<uint8_t>(256, 0x41), lo, false},
        {"one frame too long", [] { std::vector<uint8_t> v(255, 0x41); v.back() = 0; return v; }(), lo, false},
    };
    // dvr_service_answer is given the bytes and the sender address directly and returns the
    // reply's length, so a value above 0 means answered.
    for (const Case &k : cases)
        EXPECT_EQ(dvr_service_answer(k.bytes, k.from, out, sizeof out) > 0, k.answered) << k.what;

    // The same and worse over the socket: the service answers the next
    // request as if nothing had come.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(dvr_service_port()));
    // Only 65000 of the 70000 bytes are sent, a datagram that fits under the UDP limit. The
    // results of sendto are not checked; what counts is the status command that follows.
    std::vector<uint8_t> big(70000, 0);
    for (const Case &k : cases)
        sendto(s, k.bytes.data(), k.bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    sendto(s, big.data(), 65000, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(s);
    // The status request, sent from the test's own socket, gets its reply there. The client's
    // request after all the noise must still get its own reply, with status 0.
    EXPECT_EQ(dvr_cmd_status(c, &st), 0);
}

} // namespace
