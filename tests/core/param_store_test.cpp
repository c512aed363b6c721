// Settings persistence: slot selection, erase order, damaged and foreign
// copies, power cuts at every step of a save, concurrent changes during a
// save, the repair of a loaded block, and a restart through the flash file.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/params.h"
#include "core/root_prepare.h"
#include "platform/host.h"

namespace {

// The settings region of a NOR flash: a write clears bits, an erase sets a
// whole block to 0xFF.  Power can be cut during the n-th operation after
// `cut_bytes` bytes of it took effect; every later operation fails.
struct NorModel {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PARAM_SLOT_END - PARAM_SLOT_BASE, 0xFF);
    int ops = 0;
    int cut_op = -1;      // operation index at which power fails
    size_t cut_bytes = 0; // bytes of that operation that happen
    bool dead = false;
    std::vector<uint32_t> writes, erases;

    bool in_region(uint32_t off, size_t n) const
    {
        return off >= PARAM_SLOT_BASE && off + n <= PARAM_SLOT_END;
    }
    // How many bytes of this operation happen; -1 when none may.
    long budget(size_t n)
    {
        if (dead)
            return -1;
        if (ops++ == cut_op) {
            dead = true;
            return (long)std::min(n, cut_bytes);
        }
        return (long)n;
    }
};

NorModel *nor = nullptr;

long nor_read(void *b, uint32_t off, size_t n)
{
    if (!nor->in_region(off, n) || nor->dead)
        return -1;
    std::memcpy(b, nor->bytes.data() + (off - PARAM_SLOT_BASE), n);
    return (long)n;
}

long nor_write(const void *b, uint32_t off, size_t n)
{
    if (!nor->in_region(off, n)) {
        ADD_FAILURE() << "write outside the settings region at " << std::hex << off;
        return -1;
    }
    long k = nor->budget(n);
    if (k < 0)
        return -1;
    const uint8_t *src = static_cast<const uint8_t *>(b);
    for (long i = 0; i < k; i++)
        nor->bytes[off - PARAM_SLOT_BASE + i] &= src[i];
    nor->writes.push_back(off);
    return k == (long)n ? k : -1;
}

int nor_erase(uint32_t off, size_t n)
{
    if (!nor->in_region(off, n) || off % PARAM_SLOT_BLOCK || n != PARAM_SLOT_BLOCK) {
        ADD_FAILURE() << "bad erase at " << std::hex << off;
        return -1;
    }
    long k = nor->budget(n);
    if (k < 0)
        return -5;
    std::memset(nor->bytes.data() + (off - PARAM_SLOT_BASE), 0xFF, (size_t)k);
    nor->erases.push_back(off);
    return k == (long)n ? 0 : -5;
}

const ParamFlashOps nor_ops = {nor_read, nor_write, nor_erase};

uint32_t crc_of(const uint8_t *bytes, uint32_t size)
{
    std::vector<uint8_t> copy(bytes, bytes + size);
    std::memset(copy.data() + 4, 0, 4);
    return crc32_mpeg2(copy.data(), size);
}

class ParamStoreTest : public ::testing::Test {
protected:
    NorModel model;
    ParamBlock block;
    void SetUp() override
    {
        board_reset();
        nor = &model;
        param_set_flash_ops(&nor_ops);
        param_use_block(&block);
        load_default_params();
    }
    void TearDown() override
    {
        restart_mask_take(); // no restart of this test reaches the next
        param_set_flash_ops(nullptr);
        param_use_block(nullptr);
        nor = nullptr;
    }
    void set_interval(int v)
    {
        ASSERT_EQ(param_set_string("Serial.Interval", std::to_string(v).c_str()), nullptr);
    }
    // Loads what a restarted appliance would find on this flash.
    int loaded_interval(NorModel &m, int *result = nullptr)
    {
        NorModel *saved = nor;
        NorModel reboot;
        reboot.bytes = m.bytes;
        nor = &reboot;
        ParamBlock fresh;
        std::memset(&fresh, 0, sizeof fresh);
        int r = get_cur_param_block(&fresh);
        nor = saved;
        if (result)
            *result = r;
        return r == 0 ? (int)fresh.Serial.Interval : -1;
    }
};

