// Firmware update: the web upload into memory, the flash thread that checks
// and writes the image, a file flashed from a drive or the menus, and the
// running image's build time.
//
// Nothing in flash is erased before the whole image is in memory and its
// header, sizes and data CRC are checked.  Before the erase the image is
// also saved whole to a journal file under the root; the journal goes only
// after the region was written and read back equal.  A power cut at any
// moment therefore leaves either the old image (the journal was not whole)
// or a journal that the next start writes again (firmware_recover).

#include "recording/filesys_internal.h"
#include "recording/firmware.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "core/board.h"
#include "core/board_version.h"
#include "platform/bytes.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/board_io.h"
#include "core/quit.h"
#include "platform/host.h"
#include "platform/host_file.h"

namespace {

// Size of each write and read-back piece. With header_last the pieces start at FW_HEADER_SIZE, so
// a 10000-byte region with a 64-byte header is written as 4096, 4096 and 1744 bytes, and then read
// back as 4096, 4096 and 1808.
constexpr size_t kPiece = 4096;
// The first eight bytes of every journal. firmware_recover drops any journal that does not begin
// with them.
constexpr char kJournalMagic[8] = {'R', '8', 'F', 'W', 'J', 'R', 'N', '1'};
// The journal header is the 8 magic bytes followed by three 32-bit words (offset, length, data
// CRC), so the image starts at byte 20.
constexpr size_t kJournalHead = 20;

// The one record shared by the web upload, the file loaders, the flash thread and every waiter.
// Each field is read and written under lock. changed is notified at each status change and when a
// run ends, and firmware_wait_verdict, firmware_wait_idle, firmware_stop and finish_success all
// wait on it.
struct UploadState {
    std::mutex lock;
    std::condition_variable changed;
    uint8_t *buffer = nullptr;      // NULL: none
    bool buffer_owned = false;      // a web upload's buffer (freed by the thread)
    // received counts the bytes copied into buffer. expected is the header's data_size plus
    // FW_HEADER_SIZE. The flash thread starts when the two are equal.
    uint32_t received = 0;
    uint32_t expected = 0;
    // Only the pointer is stored, so the text must outlive its reading; most callers pass string
    // literals.
    const char *status = nullptr;   // taken and cleared by firmware_get_status
    uint64_t status_serial = 0;     // bumps at every status change
    bool flashing = false;          // the flash thread runs
    bool verified = false;          // the thread passed the checks of this upload
    pthread_t tid{};                // the last flash thread started
    bool joinable = false;          // tid is not joined yet
};
UploadState up;
// A test hook. A nonzero value picks the step at which maybe_kill raises SIGKILL. When it is 0,
// the host option fw_kill_step is read instead.
std::atomic<int> kill_step{0};
char firmware_date[64];

// The caller holds up.lock. Every waiter on changed wakes and tests its own condition again.
void set_status_locked(const char *text)
{
    up.status = text;
    up.status_serial++;
    up.changed.notify_all();
}

// Takes up.lock itself, so it must never be called while that lock is held: std::mutex is not
// recursive, and the call would deadlock.
void set_status(const char *text)
{
    std::lock_guard<std::mutex> g(up.lock);
    set_status_locked(text);
}

// Simulates a power cut at a numbered step: 1 after the journal is saved, 2 after the erase, 3
// after the body is written but before the header. With the option set to "2", the process dies
// after the erase with a whole journal on disk, and the next start rewrites the region. When both
// sources give 0, no step matches.
void maybe_kill(int step)
{
    int want = kill_step.load();
    if (want == 0) {
        const char *opt = host_option("fw_kill_step");
        want = opt ? atoi(opt) : 0;
    }
    if (want == step) {
        log_printf("firmware: power cut at step %d\n", step);
        raise(SIGKILL);
    }
}

// Passed to crc32_progress as its progress callback, so a long CRC over an image lets other
// threads run.
void yield_cpu(void) { sched_yield(); }

// ---- the status LED blinks while flash is written
struct Blinker {
    std::atomic<bool> stop{false};
    std::thread thread;
    int saved = 0;
    // A scope guard that blinks the status LED. It saves the LED level and starts a thread that
    // toggles the LED every 100 ms. Its destructor restores the saved level on every return path
    // of the flash_region call it brackets.
    Blinker()
    {
        saved = gpio_get_output(GPIO_PIN_XLED);
        thread = std::thread([this] {
            int level = 0;
            while (!stop.load()) {
                // XOR toggles between 0 and 1 and passes the new value on, so the first write sets
                // the LED to 1.
                gpio_set_output(GPIO_PIN_XLED, level ^= 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Blinker()
    {
        // The thread is joined before the saved level is restored, so a late toggle cannot
        // overwrite the restored value.
        stop = true;
        thread.join();
        gpio_set_output(GPIO_PIN_XLED, saved);
    }
};

// ---- the journal
std::string journal_tmp_path(void) { return host_file_temp_path(firmware_journal_path()); }

// Loops over short writes and retries after EINTR. A return of zero bytes counts as an error,
// because looping on it would never end. For example, 10000 bytes written as 4096 and then 5904
// return 0.
int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Fsyncs the directory that holds path, so that an unlink survives a power cut. For
// "/firmware.journal" the slash is at index 0, the prefix is empty, and "/" is synced.
void sync_parent(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    int fd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Builds the 20-byte header and replaces the journal file whole, with mode 0600, in a single
// host_file_replace call. The CRC covers only the image bytes. Returns 0 or -1.
int journal_save(uint32_t offset, const uint8_t *data, size_t length)
{
    uint8_t head[kJournalHead];
    memcpy(head, kJournalMagic, 8);
    // The words are stored in native byte order. firmware_recover reads them back with memcpy on
    // the same device, so the orders agree.
    uint32_t words[3] = {offset, (uint32_t)length, crc32_progress(data, length, nullptr)};
    memcpy(head + 8, words, sizeof words);
    int rc = host_file_replace(firmware_journal_path(), {HostBytes(head), HostBytes(data, length)}, 0600);
    return rc == 0 ? 0 : -1;
}

// Called only after a successful write_region, or when recovery finds the journal damaged. The
// directory sync makes the removal durable, so a later start does not rewrite the region.
void journal_drop(void)
{
    unlink(firmware_journal_path().c_str());
    sync_parent(firmware_journal_path());
}

// Erases the region and writes data at offset: with header_last, the first
// 64 bytes go last so that a half-written image never carries a header.
// Then reads it back.  0, or -1 with the status set.
int write_region(uint32_t offset, const uint8_t *data, size_t length, bool header_last)
{
    // Erases whole blocks from offset. When the length is not a multiple of FLASH_ERASE_BLOCK, the
    // last erase covers the full block past the image end; a length of 1.5 blocks erases two
    // blocks.
    log_printf("%s: erasing %d bytes\n", "flash_kernel_image", (int)length);
    for (size_t done = 0; done < length; done += FLASH_ERASE_BLOCK) {
        if (mtd_erase_block(offset + (uint32_t)done, FLASH_ERASE_BLOCK) != 0) {
            set_status("error erasing block");
            return -1;
        }
    }
    maybe_kill(2);
    log_printf("%s: writing %d bytes\n", "flash_kernel_image", (int)length);
    // With header_last, the loop starts past the header. The header bytes stay erased until the
    // whole body is written.
    size_t first = header_last ? FW_HEADER_SIZE : 0;
    for (size_t pos = first; pos < length; pos += kPiece) {
        size_t n = std::min(kPiece, length - pos);
        if (mtd_write(data + pos, offset + (uint32_t)pos, n) != (ssize_t)n) {
            set_status("error writing block");
            return -1;
        }
    }
    maybe_kill(3);
    // A cut before this write leaves the region without its header. get_firmware_time then finds a
    // first word of 0xFFFFFFFF and reads the Wi-Fi region's header instead.
    if (header_last && mtd_write(data, offset, FW_HEADER_SIZE) != (ssize_t)FW_HEADER_SIZE) {
        set_status("error writing block");
        return -1;
    }
    // A sync failure counts as a write failure. In either case the journal is kept for the next
    // start.
    if (mtd_sync() != 0) {
        set_status("error writing block");
        return -1;
    }
    // Each piece is compared with the image. A short read or any mismatch fails the region, the
    // journal stays, and firmware_recover writes it again at the next start.
    uint8_t back[kPiece];
    for (size_t pos = 0; pos < length; pos += kPiece) {
        size_t n = std::min(kPiece, length - pos);
        if (mtd_read(back, offset + (uint32_t)pos, n) != (ssize_t)n ||
            memcmp(back, data + pos, n) != 0) {
            log_printf("%s: flash differs from the image at offset %zu\n", __func__, pos);
            set_status("Flash verify failed after writing");
            return -1;
        }
    }
    return 0;
}

// Journal, write, read back, drop the journal.
int flash_region(uint32_t offset, const uint8_t *data, size_t length, bool header_last)
{
    // The journal must be whole on disk before anything is erased. If saving fails, flash is
    // untouched and the old image remains.
    if (journal_save(offset, data, length) != 0) {
        log_printf("%s: cannot save %s\n", __func__, firmware_journal_path().c_str());
        set_status("Firmware update failed: no room to stage the image");
        return -1;
    }
    maybe_kill(1);
    // On failure the journal is left in place on purpose, because it is what lets the next start
    // finish the write.
    if (write_region(offset, data, length, header_last) != 0)
        return -1;
    journal_drop();
    return 0;
}

// Set at start when the Wi-Fi tools were unpacked from flash.
std::atomic<bool> wifi_tools_from_flash{false};

// True once extract_wifi_from_flash has unpacked the Wi-Fi tools from the flash region during this
// run.
bool wifi_from_flash(void) { return wifi_tools_from_flash.load(); }

// A member name of the Wi-Fi archive: below "Wifi/", no ".." step.
bool wifi_name_ok(const std::string &name)
{
    // Accepts only "Wifi" or names below "Wifi/"; "Wifix" fails, and so does an empty name.
    // Padding with slashes catches a ".." or "." component in any position: "Wifi/../etc" becomes
    // "/Wifi/../etc/" and is refused, while "Wifi/a..b" passes.
    if (name.compare(0, 5, "Wifi/") != 0 && name != "Wifi")
        return false;
    std::string padded = "/" + name + "/";
    return padded.find("/../") == std::string::npos && padded.find("/./") == std::string::npos;
}

// The flash thread's body over a whole buffer.  true on success.
bool flash_buffer(const uint8_t *buffer, uint32_t length)
{
    // A plain image goes to the kernel region. A result of 1 (no update needed) counts as success
    // only when the Wi-Fi tools came from flash. In that case the first archive block is erased,
    // so the next start no longer finds "Wifi/" there.
    std::span<const uint8_t> bytes(buffer, length);
    bool wifi_flag = wifi_from_flash();
    if (!fw_is_combined(bytes)) {
        int r = flash_kernel_image(buffer, length);
        if (r < 0 || (r == 1 && !wifi_flag))
            return false;
        if (wifi_flag && mtd_erase_block(FLASH_WIFI_ARCHIVE, FLASH_ERASE_BLOCK) != 0) {
            set_status("error erasing block");
            return false;
        }
        return true;
    }
    FwCombined parts;
    const char *err = fw_combined_parse(bytes, &parts);
    // A parse error is tolerated only when the archive is missing. The kernel part is still
    // checked and written before that case is reported below.
    if (err && !parts.wifi_missing) {
        set_status(err);
        return false;
    }
    int r = flash_kernel_image(parts.firmware.data(), parts.firmware.size());
    // In the combined case, an up-to-date kernel continues to the archive only when the tools did
    // not come from flash.
    if (r < 0 || (r == 1 && wifi_flag))
        return false;
    if (parts.wifi_missing) {
        log_printf("NOTE: wifi_archive.tar not found in combined fw\n");
        set_status("not a valid firmware file");
        return false;
    }
    set_status("Writing WiFi tools to flash");
    Blinker blink;
    // The archive has no firmware header, so it is written in order with header_last false.
    return flash_region(FLASH_WIFI_ARCHIVE, parts.wifi.data(), parts.wifi.size(), false) == 0;
}

// Publishes the final status, waits (5 s at most) for a reader to see it,
// then asks for the restart.
void finish_success(void)
{
    // Sets the final status with the lock held, then waits up to 5 s for firmware_get_status to
    // take it (status becomes null). The quit code is set only after the lock is released: halt
    // when board_safe_boot is nonzero, otherwise reboot.
    std::unique_lock<std::mutex> g(up.lock);
    bool safe = board_safe_boot() != 0;
    set_status_locked(safe ? "Update complete, cycle power to restart" : "Restarting");
    log_printf("%s: waiting for web page to see message\n", "flash_thread");
    up.changed.wait_for(g, std::chrono::milliseconds(5000), [] { return up.status == nullptr; });
    log_printf("%s: done\n", "flash_thread");
    g.unlock();
    set_quit_code(safe ? QUIT_HALT : QUIT_REBOOT);
}

// Copies the shared fields under the lock, then works without it, since flash_buffer's set_status
// calls take the lock. At the end it frees only an owned buffer, clears every field, drops
// flashing and wakes all waiters. A buffer whose total differs from expected is never flashed.
void *flash_thread(void *arg)
{
    uint8_t *buffer;
    uint32_t total, expected;
    bool owned;
    {
        std::lock_guard<std::mutex> g(up.lock);
        buffer = up.buffer;
        total = up.received;
        expected = up.expected;
        owned = up.buffer_owned;
    }
    log_printf("%s: fw total=%u fw_size=%u\n", "flash_thread", total, expected);
    bool ok = false;
    if (buffer && total == expected)
        ok = flash_buffer(buffer, total);
    if (ok)
        finish_success();
    std::lock_guard<std::mutex> g(up.lock);
    if (owned)
        free(buffer);
    up.buffer = nullptr;
    up.buffer_owned = false;
    up.received = up.expected = 0;
    up.flashing = false;
    up.changed.notify_all();
    return nullptr;
}

// Joins the last flash thread once it cleared flashing: it held the lock to
// do so and takes it no more, so this waits only for its return.
void join_flash_thread_locked(void)
{
    // joinable prevents a second pthread_join on the same tid.
    if (up.joinable && !up.flashing) {
        pthread_join(up.tid, nullptr);
        up.joinable = false;
    }
}

// The caller holds up.lock and has filled buffer, received and expected. Setting flashing before
// the create means waiters see the run at once. The new thread blocks on the lock until the caller
// releases it, so the caller's status is set before any check runs.
int start_flash_thread_locked(void)
{
    join_flash_thread_locked();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (host_options.realtime) {
        sched_param sp{};
        // With realtime set, the thread runs at the lowest SCHED_FIFO priority. If the create
        // fails, it is tried once more with the inherited policy.
        sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
    }
    pthread_t tid;
    up.flashing = true;
    int rc = pthread_create(&tid, &attr, flash_thread, nullptr);
    if (rc != 0 && host_options.realtime) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(&tid, &attr, flash_thread, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        up.flashing = false;
        return -1;
    }
    up.tid = tid;
    up.joinable = true;
    return 0;
}

} // namespace

// The journal lives at the host root, outside any drive.
std::string firmware_journal_path(void) { return host_path("/firmware.journal"); }
void firmware_set_kill_step(int step) { kill_step = step; }

// Checks the first packet before anything is stored. The magic and the header CRC must match, and
// the size is computed in 64 bits, so a data_size near 4 GiB cannot wrap past the FW_UPLOAD_MAX
// test. A zero-length packet returns 0 with no effect.
int firmware_upload_init(const uint8_t *data, size_t length)
{
    if (length == 0)
        return 0;
    std::lock_guard<std::mutex> g(up.lock);
    if (up.buffer || up.flashing) {
        set_status_locked("firmware update already in progress");
        return -1;
    }
    // verified is cleared before any check, so a refused upload never reports an earlier pass.
    up.verified = false;
    if (length < FW_HEADER_SIZE) {
        set_status_locked("firmware file too small");
        return -1;
    }
    FwImageHeader h;
    fw_header_parse(std::span<const uint8_t>(data, length), &h);
    if (h.magic != FW_MAGIC ||
        fw_header_crc(std::span<const uint8_t>(data, FW_HEADER_SIZE)) != h.header_crc) {
        set_status_locked("not a valid firmware file");
        return -1;
    }
    uint64_t expected = (uint64_t)h.data_size + FW_HEADER_SIZE;
    log_printf("%s: initial size=%u fw_size=%u name=%s\n", __func__, (unsigned)length,
               (unsigned)std::min<uint64_t>(expected, UINT32_MAX), h.name);
    if (expected > FW_UPLOAD_MAX) {
        set_status_locked("firmware file too large");
        return -1;
    }
    up.buffer = static_cast<uint8_t *>(malloc(expected));
    if (!up.buffer) {
        set_status_locked("out of memory");
        return -1;
    }
    up.buffer_owned = true;
    up.received = 0;
    up.expected = (uint32_t)expected;
    set_status_locked("uploading");
    return 0;
}

// Appends one packet. Bytes past expected are logged with up to four of the extra bytes and then
// dropped. With expected 1000, received 900 and a packet of 150, room is 100: only 100 bytes are
// copied, and the thread starts.
int firmware_upload_data(const uint8_t *data, size_t length)
{
    std::lock_guard<std::mutex> g(up.lock);
    if (!up.buffer || up.flashing)
        return -1;
    size_t room = up.expected - up.received;
    if (length > room) {
        log_printf("oversized packet: fw_len=%u fw_size=%u size=%u  %x=%02x%02x%02x%02x\n",
                   up.received, up.expected, (unsigned)length, (unsigned)room,
                   room < length ? data[room] : 0, room + 1 < length ? data[room + 1] : 0,
                   room + 2 < length ? data[room + 2] : 0, room + 3 < length ? data[room + 3] : 0);
        length = room;
    }
    memcpy(up.buffer + up.received, data, length);
    up.received += (uint32_t)length;
    if (up.received == up.expected) {
        log_printf("upload_finish: fw_len=%u fw_size=%u size=%u\n", up.received, up.expected,
                   (unsigned)length);
        // The lock is still held, so "Verifying image" is in place before the new thread can run.
        if (start_flash_thread_locked() != 0) {
            free(up.buffer);
            up.buffer = nullptr;
            up.received = up.expected = 0;
            set_status_locked("failed to start update");
            return -1;
        }
        set_status_locked("Verifying image");
    }
    return 0;
}

// Runs at the end of a web upload. It does nothing while a run is active. A partial buffer is
// freed and reported as truncated; no buffer at all is reported as a failed upload.
void upload_finish(void)
{
    std::lock_guard<std::mutex> g(up.lock);
    if (up.flashing)
        return;
    if (up.buffer && up.received < up.expected) {
        log_printf("upload_finish: fw_len=%u fw_size=%u\n", up.received, up.expected);
        set_status_locked("Firmware image truncated");
        free(up.buffer);
        up.buffer = nullptr;
        up.received = up.expected = 0;
        return;
    }
    if (!up.buffer)
        set_status_locked("Firmware upload failed");
}

// Returns -1 with the status set on any error, and 1 when the header in flash equals the image's
// header. Otherwise it returns flash_region's 0 or -1. The data CRC over the whole body is checked
// before anything is written.
int flash_kernel_image(const uint8_t *image, size_t length)
{
    if (length > FW_REGION_MAX) {
        set_status("Firmware file too large");
        return -1;
    }
    set_status("Verifying firmware image");
    std::span<const uint8_t> bytes(image, length);
    if (const char *err = fw_image_check(bytes, false, nullptr)) {
        set_status(err);
        return -1;
    }
    FwImageHeader h;
    fw_header_parse(bytes, &h);
    if (crc32_progress(image + FW_HEADER_SIZE, h.data_size, yield_cpu) != h.data_crc) {
        set_status("not a valid firmware file");
        return -1;
    }
    // Only the header bytes are compared. They include the data CRC, so an equal header is taken
    // as the same image.
    uint8_t current[FW_HEADER_SIZE];
    if (mtd_read(current, FLASH_KERNEL, FW_HEADER_SIZE) == (ssize_t)FW_HEADER_SIZE &&
        memcmp(current, image, FW_HEADER_SIZE) == 0) {
        set_status("No update needed");
        return 1;
    }
    {
        // Setting verified here lets firmware_wait_verdict return 1 as soon as the write begins.
        std::lock_guard<std::mutex> g(up.lock);
        up.verified = true;
        set_status_locked("Writing firmware to flash");
    }
    // Writing "1" to drop_caches frees the page cache before the long write. A failure is ignored.
    int fd = open(host_path("/proc/sys/vm/drop_caches").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "1", 1) < 0) {
        }
        close(fd);
    }
    Blinker blink;
    return flash_region(FLASH_KERNEL, image, length, true);
}

int firmware_upload_active(void)
{
    std::lock_guard<std::mutex> g(up.lock);
    return up.buffer != nullptr || up.flashing;
}

// Each status is handed out once. Clearing it wakes finish_success's wait, and nullptr means
// nothing new.
const char *firmware_get_status(void)
{
    std::lock_guard<std::mutex> g(up.lock);
    const char *s = up.status;
    if (s) {
        up.status = nullptr;
        up.changed.notify_all();
    }
    return s;
}

// The web row waits for the checks of a whole upload: 1 when the image
// passed them (the write goes on), 0 when it was refused or needed no
// update (*text says why), -1 when the deadline passed first.
int firmware_wait_verdict(int ms, const char **text)
{
    std::unique_lock<std::mutex> g(up.lock);
    // The verdict is in once the run has ended or the checks have passed. *text is written only in
    // the refused case.
    auto decided = [] { return !up.flashing || up.verified; };
    if (!up.changed.wait_for(g, std::chrono::milliseconds(ms), decided))
        return -1;
    if (up.verified)
        return 1;
    *text = up.status;
    return 0;
}

int firmware_wait_idle(int ms)
{
    std::unique_lock<std::mutex> g(up.lock);
    // Idle means no run and no buffer, which includes a partial web upload. A negative ms waits
    // with no limit.
    auto idle = [] { return !up.flashing && !up.buffer; };
    if (ms < 0) {
        up.changed.wait(g, idle);
        return 0;
    }
    return up.changed.wait_for(g, std::chrono::milliseconds(ms), idle) ? 0 : -1;
}

void firmware_stop(void)
{
    std::unique_lock<std::mutex> g(up.lock);
    // Also waits for a firmware_upload_file run, which sets flashing without starting a thread.
    // The join then happens only if a thread was started.
    up.changed.wait(g, [] { return !up.flashing; });
    join_flash_thread_locked();
}

void firmware_reset_for_tests(void)
{
    // The buffer and flashing are left as they are.
    std::lock_guard<std::mutex> g(up.lock);
    up.status = nullptr;
    up.verified = false;
    kill_step = 0;
    wifi_tools_from_flash = false;
}

// Loads a whole file and hands it to the flash thread. The lock is taken before the read, so the
// busy check and the claim cannot interleave with another upload. No header check is made here;
// the thread's checks do that, and their result arrives through the status.
int firmware_load_file(const char *path)
{
    int fd = open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)FW_HEADER_SIZE + 1 ||
        st.st_size > (off_t)FW_UPLOAD_MAX) {
        close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> g(up.lock);
    if (up.buffer || up.flashing) {
        close(fd);
        return -1;
    }
    uint8_t *buffer = static_cast<uint8_t *>(malloc((size_t)st.st_size));
    size_t got = 0;
    while (buffer && got < (size_t)st.st_size) {
        ssize_t r = pread(fd, buffer + got, (size_t)st.st_size - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    if (!buffer || got != (size_t)st.st_size) {
        free(buffer);
        return -1;
    }
    up.buffer = buffer;
    up.buffer_owned = true;
    up.received = up.expected = (uint32_t)got;
    up.verified = false;
    if (start_flash_thread_locked() != 0) {
        free(up.buffer);
        up.buffer = nullptr;
        up.received = up.expected = 0;
        set_status_locked("failed to start update");
        return -1;
    }
    return 0;
}

// Flashes a file on the caller's thread. It claims flashing without a buffer, so other uploads are
// refused and waiters see a run. It opens the flash itself, releases the claim, and on success
// calls finish_success.
int firmware_upload_file(const char *path)
{
    int fd = open(host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_printf("%s: could not open %s\n", __func__, path);
        return -1;
    }
    struct stat st;
    off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
    log_printf("%s %s size %d\n", __func__, path, (int)size);
    // A failed fstat gives size 0, which is reported as too small.
    if (size <= (off_t)FW_HEADER_SIZE || size > (off_t)FW_UPLOAD_MAX) {
        close(fd);
        const char *text = size <= (off_t)FW_HEADER_SIZE ? "firmware file too small"
                                                         : "firmware file too large";
        set_status(text);
        log_printf("%s: %s\n", __func__, text);
        return -1;
    }
    // Read, not mapped: the drive may go while the image is written, and
    // the bytes checked must be the bytes written.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    size_t got = 0;
    while (buffer && got < (size_t)size) {
        ssize_t r = pread(fd, buffer.get() + got, (size_t)size - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    if (!buffer || got != (size_t)size) {
        set_status(buffer ? "Firmware image truncated" : "out of memory");
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(up.lock);
        if (up.buffer || up.flashing) {
            set_status_locked("firmware update already in progress");
            return -1;
        }
        up.flashing = true;
        up.verified = false;
    }
    // If the flash cannot be opened, the run fails with no new status.
    bool opened_here = mtd_open() == 0;
    log_printf("%s: fw total=%u fw_size=%u\n", "flash_thread", (unsigned)got, (unsigned)got);
    bool ok = opened_here && flash_buffer(buffer.get(), (uint32_t)got);
    {
        std::lock_guard<std::mutex> g(up.lock);
        up.flashing = false;
        up.changed.notify_all();
        log_printf("%s: %s\n", __func__, up.status ? up.status : "");
    }
    if (ok)
        finish_success();
    return ok ? 0 : -1;
}

// Runs at start. A leftover temporary journal means staging was cut off, so it is removed and the
// old image stays.
void firmware_recover(void)
{
    std::string tmp = journal_tmp_path();
    if (unlink(tmp.c_str()) == 0) {
        log_printf("%s: an update was cut off before the image was staged; the old firmware is kept\n",
                   __func__);
        set_status("Firmware update was interrupted; the old firmware is kept");
    }
    std::string path = firmware_journal_path();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    std::vector<uint8_t> bytes;
    // Accepts a file of 20 to 20 + FW_REGION_MAX bytes. Otherwise bytes stays empty and the
    // journal is dropped below.
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)kJournalHead &&
        st.st_size <= (off_t)(kJournalHead + FW_REGION_MAX)) {
        bytes.resize((size_t)st.st_size);
        if (pread(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
            bytes.clear();
    }
    close(fd);
    uint32_t words[3] = {0, 0, 0};
    bool sound = bytes.size() >= kJournalHead && memcmp(bytes.data(), kJournalMagic, 8) == 0;
    if (sound) {
        memcpy(words, bytes.data() + 8, sizeof words);
        // The offset must name one of the two regions, and the length must equal the file size
        // minus 20, so a file of 20 + N bytes must carry N. The CRC must also match.
        sound = (words[0] == FLASH_KERNEL || words[0] == FLASH_WIFI_ARCHIVE) &&
                words[1] == bytes.size() - kJournalHead &&
                crc32_progress(bytes.data() + kJournalHead, words[1], nullptr) == words[2];
    }
    // Used only when sound, which guarantees at least 20 bytes.
    const uint8_t *data = bytes.data() + kJournalHead;
    if (sound && words[0] == FLASH_KERNEL)
        sound = fw_image_check(std::span<const uint8_t>(data, words[1]), true, nullptr) == nullptr;
    if (!sound) {
        log_printf("%s: the staged image is damaged; dropped\n", __func__);
        journal_drop();
        set_status("Firmware update was interrupted; the staged image was damaged");
        return;
    }
    log_printf("%s: an update was cut off while writing flash at 0x%x; writing it again\n",
               __func__, words[0]);
    // If the flash cannot be opened or the write fails, the journal stays and the next start tries
    // again.
    if (mtd_open() != 0)
        return;
    if (write_region(words[0], data, words[1], words[0] == FLASH_KERNEL) == 0) {
        journal_drop();
        set_status("Firmware update completed after an interruption");
    }
}

// Reads the first CUSTOMZIP_BLOCK bytes and stops unless they begin with "Wifi/", then reads the
// whole region. It removes the existing /Wifi tree and walks 512-byte tar headers: the name in up
// to 100 bytes, the mode at 100, the size at 124 and the type at 156. Returns 1 when a header
// starts with zero, and 0 on any refusal or on running off the region.
int extract_wifi_from_flash(void)
{
    std::vector<uint8_t> region(FW_REGION_MAX);
    if (mtd_read(region.data(), FLASH_WIFI_ARCHIVE, CUSTOMZIP_BLOCK) != (ssize_t)CUSTOMZIP_BLOCK ||
        memcmp(region.data(), "Wifi/", 5) != 0)
        return 0;
    if (mtd_read(region.data(), FLASH_WIFI_ARCHIVE, region.size()) != (ssize_t)region.size())
        return 0;
    std::string top = host_path("/Wifi");
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    size_t pos = 0;
    while (pos + 512 <= region.size()) {
        const uint8_t *h = region.data() + pos;
        if (h[0] == 0) {
            wifi_tools_from_flash = true;
            log_printf("%s: Wi-Fi tools installed from flash\n", __func__);
            return 1;
        }
        size_t len = strnlen(reinterpret_cast<const char *>(h), 100);
        for (size_t i = 0; i < len; i++)
            if (h[i] > 127) {
                log_printf("name is invalid, archive probably corrupt\n");
                return 0;
            }
        std::string name(reinterpret_cast<const char *>(h), len);
        // Trailing slashes are stripped, so "Wifi/bin/" is checked and created as "Wifi/bin".
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (!wifi_name_ok(name)) {
            log_printf("%s: refusing member %s\n", __func__, name.c_str());
            return 0;
        }
        int64_t size = tar_octal(h + 124, 12, 0);
        int64_t mode = tar_octal(h + 100, 8, 0);
        pos += 512;
        if (mode < 0) {
            log_printf("tar file mode invalid, archive probably corrupt\n");
            return 0;
        }
        mode &= 0777;
        // The size must fit in what is left of the region after this header.
        if (size < 0 || (uint64_t)size > region.size() - pos) {
            log_printf("tar file size too large, archive probably corrupt\n");
            return 0;
        }
        std::string path = host_path("/" + name);
        if (h[156] == '5') {
            mkdir(path.c_str(), 0755);
        } else if (h[156] == '0' || h[156] == 0) {
            // O_NOFOLLOW refuses a symlink at the final name. fchmod then sets the mode bits
            // regardless of the umask.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          (mode_t)mode);
            if (fd < 0) {
                log_printf("failed to open tar file for writing\n");
                return 0;
            }
            bool ok = write_all(fd, region.data() + pos, (size_t)size) == 0;
            fchmod(fd, (mode_t)mode);
            close(fd);
            if (!ok) {
                log_printf("error writing tar data\n");
                return 0;
            }
        } else {
            log_printf("unsupported tar typeflag %c\n", h[156]);
            return 0;
        }
        // Data occupies whole 512-byte blocks, so 1000 bytes advance pos by 1024.
        pos += ((size_t)size + 511) / 512 * 512;
    }
    log_printf("tar file size too large, archive probably corrupt\n");
    return 0;
}

// Returns the 32-bit word that bytes_rb32 reads at byte 8 of the kernel header. When the first
// word is 0xFFFFFFFF or board_safe_boot is nonzero, the Wi-Fi region's header is used instead. A
// failed read gives 0.
int get_firmware_time(void)
{
    uint8_t h[FW_HEADER_SIZE];
    if (mtd_read(h, FLASH_KERNEL, FW_HEADER_SIZE) != (ssize_t)FW_HEADER_SIZE)
        return 0;
    uint32_t t = bytes_rb32(h + 8);
    if (bytes_rb32(h) == 0xFFFFFFFFu || board_safe_boot()) {
        if (mtd_read(h, FLASH_WIFI_ARCHIVE, FW_HEADER_SIZE) != (ssize_t)FW_HEADER_SIZE)
            return 0;
        t = bytes_rb32(h + 8);
    }
    return (int)t;
}

const char *get_firmware_date(void)
{
    // Formats into the file's 64-byte buffer, so each call reuses the same storage.
    return board_firmware_date(firmware_date, sizeof firmware_date);
}
