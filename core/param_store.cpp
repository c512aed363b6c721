// Settings persistence: the 32 flash slots, loading and saving the block,
// the defaults and the row-by-row repair.
//
// Layout: 0x20000-0x5FFFF holds 32 slots of 8 KiB in two 128 KiB erase
// blocks used in turn.  A save writes the free slot after the newest copy,
// reads it back, syncs it and only then erases the other block, and only when
// that block is not blank already: a valid copy is on flash at every moment
// and a block is erased once per 16 saves.  A power cut can leave copies in
// both blocks (or a torn slot): the loader therefore takes the valid copy
// with the highest save count, and a save numbers its copy above every count
// on flash.
//
// Owns the flash mutex and the flash seam (tests replace the device with a
// NOR model that can lose power mid-write).  init_params is called by main;
// save_param_block by the coalesced saves of param_save.cpp.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/board.h"
#include "platform/bytes.h"
#include "core/config_text.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_internal.h"
#include "core/board_io.h"
#include "core/params.h"
#include "core/users.h"
#include "platform/host.h"

namespace {

std::mutex flash_lock;

long dev_read(void *b, uint32_t o, size_t n) { return (long)mtd_read(b, o, n); }
long dev_write(const void *b, uint32_t o, size_t n) { return (long)mtd_write(b, o, n); }
int dev_erase(uint32_t o, size_t n) { return mtd_erase_block(o, n); }

int dev_sync() { return mtd_sync(); }

const ParamFlashOps device_ops = {dev_read, dev_write, dev_erase, dev_sync};
// Atomic: a test swaps the seam while a coalesced save may be running.
std::atomic<const ParamFlashOps *> flash_ops{&device_ops};
std::atomic<param_save_filter_fn> save_filter{nullptr};

// CRC of the first size bytes with the CRC word taken as 0.
uint32_t block_crc(const uint8_t *bytes, uint32_t size)
{
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = crc32_mpeg2_update(0xFFFFFFFFu, bytes, 4);
    crc = crc32_mpeg2_update(crc, zero, 4);
    return crc32_mpeg2_update(crc, bytes + 8, size - 8);
}

bool slot_is_free(const uint8_t *slot)
{
    for (uint32_t i = 0; i < PARAM_SLOT_SIZE; i++)
        if (slot[i] != 0xFF)
            return false;
    return true;
}

// A slot holds a valid copy when its size is plausible and its CRC matches.
// Copies of a newer, larger layout carry a CRC over their own size too, so
// they are checked the same way instead of being trusted blindly.
bool slot_is_valid(const uint8_t *slot, uint32_t offset, bool quiet)
{
    uint32_t size = bytes_rl32(slot);
    if (size == 0xFFFFFFFFu)
        return false;
    if (size < 12 || size > PARAM_SLOT_SIZE) {
        if (!quiet)
            log_printf("bad params size at flash_offs=%x size=%u\n", offset, size);
        return false;
    }
    uint32_t stored = bytes_rl32(slot + 4);
    uint32_t computed = block_crc(slot, size);
    if (stored != computed) {
        if (!quiet)
            log_printf("checksum incorrect at flash_offs=%x size=%d crc=%08x %08x\n", offset,
                       (int)size, stored, computed);
        return false;
    }
    return true;
}

void copy_default_field(ParamBlock *p, const ParamDef &d)
{
    std::memcpy(reinterpret_cast<uint8_t *>(p) + d.offset,
                reinterpret_cast<const uint8_t *>(param_default_block()) + d.offset, d.size);
}

} // namespace

void param_set_flash_ops(const ParamFlashOps *ops) { flash_ops.store(ops ? ops : &device_ops); }

// ---- load