TEST_F(ParamStoreTest, UnchangedBlockIsNotWrittenAgain)
{
    EXPECT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes.size(), 1u);
    set_interval(7);
    EXPECT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes.size(), 2u);
}

TEST_F(ParamStoreTest, SlotsFillOneBlockThenTheOther)
{
    // Erased flash: the first copy goes to the first slot, the other block
    // is erased afterwards and the first is not.
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes, std::vector<uint32_t>{0x20000});
    EXPECT_EQ(model.erases, std::vector<uint32_t>{0x40000});
    for (int i = 2; i <= 16; i++) {
        set_interval(i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    EXPECT_EQ(model.writes.back(), 0x3E000u);
    set_interval(17);
    model.erases.clear();
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes.back(), 0x40000u);
    EXPECT_EQ(model.erases, std::vector<uint32_t>{0x20000});
    EXPECT_EQ(loaded_interval(model), 17);
    // Wrapping: the second block full, the next copy goes to the first.
    for (int i = 18; i <= 33; i++) {
        set_interval(i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    EXPECT_EQ(model.writes.back(), 0x20000u);
    EXPECT_EQ(loaded_interval(model), 33);
    EXPECT_EQ(block.save_count, 33u);
}

TEST_F(ParamStoreTest, DamagedCopiesAreSkipped)
{
    set_interval(1);
    ASSERT_EQ(save_param_block(&block), 0);
    set_interval(2);
    ASSERT_EQ(save_param_block(&block), 0);
    // A cleared bit in the newest copy ('8' of the SSID becomes '0').
    model.bytes[0x2000 + 0x782] &= (uint8_t)~0x08;
    EXPECT_EQ(loaded_interval(model), 1);
    // A size word that would run past the slot.
    uint8_t huge[4] = {0x00, 0x00, 0x01, 0x00};
    std::memcpy(model.bytes.data() + 0x2000, huge, 4);
    EXPECT_EQ(loaded_interval(model), 1);
    // The next save still lands inside the region (the model checks).
    set_interval(3);
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(loaded_interval(model), 3);
    // Nothing valid at all.
    std::fill(model.bytes.begin(), model.bytes.end(), 0x00);
    int r = 0;
    EXPECT_EQ(loaded_interval(model, &r), -1);
    EXPECT_EQ(r, -1);
}

TEST_F(ParamStoreTest, ForeignLayouts)
{
    // A newer, larger layout: its first 2212 bytes are taken.
    set_interval(4242);
    std::vector<uint8_t> big(3000, 0x5A);
    std::memcpy(big.data(), &block, sizeof block);
    uint32_t size = 3000, count = 9;
    std::memcpy(big.data(), &size, 4);
    std::memcpy(big.data() + 8, &count, 4);
    uint32_t crc = crc_of(big.data(), 3000);
    std::memcpy(big.data() + 4, &crc, 4);
    std::memcpy(model.bytes.data(), big.data(), big.size());
    ParamBlock loaded;
    ASSERT_EQ(get_cur_param_block(&loaded), 0);
    EXPECT_EQ(loaded.size, (uint32_t)PARAM_BLOCK_SIZE);
    EXPECT_EQ(loaded.Serial.Interval, 4242u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&loaded) + 12,
                          reinterpret_cast<uint8_t *>(&block) + 12, PARAM_BLOCK_SIZE - 12),
              0);

    // An earlier layout of unknown conversion: the defaults, as a success.
    std::fill(model.bytes.begin(), model.bytes.end(), 0xFF);
    std::vector<uint8_t> old(1500, 0);
    size = 1500;
    std::memcpy(old.data(), &size, 4);
    crc = crc_of(old.data(), 1500);
    std::memcpy(old.data() + 4, &crc, 4);
    std::memcpy(model.bytes.data(), old.data(), old.size());
    ASSERT_EQ(get_cur_param_block(&loaded), 0);
    EXPECT_EQ(loaded.Serial.Interval, 1000u);
    EXPECT_EQ(loaded.size, (uint32_t)PARAM_BLOCK_SIZE);
}

