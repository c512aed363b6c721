// H.264 parameter sets of key frames: the SPS and PPS are found in front of
// the picture (three- and four-byte start codes, an SEI between them), and
// the picture size and frame rate of an SPS are right for streams made by
// ffmpeg in the profiles, sizes, croppings, field modes and rates the
// encoders use, with and without the VUI fields ahead of the timing.
#include <gtest/gtest.h>

#include "container/h264_params.h"
#include "tests/support/ts_fixture.h"

namespace {

// The first key frame of a stream that ffmpeg makes with these options.
ByteVec first_key_frame(const std::string &dir, const std::string &size, const std::string &options,
                        const std::string &rate = "30")
{
    std::string path = dir + "/p.h264";
    std::string out;
    int rc = ts_run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=" + rate +
                    " -frames:v 2 -c:v libx264 -pix_fmt yuv420p " +
                    options + " -bsf:v h264_mp4toannexb -f h264 " + path,
                    &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<ByteVec> units = ts_split_access_units(ts_read_file(path));
    return units.empty() ? ByteVec() : units[0];
}

} // namespace

TEST(H264Params, PictureSizeAndProfileOfRealStreams)
{
    std::string dir = ts_test_dir("h264_params");
    struct Case {
        const char *size;
        const char *options;
        int width, height, profile;
        const char *rate;
        double fps;
    } cases[] = {
        {"320x240", "-profile:v baseline", 320, 240, 66, "30", 30},
        {"720x480", "-profile:v main", 720, 480, 77, "30000/1001", 29.97},
        {"720x576", "-profile:v high", 720, 576, 100, "25", 25},
        {"1920x1080", "-profile:v high", 1920, 1080, 100, "30", 30}, // 1088 lines cropped
        {"360x242", "-profile:v high422 -pix_fmt yuv422p", 360, 242, 122, "15", 15},
        {"720x480", "-profile:v high -flags +ilme+ildct -x264-params interlaced=1", 720, 480, 100, "30000/1001",
         29.97},
        // Aspect ratio, signal type and colours ahead of the timing.
        {"704x480", "-profile:v main -vf setsar=10/11 -color_primaries bt709 -color_trc bt709 -colorspace bt709",
         704, 480, 77, "15000/1001", 14.985},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.options);
        ByteVec unit = first_key_frame(dir, c.size, c.options, c.rate);
        ASSERT_FALSE(unit.empty());
        std::vector<uint8_t> sps, pps;
        ASSERT_TRUE(h264_parameter_sets(unit, &sps, &pps));
        ASSERT_FALSE(sps.empty());
        ASSERT_FALSE(pps.empty());
        EXPECT_EQ(sps[0] & 0x1F, 7);
        EXPECT_EQ(pps[0] & 0x1F, 8);
        H264SpsInfo info{};
        ASSERT_EQ(h264_sps_info(sps, &info), 0);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.profile, c.profile);
        ASSERT_GT(info.num_units_in_tick, 0u);
        EXPECT_NEAR(info.time_scale / (2.0 * info.num_units_in_tick), c.fps, 0.001);
        // Cut short anywhere: refused, or the size with the whole timing or
        // none of it.
        for (size_t n = 0; n < sps.size(); n++) {
            H264SpsInfo cut{};
            if (h264_sps_info(std::span<const uint8_t>(sps.data(), n), &cut) != 0)
                continue;
            EXPECT_EQ(cut.width, c.width) << n;
            EXPECT_TRUE(cut.num_units_in_tick == 0 || (cut.num_units_in_tick == info.num_units_in_tick &&
                                                       cut.time_scale == info.time_scale))
                << n;
        }
    }
}

TEST(H264Params, ParameterSetsAreTakenFromBeforeThePicture)
{
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    ByteVec unit = {0, 0, 0, 1};
    unit.insert(unit.end(), std::begin(sps), std::end(sps));
    unit.insert(unit.end(), {0, 0, 1, 0x06, 0x05, 0x01, 0x80}); // an SEI
    unit.insert(unit.end(), {0, 0, 1});
    unit.insert(unit.end(), std::begin(pps), std::end(pps));
    unit.insert(unit.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    // A second SPS inside the picture's data is not a parameter set.
    unit.insert(unit.end(), {0, 0, 1, 0x67, 0x64});
    std::vector<uint8_t> s, p;
    ASSERT_TRUE(h264_parameter_sets(unit, &s, &p));
    EXPECT_EQ(s, ByteVec(std::begin(sps), std::end(sps)));
    EXPECT_EQ(p, ByteVec(std::begin(pps), std::end(pps)));
    // A P frame has none.
    ByteVec pframe = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    EXPECT_FALSE(h264_parameter_sets(pframe, &s, &p));
    // Damaged or foreign SPS bytes are refused.
    H264SpsInfo info{};
    EXPECT_EQ(h264_sps_info(ByteVec{0x67, 0x42}, &info), -1);
    EXPECT_EQ(h264_sps_info(ByteVec{0x68, 0x42, 0, 0x1E, 0xFF}, &info), -1);
    EXPECT_EQ(h264_sps_info(ByteVec{0x67, 0x64, 0, 0x28, 0, 0, 0, 0, 0, 0}, &info), -1);
}