int get_cur_param_block(ParamBlock *block)
{
    auto region = std::make_unique<uint8_t[]>(PARAM_SLOT_END - PARAM_SLOT_BASE);
    if (flash_ops.load()->read(region.get(), PARAM_SLOT_BASE, PARAM_SLOT_END - PARAM_SLOT_BASE) !=
        (long)(PARAM_SLOT_END - PARAM_SLOT_BASE))
        return -1;

    // Highest save count wins; among equal counts the higher slot.
    int best = -1;
    uint32_t best_count = 0;
    for (int s = PARAM_SLOT_COUNT - 1; s >= 0; s--) {
        const uint8_t *slot = region.get() + s * PARAM_SLOT_SIZE;
        if (!slot_is_valid(slot, PARAM_SLOT_BASE + s * PARAM_SLOT_SIZE, false))
            continue;
        uint32_t count = bytes_rl32(slot + 8);
        if (best < 0 || count > best_count) {
            best = s;
            best_count = count;
        }
    }
    if (best < 0) {
        bool blank = true;
        for (int s = 0; s < PARAM_SLOT_COUNT && blank; s++)
            blank = bytes_rl32(region.get() + s * PARAM_SLOT_SIZE) == 0xFFFFFFFFu;
        // The line the caller logs next speaks of a checksum error; on a new
        // root (or a flash never written) nothing was ever saved.
        if (blank)
            log_printf("%s: no settings saved yet (a new root): the defaults are used\n", __func__);
        return -1;
    }

    const uint8_t *slot = region.get() + best * PARAM_SLOT_SIZE;
    uint32_t offset = PARAM_SLOT_BASE + best * PARAM_SLOT_SIZE;
    uint32_t size = bytes_rl32(slot);
    log_printf("%s: flash_offs=%x count=%u size=%u crc=%08x\n", __func__, offset, bytes_rl32(slot + 8),
               size, bytes_rl32(slot + 4));

    std::lock_guard<std::mutex> g(param_block_mutex());
    if (size >= PARAM_BLOCK_SIZE) {
        if (size > PARAM_BLOCK_SIZE)
            log_printf("truncating flash_offs=%x params size %d to %d\n", offset, (int)size,
                       PARAM_BLOCK_SIZE);
        std::memcpy(block, slot, PARAM_BLOCK_SIZE);
        // The kept part is a 2212-byte block from now on; its stored CRC
        // no longer matches, so the next apply writes it in this layout.
        block->size = PARAM_BLOCK_SIZE;
        return 0;
    }
    // An earlier, smaller layout: its conversion steps are not known here.
    log_printf("%s: param size changed from %d to %d\n", __func__, (int)size, PARAM_BLOCK_SIZE);
    log_printf("* * * Unknown param size: %d * * *\n", (int)size);
    std::memcpy(block, param_default_block(), sizeof *block);
    param_set_default_mac(block);
    log_printf("convert failed, loaded defaults\n");
    block->size = PARAM_BLOCK_SIZE;
    return 0;
}

// ---- save

namespace {

constexpr int kSlotsPerBlock = PARAM_SLOT_BLOCK / PARAM_SLOT_SIZE;

// What a save needs to know of the region.
struct RegionScan {
    int newest = -1;            // slot of the valid copy with the highest count
    uint32_t highest_count = 0; // over every valid copy
    bool free[PARAM_SLOT_COUNT];
    bool blank[2]; // each erase block wholly erased
};

void scan_region(const uint8_t *region, RegionScan *scan)
{
    scan->blank[0] = scan->blank[1] = true;
    for (int s = 0; s < PARAM_SLOT_COUNT; s++) {
        const uint8_t *slot = region + s * PARAM_SLOT_SIZE;
        scan->free[s] = slot_is_free(slot);
        if (!scan->free[s])
            scan->blank[s / kSlotsPerBlock] = false;
        if (scan->free[s] || !slot_is_valid(slot, 0, true))
            continue;
        uint32_t count = bytes_rl32(slot + 8);
        if (scan->newest < 0 || count >= scan->highest_count) {
            scan->newest = s;
            scan->highest_count = count;
        }
    }
}

// The slot the next copy goes to, and whether its erase block must be erased
// first.  The next free slot after the newest copy in the newest copy's
// block; when that block is full, the first slot of the other block, which
// then holds only older copies (or the debris of an interrupted save) and may
// be erased.  With no valid copy anywhere, the first free slot.
int choose_slot(const RegionScan &scan, bool *erase_first)
{
    *erase_first = false;
    if (scan.newest >= 0) {
        int block = scan.newest / kSlotsPerBlock;
        for (int s = scan.newest + 1; s < (block + 1) * kSlotsPerBlock; s++)
            if (scan.free[s])
                return s;
        int other = 1 - block;
        *erase_first = !scan.blank[other];
        return other * kSlotsPerBlock;
    }
    for (int s = 0; s < PARAM_SLOT_COUNT; s++)
        if (scan.free[s])
            return s;
    *erase_first = true;
    return 0;
}

uint32_t block_offset(int block) { return PARAM_SLOT_BASE + (uint32_t)block * PARAM_SLOT_BLOCK; }

} // namespace