// A power cut at any point of a save leaves either the new copy or the one
// before it, never nothing; the flash keeps working afterwards.
TEST_F(ParamStoreTest, PowerCutNeverLosesTheLastSave)
{
    const size_t cuts[] = {0, 1, 4, 8, 11, 12, 100, 2000, 2211};
    int saved = 0;
    for (int k = 1; k <= 40; k++) {
        set_interval(k);
        // Each save is one write and one or two erases: cut each of them.
        for (int op = 0; op < 3; op++) {
            for (size_t bytes : cuts) {
                NorModel trial;
                trial.bytes = model.bytes;
                trial.cut_op = op;
                trial.cut_bytes = op == 0 ? bytes : bytes * 50;
                ParamBlock copy = block;
                nor = &trial;
                param_use_block(&copy);
                save_param_block(&copy);
                int got = loaded_interval(trial);
                // Before the first save there is nothing to lose.
                EXPECT_TRUE(got == k || got == (saved ? saved : -1))
                    << "save " << k << " cut at op " << op << " after " << bytes << ": " << got;
                // Power back: the next save and load work on what is left.
                trial.dead = false;
                trial.cut_op = -1;
                copy.Serial.Interval = 1000 + k;
                ASSERT_EQ(save_param_block(&copy), 0);
                EXPECT_EQ(loaded_interval(trial), 1000 + k);
                param_use_block(&block);
                nor = &model;
            }
        }
        ASSERT_EQ(save_param_block(&block), 0);
        saved = k;
        ASSERT_EQ(loaded_interval(model), k);
    }
}

