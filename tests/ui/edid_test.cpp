// The EDID decoder on blocks laid out as a monitor sends them: a 1080p
// monitor with a CEA extension, and blocks that are cut or damaged; and on
// the blocks of real displays (tests/ui/data/edid/, public dumps that carry
// their own decoded text), whose mode list must be what that text lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ui/edid.h"

namespace {

void put_checksum(uint8_t *b)
{
    unsigned sum = 0;
    for (int i = 0; i < 127; i++)
        sum += b[i];
    b[127] = (uint8_t)(256 - sum % 256);
}

// An 18-byte detailed timing.
void dtd(uint8_t *d, unsigned clock10k, unsigned ha, unsigned hb, unsigned va, unsigned vb)
{
    d[0] = clock10k & 0xFF;
    d[1] = clock10k >> 8;
    d[2] = ha & 0xFF;
    d[3] = hb & 0xFF;
    d[4] = (uint8_t)((ha >> 8) << 4 | (hb >> 8));
    d[5] = va & 0xFF;
    d[6] = vb & 0xFF;
    d[7] = (uint8_t)((va >> 8) << 4 | (vb >> 8));
    d[8] = 88;
    d[9] = 44;
    d[10] = 0x45;
    d[17] = 0x1E;
}

// A digital 1920x1080 monitor "DEL" with 640x480 established, one standard
// timing, its name, and a CEA block with VICs 16, 4 and 2 and a 720p timing.
std::vector<uint8_t> monitor()
{
    std::vector<uint8_t> e(256, 0);
    const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    memcpy(e.data(), header, 8);
    unsigned id = (('D' - '@') << 10) | (('E' - '@') << 5) | ('L' - '@');
    e[8] = (uint8_t)(id >> 8);
    e[9] = id & 0xFF;
    e[10] = 0x34, e[11] = 0x12;
    e[16] = 10, e[17] = 30, e[18] = 1, e[19] = 3;
    e[20] = 0xA5; // digital, 8 bits, DisplayPort
    e[21] = 53, e[22] = 30, e[23] = 120;
    e[35] = 0x20; // 640x480 60 Hz
    for (int k = 0; k < 8; k++)
        e[38 + 2 * k] = e[39 + 2 * k] = 1;
    e[38] = (1280 / 8) - 31;
    e[39] = 0x40 | 0; // 4:3, 60 Hz -> 1280x960
    dtd(e.data() + 54, 14850, 1920, 280, 1080, 45);
    uint8_t *name = e.data() + 72;
    name[3] = 0xFC;
    memcpy(name + 5, "DELL U2412M\n ", 13);
    uint8_t *range = e.data() + 90;
    range[3] = 0xFD;
    range[5] = 50, range[6] = 76, range[7] = 30, range[8] = 83, range[9] = 17;
    e[126] = 1;
    put_checksum(e.data());
    uint8_t *c = e.data() + 128;
    c[0] = 2, c[1] = 3;
    const uint8_t blocks[] = {0x43, 0x90, 0x04, 0x02, 0x23, 0x09, 0x07, 0x07, 0x83, 0x01, 0x00, 0x00};
    memcpy(c + 4, blocks, sizeof blocks);
    c[2] = (uint8_t)(4 + sizeof blocks);
    c[3] = 0xF0;
    dtd(c + c[2], 7425, 1280, 370, 720, 30);
    put_checksum(c);
    return e;
}

TEST(Edid, MonitorModesAreCollected)
{
    edid_clear_modes();
    std::vector<uint8_t> e = monitor();
    ASSERT_EQ(edid_decode(e.data(), e.size()), 0);
    // The preferred timing comes first.
    ASSERT_GE(edid_mode_count(), 5);
    const EdidMode *m = edid_get_mode(0);
    EXPECT_EQ(m->width, 1920);
    EXPECT_EQ(m->height, 1080);
    EXPECT_EQ(m->refresh, 60);
    EXPECT_GE(edid_find_mode(640, 480, 60, 0), 0);
    EXPECT_GE(edid_find_mode(1280, 960, 60, 0), 0);
    EXPECT_GE(edid_find_mode(1280, 720, 60, 0), 0);  // VIC 4 and the CEA timing
    EXPECT_GE(edid_find_mode(720, 480, -1, -1), 0);  // VIC 2
    EXPECT_EQ(edid_find_mode(720, 576, 0, -1), -1);
    EXPECT_EQ(edid_find_mode(0, 0, 0, -1), 0);       // anything
}

TEST(Edid, DamagedAndShortBlocks)
{
    std::vector<uint8_t> e = monitor();
    edid_clear_modes();
    EXPECT_EQ(edid_decode(e.data(), 100), -1);
    e[1] = 0;
    EXPECT_EQ(edid_decode(e.data(), e.size()), -1);
    e = monitor();
    // An extension count beyond the data: only what is there is read.
    e[126] = 200;
    EXPECT_EQ(edid_decode(e.data(), 200), 0);
    // A CEA block whose data blocks claim more than the block holds.
    e = monitor();
    e[128 + 2] = 127;
    e[128 + 4] = 0x5F;
    EXPECT_EQ(edid_decode(e.data(), e.size()), 0);
}

TEST(Edid, ModeListHoldsSixtyFour)
{
    edid_clear_modes();
    for (unsigned n = 0; n < EDID_MAX_MODES; n++)
        ASSERT_EQ(edid_add_mode(100 + n, 100, 60, 0, 0), 0);
    EXPECT_EQ(edid_add_mode(100, 100, 60, 0, 0), 0); // already there
    EXPECT_EQ(edid_add_mode(999, 100, 60, 0, 0), -1);
    EXPECT_EQ(edid_mode_count(), EDID_MAX_MODES);
    edid_clear_modes();
    edid_add_mode(1, 1, 1, 0, 0);
    edid_add_mode(2, 2, 2, 1, 1);
    EXPECT_EQ(edid_get_mode(0)->width, 2);
    EXPECT_EQ(edid_get_mode(0)->flags, 1);
}

// A dump: the hex lines of its blocks, and every mode its decoded text
// lists (established, standard and detailed timings, short video
// descriptors) as width, height, rounded rate and interlace.
struct Dump {
    std::vector<uint8_t> bytes;
    std::vector<std::tuple<int, int, int, int>> modes;
    std::tuple<int, int, int, int> preferred{0, 0, 0, 0};
};

Dump read_dump(const std::string &name)
{
    Dump d;
    std::ifstream in(std::string(R8126_SOURCE_DIR) + "/tests/ui/data/edid/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    const std::regex hex("^([0-9a-f]{2} ){15}[0-9a-f]{2}$");
    const std::regex mode(":\\s+(\\d+)x(\\d+)(i?)\\s+([0-9.]+) Hz");
    while (std::getline(in, line)) {
        if (std::regex_match(line, hex)) {
            std::istringstream words(line);
            unsigned v;
            while (words >> std::hex >> v)
                d.bytes.push_back((uint8_t)v);
            continue;
        }
        std::smatch m;
        if (line.find("Monitor ranges") == std::string::npos && std::regex_search(line, m, mode)) {
            auto t = std::make_tuple(std::stoi(m[1]), std::stoi(m[2]), (int)std::lround(std::stod(m[4])),
                                     m[3].length() ? 1 : 0);
            if (line.find("DTD 1:") != std::string::npos)
                d.preferred = t;
            d.modes.push_back(t);
        }
    }
    return d;
}

class RealDisplays : public ::testing::TestWithParam<const char *> {};

TEST_P(RealDisplays, ModeListIsWhatTheDumpsTextLists)
{
    Dump d = read_dump(GetParam());
    ASSERT_EQ(d.bytes.size() % 128, 0u);
    ASSERT_FALSE(d.modes.empty());
    edid_clear_modes();
    ASSERT_EQ(edid_decode(d.bytes.data(), d.bytes.size()), 0);
    // Every listed mode is found; a rate may differ by the rounding of a
    // nominal rate (640x480 at 72.809 Hz is "72 Hz" in the standard).
    std::set<int> matched;
    for (const auto &[w, h, r, i] : d.modes) {
        int found = -1;
        for (int k = 0; k < edid_mode_count() && found < 0; k++) {
            const EdidMode *m = edid_get_mode(k);
            if (m->width == w && m->height == h && (m->flags & 1) == i && std::abs(m->refresh - r) <= 1)
                found = k;
        }
        EXPECT_GE(found, 0) << w << "x" << h << (i ? "i " : " ") << r << " Hz";
        matched.insert(found);
    }
    // And nothing else is listed.
    for (int k = 0; k < edid_mode_count(); k++) {
        const EdidMode *m = edid_get_mode(k);
        EXPECT_TRUE(matched.count(k)) << "extra mode " << m->width << "x" << m->height << " " << (int)m->refresh;
    }
    // The preferred (first detailed) timing leads the list.
    const EdidMode *first = edid_get_mode(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, std::get<0>(d.preferred));
    EXPECT_EQ(first->height, std::get<1>(d.preferred));
    EXPECT_NEAR(first->refresh, std::get<2>(d.preferred), 1);

    // Every cut of the real blocks decodes or is refused, never reads past.
    for (size_t cut = 0; cut < d.bytes.size(); cut += 7) {
        std::vector<uint8_t> part(d.bytes.begin(), d.bytes.begin() + (long)cut);
        edid_decode(part.data(), part.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Dumps, RealDisplays,
                         ::testing::Values("hdmi_tv_sony_cea.txt", "dvi_monitor_samsung.txt", "vga_monitor_aoc.txt"));

} // namespace