// The previous copy stays readable at every step: the new copy goes to an
// erased slot, is read back and synced, and only then is the other erase
// block erased, and only when it holds anything.  A block already blank is
// never erased again, so a save costs one erase in every 16.
void param_set_save_filter(param_save_filter_fn fn) { save_filter.store(fn); }

int save_param_block(ParamBlock *block)
{
    std::lock_guard<std::mutex> flash(flash_lock);
    const ParamFlashOps *ops = flash_ops.load();

    // A copy taken under the block mutex: a setting changed by another
    // thread meanwhile cannot tear the saved copy.
    ParamBlock copy;
    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        std::memcpy(&copy, block, sizeof copy);
    }
    if (param_save_filter_fn filter = save_filter.load())
        filter(&copy);
    copy.size = PARAM_BLOCK_SIZE;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(&copy);
    uint32_t kept = copy.crc;
    if (block_crc(bytes, PARAM_BLOCK_SIZE) == kept)
        return 0;

    auto region = std::make_unique<uint8_t[]>(PARAM_SLOT_END - PARAM_SLOT_BASE);
    if (ops->read(region.get(), PARAM_SLOT_BASE, PARAM_SLOT_END - PARAM_SLOT_BASE) !=
        (long)(PARAM_SLOT_END - PARAM_SLOT_BASE))
        return -1;
    auto scan = std::make_unique<RegionScan>();
    scan_region(region.get(), scan.get());
    bool erase_first;
    int slot = choose_slot(*scan, &erase_first);
    int target_block = slot / kSlotsPerBlock;
    uint32_t target = PARAM_SLOT_BASE + (uint32_t)slot * PARAM_SLOT_SIZE;
    if (erase_first) {
        int r = ops->erase(block_offset(target_block), PARAM_SLOT_BLOCK);
        if (r < 0)
            return r;
    }

    copy.save_count = std::max(scan->highest_count, copy.save_count) + 1;
    copy.crc = 0;
    copy.crc = block_crc(bytes, PARAM_BLOCK_SIZE);
    long w = ops->write(bytes, target, PARAM_BLOCK_SIZE);
    if (w != (long)PARAM_BLOCK_SIZE)
        return w < 0 ? (int)w : -1;
    // A write that did not take (a worn or failing block) must not cost the
    // only good copy: read it back before anything is erased.
    uint8_t *back = region.get() + (target - PARAM_SLOT_BASE);
    if (ops->read(back, target, PARAM_BLOCK_SIZE) != (long)PARAM_BLOCK_SIZE ||
        std::memcmp(back, bytes, PARAM_BLOCK_SIZE) != 0) {
        log_printf("%s: copy at flash_offs=%x did not read back\n", __func__, target);
        return -EIO;
    }
    if (ops->sync) {
        int r = ops->sync();
        if (r < 0)
            return r;
    }

    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        block->size = PARAM_BLOCK_SIZE;
        block->save_count = copy.save_count;
        block->crc = copy.crc;
    }

    int other = 1 - target_block;
    if (scan->blank[other])
        return 0;
    int r = ops->erase(block_offset(other), PARAM_SLOT_BLOCK);
    return r < 0 ? r : 0;
}

// ---- defaults

void param_set_default_mac(ParamBlock *block)
{
    uint32_t serial = board.serial_number;
    if ((int32_t)serial < 0)
        serial = 0;
    serial %= 1000000;
    auto bcd = [](uint32_t v) { return (uint8_t)((v / 10) << 4 | (v % 10)); };
    uint8_t mac[6] = {0x08, 0x00, 0x56, bcd(serial / 10000), bcd(serial / 100 % 100),
                      bcd(serial % 100)};
    std::memcpy(block->NetworkMACAddr, mac, 6);
}