TEST_F(ParamStoreTest, DefaultsAfterLoadKeepCountingUp)
{
    for (int i = 1; i <= 5; i++) {
        set_interval(i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    // Restoring the defaults starts the block's own count again; its copy
    // must still be the newest on flash.
    load_default_params();
    set_interval(77);
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(loaded_interval(model), 77);
}

// Another thread rewriting a setting while saves run: every saved copy holds
// one whole value, never a mix of two.
TEST_F(ParamStoreTest, ConcurrentChangeCannotTearASave)
{
    std::atomic<bool> stop{false};
    std::string a(159, 'A'), b(159, 'B');
    std::thread writer([&] {
        for (int i = 0; !stop; i++)
            param_set_string("Display.OSD.Message", (i & 1 ? a : b).c_str());
    });
    for (int i = 0; i < 300; i++) {
        save_param_block(&block);
        ParamBlock loaded;
        ASSERT_EQ(get_cur_param_block(&loaded), 0);
        std::string m(loaded.Display.OSD.Message, 159);
        if (m != a && m != b && m != std::string(159, 0)) {
            ADD_FAILURE() << "torn copy: " << m;
            break;
        }
    }
    stop = true;
    writer.join();
}

TEST_F(ParamStoreTest, ValidationRepairsALoadedBlock)
{
    block.AlarmTimeout = 5000;
    block.Capture.Hue = -128;
    float nan = std::nanf("");
    std::memcpy(&block.Encoder[1].ScaleFactor[0], &nan, 4);
    std::memset(block.NetworkHostname, 0xFF, sizeof block.NetworkHostname);
    std::memset(block.Display.URL, 'x', sizeof block.Display.URL);
    uint8_t mask[4] = {255, 0, 255, 0};
    std::memcpy(block.Net[0].Mask, mask, 4);
    block.Video[0].FrameRate = 0;
    std::memset(block.Keys.Map, 0, sizeof block.Keys.Map);
    block.Audio.SampleRate = 46000;
    block.DVR_DisableOverlayOnBoot = 1;
    block.Video[0].OSD.Enabled = 1;
    block.Recording.Directory[0] = 0;
    std::memset(block.User[4].Password, 'p', sizeof block.User[4].Password);
    board.serial_number = 123456;

    param_validate_all();

    EXPECT_EQ(block.AlarmTimeout, 0u);
    EXPECT_EQ(block.Capture.Hue, 0);
    EXPECT_EQ(block.Encoder[1].ScaleFactor[0], 1.0f);
    EXPECT_STREQ(block.NetworkHostname, "s8126-123456");
    EXPECT_EQ(std::strlen(block.Display.URL), sizeof block.Display.URL - 1);
    EXPECT_EQ(block.Net[0].Mask[1], 255);
    EXPECT_EQ(block.Video[0].FrameRate, 1);
    EXPECT_EQ(block.Keys.Map[5], 13);
    EXPECT_EQ(block.Audio.SampleRate, 48000u);
    EXPECT_EQ(block.Video[0].OSD.Enabled, 0);
    EXPECT_STREQ(block.Recording.Directory, "DCIM");
    EXPECT_EQ(std::strlen(block.User[4].Password), sizeof block.User[4].Password - 1);

    param_set_default_mac(&block);
    uint8_t mac[6] = {0x08, 0x00, 0x56, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(block.NetworkMACAddr, mac, 6), 0);
}

TEST_F(ParamStoreTest, RestoreDefaultsKeepsTheNetworkIdentity)
{
    ASSERT_EQ(param_set_string("Net[1].Addr", "10.9.8.7"), nullptr);
    ASSERT_EQ(param_set_string("NetworkHostname", "cam7"), nullptr);
    ASSERT_EQ(param_set_string("NetworkMACAddr", "02:00:00:00:00:07"), nullptr);
    ASSERT_EQ(param_set_string("UDPPacketSize", "1000"), nullptr);
    ASSERT_EQ(param_set_string("Video[0].GOPSize", "5"), nullptr);
    restore_defaults_keep_network();
    char buf[64];
    param_get("Net[1].Addr", buf, sizeof buf);
    EXPECT_STREQ(buf, "10.9.8.7");
    EXPECT_STREQ(block.NetworkHostname, "cam7");
    EXPECT_EQ(block.NetworkMACAddr[5], 7);
    EXPECT_EQ(block.UDPPacketSize, 1000u);
    EXPECT_EQ(block.Video[0].GOPSize, 30);
}

// The whole road: settings applied, the process gone, a new start finds
// them in the flash file.
TEST(ParamFlashFile, SettingsSurviveARestart)
{
    char tmpl[] = "/tmp/r8126-params-XXXXXX";
    std::string root = mkdtemp(tmpl);
    host_options.root = root;
    ASSERT_EQ(root_prepare_flash(root), 0);
    board_reset();
    ASSERT_EQ(mtd_open(), 0);
    { std::ofstream(root + "/config.txt").put('\n'); }

    ParamBlock *live = &board.params;
    restart_mask_take();
    EXPECT_EQ(init_params(live), -1); // nothing on flash yet
    ASSERT_EQ(param_set_string("Video[0].BitRate", "4200000"), nullptr);
    ASSERT_EQ(param_set_string("Video[0].OSD.Message", "pipe 17"), nullptr);
    apply_params();
    mtd_close();

    board_reset();
    ASSERT_EQ(mtd_open(), 0);
    EXPECT_EQ(init_params(live), 0);
    EXPECT_EQ(live->Video[0].BitRate, 4200000u);
    EXPECT_STREQ(live->Video[0].OSD.Message, "pipe 17");
    // The mirror file is rewritten at start when it exists.
    std::ifstream in(root + "/config.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("Video[0].BitRate = 4200000\r\n"), std::string::npos);
    mtd_close();
    param_use_block(nullptr);
    std::filesystem::remove_all(root);
}

} // namespace
