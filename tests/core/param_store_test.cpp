// Settings persistence: slot selection, erase order and count, damaged,
// foreign and stale copies, power cuts at every step of a save (unsynced
// writes lost), coalesced saves, concurrent changes during a save, the repair
// of a loaded block, and a restart through the flash file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "core/param_internal.h"
#include "core/params.h"
#include "core/root_prepare.h"
#include "platform/host.h"
#include "tests/support/threads.h"

namespace {

// The settings region of a NOR flash kept in a host file: a write clears
// bits, an erase sets a whole block to 0xFF, and what was written reaches the
// medium only at a sync, while an erase may land at once (the worst order a
// page cache can choose).  Power can be cut during the n-th operation (write,
// erase or sync) after `cut_bytes` bytes of it took effect: then only the
// medium is left and every later operation fails.
struct NorModel {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(PARAM_SLOT_END - PARAM_SLOT_BASE, 0xFF);
    std::vector<uint8_t> durable = bytes; // what a power cut leaves
    int ops = 0;
    int cut_op = -1;      // operation index at which power fails
    size_t cut_bytes = 0; // bytes of that operation that happen
    bool dead = false;
    std::vector<uint32_t> writes, erases;
    int syncs = 0;

    bool in_region(uint32_t off, size_t n) const
    {
        return off >= PARAM_SLOT_BASE && off + n <= PARAM_SLOT_END;
    }
    // How many bytes of this operation happen; -1 when none may.  An erase
    // gets `scale` times the cut's bytes so that the same cut points spread
    // over its 128 KiB.
    long budget(size_t n, size_t scale = 1)
    {
        if (dead)
            return -1;
        if (ops++ == cut_op) {
            dead = true;
            return (long)std::min(n, cut_bytes * scale);
        }
        return (long)n;
    }
    // After a cut the unsynced writes are gone.
    void settle()
    {
        if (dead)
            bytes = durable;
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
    for (long i = 0; i < k; i++) {
        nor->bytes[off - PARAM_SLOT_BASE + i] &= src[i];
        if (nor->dead) // the torn part of the write the power cut hit
            nor->durable[off - PARAM_SLOT_BASE + i] &= src[i];
    }
    nor->writes.push_back(off);
    nor->settle();
    return k == (long)n ? k : -1;
}

int nor_erase(uint32_t off, size_t n)
{
    if (!nor->in_region(off, n) || off % PARAM_SLOT_BLOCK || n != PARAM_SLOT_BLOCK) {
        ADD_FAILURE() << "bad erase at " << std::hex << off;
        return -1;
    }
    long k = nor->budget(n, 50);
    if (k < 0)
        return -5;
    std::memset(nor->bytes.data() + (off - PARAM_SLOT_BASE), 0xFF, (size_t)k);
    std::memset(nor->durable.data() + (off - PARAM_SLOT_BASE), 0xFF, (size_t)k);
    nor->erases.push_back(off);
    nor->settle();
    return k == (long)n ? 0 : -5;
}

int nor_sync()
{
    if (nor->budget(0) < 0 || nor->dead) {
        nor->settle();
        return -5;
    }
    nor->durable = nor->bytes;
    nor->syncs++;
    return 0;
}

const ParamFlashOps nor_ops = {nor_read, nor_write, nor_erase, nor_sync};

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
        param_use_block(nullptr); // waits for a coalesced save, drops a pending one
        param_set_flash_ops(nullptr);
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
        reboot.bytes = m.dead ? m.durable : m.bytes;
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
    // Erased flash: the first copy goes to the first slot, and neither block
    // is erased (both are blank).
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes, std::vector<uint32_t>{0x20000});
    EXPECT_EQ(model.erases, std::vector<uint32_t>{});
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
    // Wrapping: the second block full, the next copy goes to the first,
    // which is blank since save 17 and is not erased again.
    for (int i = 18; i <= 32; i++) {
        set_interval(i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    model.erases.clear();
    set_interval(33);
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes.back(), 0x20000u);
    EXPECT_EQ(model.erases, std::vector<uint32_t>{0x40000});
    EXPECT_EQ(loaded_interval(model), 33);
    EXPECT_EQ(block.save_count, 33u);
}

// Each copy is synced before anything is erased, and a block is erased only
// when it holds something: 40 saves cost two erases.
TEST_F(ParamStoreTest, FortySavesMakeAtMostThreeErases)
{
    std::vector<std::string> trace;
    for (int i = 1; i <= 40; i++) {
        set_interval(i);
        size_t w = model.writes.size(), e = model.erases.size();
        int syncs = model.syncs;
        ASSERT_EQ(save_param_block(&block), 0);
        ASSERT_EQ(model.writes.size(), w + 1);
        ASSERT_EQ(model.syncs, syncs + 1) << "save " << i << " was not synced";
        if (model.erases.size() > e)
            trace.push_back(std::to_string(i));
    }
    EXPECT_LE(model.erases.size(), 3u);
    EXPECT_EQ(trace, (std::vector<std::string>{"17", "33"}));
    EXPECT_EQ(loaded_interval(model), 40);
}

// Debris in the other block (an erase that failed or that a power cut
// undid) is erased before the saves move into it, and never costs the
// newest copy.
TEST_F(ParamStoreTest, StaleCopiesInTheOtherBlockAreErasedBeforeUse)
{
    // Old copies 1 to 16 of another history, as they would sit in a block.
    NorModel old;
    nor = &old;
    ParamBlock other;
    param_use_block(&other);
    load_default_params();
    for (int i = 1; i <= 16; i++) {
        other.Serial.Interval = (uint32_t)i;
        ASSERT_EQ(save_param_block(&other), 0);
    }
    nor = &model;
    param_use_block(&block);

    for (int i = 1; i <= 32; i++) {
        set_interval(100 + i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    // Copies 117 to 132 fill the second block; the first came back.
    std::copy(old.bytes.begin(), old.bytes.begin() + PARAM_SLOT_BLOCK, model.bytes.begin());
    model.durable = model.bytes;
    EXPECT_EQ(loaded_interval(model), 132);

    model.erases.clear();
    set_interval(133);
    ASSERT_EQ(save_param_block(&block), 0);
    EXPECT_EQ(model.writes.back(), 0x20000u);
    EXPECT_EQ(model.erases, (std::vector<uint32_t>{0x20000, 0x40000}));
    EXPECT_EQ(loaded_interval(model), 133);
}

// A copy that does not read back as written (a failing block) is reported,
// and the block holding the last good copy is left alone.
TEST_F(ParamStoreTest, ACopyThatDoesNotReadBackErasesNothing)
{
    for (int i = 1; i <= 16; i++) {
        set_interval(i);
        ASSERT_EQ(save_param_block(&block), 0);
    }
    // The next copy goes to 0x40000, where the bytes of WIFI.Ssid are stuck
    // at zero.
    static const ParamFlashOps stuck = {
        nor_read,
        [](const void *b, uint32_t off, size_t n) -> long {
            long r = nor_write(b, off, n);
            std::memset(nor->bytes.data() + PARAM_SLOT_BLOCK + 0x782, 0x00, 4);
            return r;
        },
        nor_erase, nor_sync};
    param_set_flash_ops(&stuck);
    set_interval(17);
    EXPECT_LT(save_param_block(&block), 0);
    param_set_flash_ops(&nor_ops);
    EXPECT_TRUE(model.erases.empty());
    EXPECT_EQ(loaded_interval(model), 16);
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
// before it, never nothing; the flash keeps working afterwards.  What a save
// wrote but had not synced is lost in the cut.
TEST_F(ParamStoreTest, PowerCutNeverLosesTheLastSave)
{
    // The last cut lets the operation finish: power goes right after it.
    const size_t cuts[] = {0, 1, 4, 8, 11, 12, 100, 2000, 2211, 1u << 20};
    int saved = 0;
    for (int k = 1; k <= 40; k++) {
        set_interval(k);
        // A save is at most an erase, a write, a sync and an erase: cut each.
        for (int op = 0; op < 5; op++) {
            for (size_t bytes : cuts) {
                NorModel trial;
                trial.bytes = model.bytes;
                trial.durable = model.bytes;
                trial.cut_op = op;
                trial.cut_bytes = bytes;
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
                trial.bytes = trial.durable;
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

// A burst of applies: the first is written at once, the rest once after the
// window; until then the flash holds the first (a kill -9 loses only the
// burst's later changes), and a flush writes what is pending at once.
TEST_F(ParamStoreTest, BurstOfSaveRequestsIsCoalesced)
{
    auto saved_count = [this] {
        std::lock_guard<std::mutex> g(param_block_mutex());
        return block.save_count;
    };
    set_interval(1);
    ASSERT_EQ(param_save_request(), 0);
    ASSERT_EQ(saved_count(), 1u);
    int deferred = 0;
    for (int i = 2; i <= 40; i++) {
        set_interval(i);
        deferred += param_save_request() == 1;
    }
    if (deferred == 39) // the loop ran within the window (it takes microseconds)
        EXPECT_EQ(saved_count(), 1u);
    // The helper writes the burst's end once the window has passed.
    for (int i = 0; i < 200 && saved_count() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(param_save_flush(), 0); // nothing pending; waits for a running save
    EXPECT_LE(saved_count(), 3u);
    EXPECT_EQ(loaded_interval(model), 40);
    EXPECT_LE(model.erases.size(), 3u);

    // Inside the window: pending until flushed.
    set_interval(41);
    ASSERT_EQ(param_save_request(), 1);
    EXPECT_EQ(loaded_interval(model), 40) << "a kill -9 now keeps the last written copy";
    ASSERT_EQ(param_save_flush(), 0);
    EXPECT_EQ(loaded_interval(model), 41);
}

// The helper that writes a deferred save is joined by the flush and by a
// switch of blocks: once they return no thread of the saves is left (the
// shutdown's flush comes last, after every other thread).
TEST_F(ParamStoreTest, FlushAndBlockSwitchJoinTheSaveHelper)
{
    auto before = process_threads();
    for (int round = 0; round < 6; round++) {
        set_interval(1);
        param_save_request();
        set_interval(2);
        ASSERT_EQ(param_save_request(), 1) << "inside the window: deferred to the helper";
        EXPECT_EQ(threads_since(before).size(), 1u) << "the helper runs, one at a time";
        if (round % 2) {
            ASSERT_EQ(param_save_flush(), 0);
            EXPECT_EQ(loaded_interval(model), 2);
        } else {
            param_use_block(&block); // drops the pending save
        }
        ASSERT_TRUE(threads_left_since(before).empty()) << "round " << round << ": a helper is left";
    }
}

// A coalesced save that failed (the flash busy or gone) is not forgotten:
// the flush at shutdown writes it.
TEST_F(ParamStoreTest, FailedSaveIsWrittenByTheNextFlush)
{
    model.dead = true;
    set_interval(5);
    EXPECT_LT(param_save_request(), 0);
    model.dead = false;
    ASSERT_EQ(param_save_flush(), 0);
    EXPECT_EQ(loaded_interval(model), 5);
    EXPECT_EQ(param_save_flush(), 0);
    EXPECT_EQ(model.writes.size(), 1u) << "nothing left to write";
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
    ASSERT_EQ(param_save_flush(), 0); // as the shutdown does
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