namespace {

// A whole block written at once (the defaults) changes settings without
// param_set: every restart that a change of one of its rows asks for is
// marked here, so the next apply_params restarts what now runs on old
// values (the RTSP server on its old port, an encoder in its old mode).
void mark_changed_rows(const ParamBlock &before, const ParamBlock &after)
{
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&before);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&after);
    for (int i = 0; i < PARAM_COUNT; i++) {
        const ParamDef &d = param_table[i];
        if (d.restart_bit == 0 || d.size == 0 || d.type == PARAM_ACTION)
            continue;
        if (std::memcmp(a + d.offset, b + d.offset, d.size) != 0)
            restart_mask_set((int)d.restart_bit);
    }
}

} // namespace

void load_default_params(void)
{
    ParamBlock *p = get_params();
    auto before = std::make_unique<ParamBlock>();
    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        std::memcpy(before.get(), p, sizeof *p);
        std::memcpy(p, param_default_block(), sizeof *p);
        param_set_default_mac(p);
    }
    param_validate_all();
    mark_changed_rows(*before, *p);
}

void restore_defaults_keep_network(void)
{
    ParamBlock *p = get_params();
    auto before = std::make_unique<ParamBlock>();
    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        ParamBlock &kept = *before;
        std::memcpy(&kept, p, sizeof kept);
        std::memcpy(p, param_default_block(), sizeof *p);
        std::memcpy(p->Net, kept.Net, sizeof p->Net);
        p->NetworkMode = kept.NetworkMode;
        p->UDPPacketSize = kept.UDPPacketSize;
        std::memcpy(p->NetworkHostname, kept.NetworkHostname, sizeof p->NetworkHostname);
        std::memcpy(p->NetworkMACAddr, kept.NetworkMACAddr, sizeof p->NetworkMACAddr);
        // Keep the numbering of the copies on flash going.
        p->save_count = kept.save_count;
    }
    param_validate_all();
    mark_changed_rows(*before, *p);
}

// ---- validation

namespace {

void validate_row(ParamBlock *p, const ParamDef &d)
{
    uint8_t *field = reinterpret_cast<uint8_t *>(p) + d.offset;
    switch (d.type) {
    case PARAM_INT: {
        bool is_signed = d.minimum < 0;
        int64_t v = param_load_int(field, d.size, is_signed);
        if (v >= d.minimum && v <= d.maximum)
            return;
        copy_default_field(p, d);
        if (is_signed)
            log_printf("signed parameter %s reset to default\n", d.name);
        else
            log_printf("unsigned parameter %s reset to default %d (%d, %d)\n", d.name, (int)v,
                       d.minimum, d.maximum);
        return;
    }
    case PARAM_FLOAT: {
        float v, lo = std::bit_cast<float>(d.minimum), hi = std::bit_cast<float>(d.maximum);
        std::memcpy(&v, field, sizeof v);
        if (!std::isnan(v) && v >= lo && v <= hi)
            return;
        copy_default_field(p, d);
        log_printf("float parameter %s reset to default %g < %g < %g\n", d.name, (double)lo,
                   (double)v, (double)hi);
        return;
    }
    case PARAM_STRING:
        if (field[0] == 0xFF) {
            std::memset(field, 0, d.size);
            log_printf("string parameter %s reset to empty\n", d.name);
        }
        // Readers rely on the terminator, whatever flash held.
        field[d.size - 1] = 0;
        // A text its own check refuses (a record folder leaving the drive,
        // from a block written before the check) goes back to the default.
        if (d.parse && d.parse(reinterpret_cast<const char *>(field),
                               strnlen(reinterpret_cast<const char *>(field), d.size), nullptr, 0)) {
            copy_default_field(p, d);
            log_printf("string parameter %s reset to default\n", d.name);
        }
        return;
    case PARAM_CONVERTED: {
        if (!d.format || !d.parse)
            return;
        char text[128];
        int n = d.format(text, sizeof text, field, 0);
        const char *err = n < 0 ? "cannot format" : d.parse(text, (size_t)n, field, 0);
        if (!err)
            return;
        log_printf("convert parameter %s reset to default: err=%s, was=%s, ", d.name, err,
                   n < 0 ? "" : text);
        const uint8_t *def =
            reinterpret_cast<const uint8_t *>(param_default_block()) + d.offset;
        uint8_t scratch[16];
        std::memcpy(scratch, def, d.size < sizeof scratch ? d.size : sizeof scratch);
        n = d.format(text, sizeof text, scratch, 0);
        if (n < 0 || d.parse(text, (size_t)n, field, 0)) {
            log_printf("FAILED reset to default %s\n", d.name);
            copy_default_field(p, d);
        } else {
            log_printf("now=%s\n", text);
        }
        return;
    }
    default:
        return;
    }
}

void default_directory(char *dir, size_t size)
{
    struct stat st;
    std::string splash = host_path("/usr/html/images/splash.jpg");
    bool branded = stat(splash.c_str(), &st) == 0 && st.st_size == 66064;
    std::snprintf(dir, size, "%s", branded ? "Doruna Camera" : "DCIM");
}

} // namespace

