// Board I/O and the gpio thread on the host devices: GPIO words shared by
// threads, the pin table file, the PRTC lock bit, the watchdog device and
// the 10 ms loop with its video-lock alarm.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/board.h"
#include "core/board_io.h"
#include "core/gpio.h"
#include "app/gpio_thread.h"
#include "core/params.h"
#include "core/quit.h"
#include "core/workers.h"
#include "platform/board_devices.h"
#include "platform/dmai.h"
#include "platform/host.h"
#include "platform/i2c_bus.h"
#include "tests/support/temp_root.h"
#include "ui/input_keys.h"

namespace {

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

template <typename F> bool wait_for(F cond, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

} // namespace

// Pins 40 and 41 are driven from two threads at once. Each thread counts in lost every readback
// that differs from what it just drove, over 200000 rounds. Both pins end at 1, which shows that
// neither thread's last write was overwritten by the other's.
TEST(Gpio, OutputsOfOneBankDrivenByTwoThreadsKeepEachOthersBits)
{
    gpio_set_output(40, 0);
    gpio_set_output(41, 0);
    std::atomic<bool> go{false};
    std::atomic<int> lost{0};
    // Each thread owns its pin: reading it back right after driving it must
    // give what was driven, whatever the other thread does to its own pin.
    auto toggler = [&](int pin) {
        // Both threads spin here until go is set, so they start toggling at nearly the same moment
        // and their writes overlap as much as possible.
        while (!go.load()) {
        }
        for (int i = 0; i < 200000; i++) {
            gpio_set_output(pin, i & 1);
            if (gpio_get_output(pin) != (i & 1))
                lost++;
        }
        // This final level is checked after the join, so a write lost at the very end would still
        // be caught.
        gpio_set_output(pin, 1);
    };
    std::thread a(toggler, 40), b(toggler, 41);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(gpio_get_output(40), 1);
    EXPECT_EQ(gpio_get_output(41), 1);
}

// Inputs come from the pin table text in dev/gpio under the temp root. Where no table line covers
// a pin, it reads its default: 1 (pulled up), except pin 25, which reads 0.
TEST(Gpio, PinTableFileDrivesInputs)
{
    TempRoot root("gpio");
    mkdir((root.path() + "/dev").c_str(), 0755);
    EXPECT_EQ(gpio_get_input(70), 1) << "inputs are pulled up";
    EXPECT_EQ(gpio_get_input(25), 0) << "except safe boot";
    // The table mixes two valid lines with a non-numeric line, a pin number far past any table,
    // and a level of 7.
    std::ofstream(root.path() + "/dev/gpio") << "70 0\n25 1\nbogus\n999 0\n71 7\n";
    EXPECT_EQ(gpio_get_input(70), 0);
    EXPECT_EQ(gpio_get_input(25), 1);
    EXPECT_EQ(gpio_get_input(71), 1) << "a level other than 0/1 is ignored";
    // A level set by the test overrides the file. Passing -1 drops that override, so the file
    // decides again.
    host_gpio_set_input(70, 1);
    EXPECT_EQ(gpio_get_input(70), 1) << "a test's own level wins";
    host_gpio_set_input(70, -1);
    // Rewriting the file replaces the whole table. Pin 70 is not in the new text, so it falls back
    // to its pulled-up 1.
    std::ofstream(root.path() + "/dev/gpio") << "25 0\n";
    EXPECT_EQ(gpio_get_input(70), 1) << "a pin the new text leaves out is back to its default";
}

// The file gpio.out lists every driven pin as one "pin level" line, sorted by pin. It is rewritten
// on each change rather than appended to, so the old "26 0" line disappears once 26 is driven
// high.
TEST(Gpio, OutputFileShowsEveryDrivenPinAndItsLevel)
{
    TempRoot root("gpioout");
    mkdir((root.path() + "/dev").c_str(), 0755);
    std::string out = root.path() + "/dev/gpio.out";
    auto text = [&] {
        std::ifstream f(out);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    gpio_set_output(90, 1);
    gpio_set_output(26, 0);
    std::string t = text();
    EXPECT_NE(t.find("26 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("90 1\n"), std::string::npos) << t;
    EXPECT_LT(t.find("26 0\n"), t.find("90 1\n")) << "in pin order";
    gpio_set_output(26, 1);
    t = text();
    EXPECT_NE(t.find("26 1\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("26 0\n"), std::string::npos) << t;
    // The board's own writes are not news for the readers of the folder.
    host_dev_generation();
    // This baseline is read just before the board writes gpio.out. An equal value afterwards shows
    // that the write did not count as a change in the folder.
    uint64_t quiet = host_dev_generation();
    gpio_set_output(26, 0);
    EXPECT_NE(text().find("26 0\n"), std::string::npos);
    EXPECT_EQ(host_dev_generation(), quiet);
}

TEST(Gpio, InputsReadTogetherMatchOneByOne)
{
    TempRoot root("gpio");
    mkdir((root.path() + "/dev").c_str(), 0755);
    // Only pins 26, 30, 63 and 64 are pulled low. Every other pin keeps its default.
    std::ofstream(root.path() + "/dev/gpio") << "26 0\n30 0\n63 0\n64 0\n";
    // Pins of three banks, a skipped one (-1), one out of range, a repeat.
    const int pins[] = {30, 29, 26, -1, 64, 63, 61, 200, 26};
    int levels[9];
    for (int &l : levels)
        l = 7;
    gpio_get_inputs(pins, 9, levels);
    // Each expected entry traces the rules above. Pin 29 is not in the table and reads 1. The -1
    // slot is skipped, so its preset 7 survives. Pin 200 is out of range and reads 0. The repeated
    // 26 reads 0 both times.
    const int want[] = {0, 1, 0, 7, 0, 0, 1, 0, 0};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(levels[i], want[i]) << "pin " << pins[i];
        // The skipped slot has no single-pin read to compare against.
        if (pins[i] >= 0)
            EXPECT_EQ(levels[i], gpio_get_input(pins[i])) << "pin " << pins[i];
    }
    // A pin driven as an output is made an input again before it is read.
    gpio_set_output(62, 0);
    const int one[] = {62};
    int level = 0;
    gpio_get_inputs(one, 1, &level);
    // Pin 62 was driven to 0, but once it is an input again it reads its pulled-up 1.
    EXPECT_EQ(level, 1);
}

// The parser returns the number of lines it accepted. A final line needs no newline, and a "vlock"
// line counts as accepted. A negative pin is refused, and only one of the last three lines of its
// case counts. Lines are refused for a trailing extra field, a missing level, a leading space or a
// hex pin number.
TEST(Gpio, PinTableParserTakesOnlyWellFormedLines)
{
    struct Case {
        const char *text;
        int used;
    } cases[] = {
        {"", 0},
        {"1 0", 1},
        {"1 0\n2 1\nvlock 0\n", 3},
        {"-1 0\n104 1\n103 1\n", 1},
        {"1 0 extra\n1\n 0\n", 0},
        {"0x10 1\n", 0},
    };
    for (const auto &c : cases) {
        int8_t levels[HOST_GPIO_PINS];
        // Each case parses into a fresh table with every level set to -1.
        memset(levels, -1, sizeof levels);
        int vlock = 1;
        EXPECT_EQ(host_gpio_parse_table(std::span<const char>(c.text, strlen(c.text)), levels, &vlock), c.used)
            << c.text;
    }
    // A single 5000-digit line is refused as a whole, so no line is accepted.
    std::string long_line(5000, '1');
    int8_t levels[HOST_GPIO_PINS];
    int vlock = 1;
    EXPECT_EQ(host_gpio_parse_table(std::span<const char>(long_line.data(), long_line.size()), levels, &vlock), 0);
}

TEST(BoardIo, PrtcRegistersAndTheVideoLockBit)
{
    TempRoot root("prtc");
    // This write-then-read round trip on register 5 shows that written values are kept.
    prtc_write(5, 0x5a);
    EXPECT_EQ(prtc_read(5), 0x5a);
    host_prtc_set_vlock(1);
    EXPECT_EQ(read_video_lock(), 1);
    host_prtc_set_vlock(0);
    EXPECT_EQ(read_video_lock(), 0);
    // After the forced level is released with -1, the "vlock" line of dev/gpio decides the lock
    // bit.
    host_prtc_set_vlock(-1);
    mkdir((root.path() + "/dev").c_str(), 0755);
    std::ofstream(root.path() + "/dev/gpio") << "vlock 0\n";
    EXPECT_EQ(read_video_lock(), 0);
    std::ofstream(root.path() + "/dev/gpio") << "vlock 1\n";
    EXPECT_EQ(read_video_lock(), 1);
}

// With the safe boot input forced high, the init reports safe boot, lights XLED and leaves the
// error LED off. Releasing the override and running init again reports no safe boot and turns XLED
// off.
TEST(BoardIo, InitReadsSafeBootAndSetsTheLeds)
{
    host_gpio_set_input(GPIO_PIN_SAFE_BOOT, 1);
    board_init();
    EXPECT_STREQ(board_model_string, "Kestavon Model 8126");
    EXPECT_EQ(board_safe_boot(), 1);
    EXPECT_EQ(gpio_get_output(GPIO_PIN_XLED), 1);
    EXPECT_EQ(gpio_get_output(GPIO_PIN_ERROR_LED), 0);
    host_gpio_set_input(GPIO_PIN_SAFE_BOOT, -1);
    board_init();
    EXPECT_EQ(board_safe_boot(), 0);
    EXPECT_EQ(gpio_get_output(GPIO_PIN_XLED), 0);
}

// One step is taken per round. The alarm fires once, on the (threshold+1)-th locked round in a
// row. In the first case the '1' rounds run from index 1, and the fourth of them, at index 4,
// fires. Later locked rounds stay quiet until the signal drops and a new countdown begins.
TEST(VlockAlarm, CountdownRaisesOneEventPerLock)
{
    struct Case {
        int threshold;
        const char *signal; // one character per round
        const char *events;
    } cases[] = {
        {3, "0111111", "0000100"},
        {3, "011011110", "000000010"}, // dropped before the end: a new countdown
        {1, "0110110", "0010010"},
        {0, "01111111", "00000000"},  // 0 never fires
        {255, "1", "0"},
    };
    for (const auto &c : cases) {
        VlockAlarm a = {0, 0};
        std::string got;
        for (const char *s = c.signal; *s; s++)
            got += vlock_alarm_step(&a, *s == '1', c.threshold) ? '1' : '0';
        EXPECT_EQ(got, c.events) << "threshold " << c.threshold << " signal " << c.signal;
    }
    VlockAlarm a = {0, 0};
    int events = 0, rounds = 0;
    // This first step is the first locked round. Fifty more rounds then give an event on the 51st
    // locked round in a row, one past the threshold of 50.
    vlock_alarm_step(&a, 1, 50);
    while (!events && rounds < 100) {
        events += vlock_alarm_step(&a, 1, 50);
        rounds++;
    }
    EXPECT_EQ(rounds, 50);
}

// The gpio thread itself, on a root of its own.
class GpioThread : public ::testing::Test {
protected:
    // This root gives the thread its own dev folder, which holds the watchdog file that the tests
    // measure.
    TempRoot root{"gpiothr"};
    GpioEnv env{};
    // A zero tid means the thread was never started, so TearDown skips the join.
    pthread_t tid{};
    // When this flag is set, the round hook blocks the loop inside a round.
    static std::atomic<int> stall;
    void SetUp() override
    {
        mkdir((root.path() + "/dev").c_str(), 0755);
        quit_reset();
        watchdog_reset();
        host_i2c_reset();
        // The params are reset from the default block, so that a test changing board.params leaves
        // no trace for the next one. env.params points at these same params, so changes made by
        // the thread are seen in board.params.
        memcpy(&board.params, param_default_block(), sizeof board.params);
        env.name = "gpio";
        env.params = &board.params;
        env.hAlarmFifo = Fifo_create(&Fifo_Attrs_DEFAULT);
        input_set_key_sink([](uint32_t) {});
    }
    void TearDown() override
    {
        // The stall flag is cleared before quitting. Otherwise a hook caught in its sleep loop
        // would keep the thread from ever seeing the quit code, and the join would hang.
        stall = 0;
        set_quit_code(QUIT_EXIT);
        if (tid)
            pthread_join(tid, nullptr);
        // The hook, the vlock override and the fifo are removed only after the join, because the
        // running thread still uses them.
        gpio_set_round_hook(nullptr);
        host_prtc_set_vlock(-1);
        quit_reset();
        watchdog_reset();
        Fifo_delete(env.hAlarmFifo);
        input_set_key_sink(nullptr);
    }
    // An ASSERT inside a helper ends only this helper, not the test that calls it.
    void start() { ASSERT_EQ(pthread_create(&tid, nullptr, gpioThrFxn, &env), 0); }
    std::string wd() { return root.path() + "/dev/watchdog"; }
};
std::atomic<int> GpioThread::stall{0};

TEST_F(GpioThread, WatchdogIsKickedEveryFourSecondsAndAStalledLoopStops)
{
    start();
    // Each watchdog write adds one byte to the file, so the file size counts the kicks.
    ASSERT_TRUE(wait_for([&] { return file_size(wd()) >= 1; })) << "first kick after opening";
    uint32_t r0 = gpio_round_count();
    // More than 100 rounds at 10 ms each is over a second. The file still holds a single byte, so
    // the kicks do not follow the loop's rate.
    ASSERT_TRUE(wait_for([&] { return gpio_round_count() > r0 + 100; }));
    EXPECT_EQ(file_size(wd()), 1) << "one write per 4 s however often the loop runs";
    ASSERT_TRUE(wait_for([&] { return file_size(wd()) >= 2; }, 20));

    // The hook runs once each round. While stall is set, it holds the loop inside the round.
    gpio_set_round_hook([] {
        while (stall.load())
            usleep(1000);
    });
    stall = 1;
    long at = file_size(wd());
    // Six seconds is longer than the 4 s kick period, so a kick made during the stall would surely
    // show up in the file size.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(file_size(wd()), at) << "a stalled loop must not kick";
    stall = 0;
    EXPECT_TRUE(wait_for([&] { return file_size(wd()) > at; }, 20));
}

TEST_F(GpioThread, VideoLockAlarmFillsTheFifoWithoutBlocking)
{
    board.params.VlockAlarmEnabled = 1;
    // With a threshold of 1, an event fires on the second locked round in a row.
    board.params.VlockThreshold = 1;
    host_prtc_set_vlock(0);
    start();
    // Every lock raises an event; far more than the fifo may hold.
    for (int i = 0; i < 2 * GPIO_ALARM_FIFO_MAX + 10; i++) {
        uint32_t r = gpio_round_count();
        host_prtc_set_vlock(1);
        // Three rounds locked give each lock time to raise its event. The two unlocked rounds that
        // follow end the lock, so the next lock starts a new countdown.
        ASSERT_TRUE(wait_for([&] { return gpio_round_count() >= r + 3; }));
        r = gpio_round_count();
        host_prtc_set_vlock(0);
        ASSERT_TRUE(wait_for([&] { return gpio_round_count() >= r + 2; }));
    }
    // About twice as many events as the fifo holds were raised, yet it ends exactly full. Events
    // past its capacity are dropped, and the thread goes on running, as the last check confirms.
    EXPECT_EQ(Fifo_getNumEntries(env.hAlarmFifo), GPIO_ALARM_FIFO_MAX);
    uint32_t r = gpio_round_count();
    EXPECT_TRUE(wait_for([&] { return gpio_round_count() > r + 5; })) << "the loop goes on";
}

TEST_F(GpioThread, MacResetInputRestoresTheDefaultAddressOnARisingLevel)
{
    // Every address byte is set to 0x11, so that any restore shows as a difference.
    memset(board.params.NetworkMACAddr, 0x11, 6);
    host_gpio_set_input(GPIO_PIN_MAC_RESET, 0);
    start();
    uint32_t r = gpio_round_count();
    ASSERT_TRUE(wait_for([&] { return gpio_round_count() > r + 3; }));
    uint8_t still[6];
    memset(still, 0x11, 6);
    EXPECT_EQ(memcmp(board.params.NetworkMACAddr, still, 6), 0) << "a falling level does nothing";
    // Moving from 0 to 1 gives the rising level that triggers the restore.
    host_gpio_set_input(GPIO_PIN_MAC_RESET, 1);
    // The round counter orders the thread's write before this read.
    r = gpio_round_count();
    ASSERT_TRUE(wait_for([&] { return gpio_round_count() > r + 3; }));
    EXPECT_NE(memcmp(board.params.NetworkMACAddr, still, 6), 0);
    host_gpio_set_input(GPIO_PIN_MAC_RESET, -1);
}