void param_validate_all(void)
{
    ParamBlock *p = get_params();
    {
        std::lock_guard<std::mutex> g(param_block_mutex());
        for (int i = 0; i < PARAM_COUNT; i++)
            validate_row(p, param_table[i]);
        // Passwords have no row of their own to repair them.
        for (UserRecord &u : p->User)
            u.Password[sizeof u.Password - 1] = 0;
        if (!p->Recording.Directory[0])
            default_directory(p->Recording.Directory, sizeof p->Recording.Directory);
    }
    check_user_permissions();
    std::lock_guard<std::mutex> g(param_block_mutex());
    bool keys_empty = true;
    for (uint8_t k : p->Keys.Map)
        if (k)
            keys_empty = false;
    if (keys_empty) {
        std::memcpy(p->Keys.Map, param_default_block()->Keys.Map, sizeof p->Keys.Map);
        p->Keys.MenuBackOption = param_default_block()->Keys.MenuBackOption;
        log_printf("Fixing corrupt keypad layout\n");
    }
    if (p->DVR_DisableOverlayOnBoot == 1)
        p->Video[0].OSD.Enabled = 0;
    if (p->Audio.SampleRate != 48000 && p->Audio.SampleRate != 44100)
        p->Audio.SampleRate = 48000;
    if (!p->NetworkHostname[0])
        std::snprintf(p->NetworkHostname, sizeof p->NetworkHostname, "s%d-%06u",
                      BOARD_MODEL_NUMBER, board.serial_number % 1000000);
}

// ---- start-up

int init_params(ParamBlock *block)
{
    int result = 0;
    param_use_block(block);
    load_default_params();

    if (board_safe_boot() && gpio_get_input(GPIO_PIN_DEFAULTS)) {
        log_printf("using default params due to button press\n");
        gpio_set_output(GPIO_PIN_XLED, 0);
        gpio_set_output(GPIO_PIN_ERROR_LED, 0);
        for (int i = 0; i < 25; i++) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            gpio_set_output(GPIO_PIN_XLED, 1);
            gpio_set_output(GPIO_PIN_ERROR_LED, 1);
            nanosleep(&ts, nullptr);
            gpio_set_output(GPIO_PIN_XLED, 0);
            gpio_set_output(GPIO_PIN_ERROR_LED, 0);
        }
        save_param_block(block);
    } else if (get_cur_param_block(block) != 0) {
        log_printf("loading default params due to checksum error\n");
        load_default_params();
        result = -1;
    }

    param_validate_all();
    if (block->NetworkMACAddr[0] == 0 && block->NetworkMACAddr[2] == 0)
        param_set_default_mac(block);

    // Nothing runs yet: every worker starts with these settings, so the
    // loads above leave no restart for the first apply.
    restart_mask_take();
    param_users_applied();

    struct stat st;
    if (stat(host_path("/config.txt").c_str(), &st) == 0)
        write_config_file("/config.txt");
    return result;
}
