// Firmware update and custom web content.
//
// A firmware image is a 64-byte big-endian image header (magic, header CRC,
// time, data size, data CRC, name) followed by its data; a combined image is
// a ustar archive holding "r8126.fw" (an image) and "wifi_archive.tar".  The
// kernel image lives in flash at FLASH_KERNEL, the Wi-Fi tools (or the
// alternate image) at FLASH_WIFI_ARCHIVE, the custom web content zip at
// FLASH_CUSTOM_WEB (u32 size, then the zip).
//
// The checks of outside bytes (fw_image_check, fw_combined_parse,
// customzip_parse) are pure functions over a span: they never read past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#define FW_MAGIC 0x27051956u
#define FW_HEADER_SIZE 64u
#define FW_UPLOAD_MAX 0xF00000u
#define FW_REGION_MAX 0x780000u
#define CUSTOMZIP_BLOCK 0x20000u

struct FwImageHeader {
    uint32_t magic;
    uint32_t header_crc;
    uint32_t time;
    uint32_t data_size;
    uint32_t data_crc;
    char name[33];
};

// Reads the header fields of the first 64 bytes.  -1 when fewer are given.
int fw_header_parse(std::span<const uint8_t> bytes, FwImageHeader *header);
// The header's own CRC (bytes 0..63 with the CRC word taken as zero).
uint32_t fw_header_crc(std::span<const uint8_t> header64);
// Checks a whole plain image: magic, header CRC, data size + 64 equal to the
// bytes given, and (when check_data) the data CRC.  NULL when it is sound,
// else the refusal text.
const char *fw_image_check(std::span<const uint8_t> image, bool check_data,
                           FwImageHeader *header);

// The two entries of a combined image.  The spans point into the input.
struct FwCombined {
    std::span<const uint8_t> firmware;
    std::span<const uint8_t> wifi;   // empty when the second entry is missing
    bool has_wifi;
    bool wifi_missing;               // the firmware entry is sound, no second entry
};
// 1 when the bytes begin like a combined image (first entry "r8126.fw").
int fw_is_combined(std::span<const uint8_t> bytes);
// Splits a combined image.  NULL, or the refusal text: entry sizes beyond
// the bytes, a damaged header, a second entry of another name (wifi_missing,
// firmware still set), a Wi-Fi archive too large or with unsafe members.
const char *fw_combined_parse(std::span<const uint8_t> bytes, FwCombined *out);

// One member of a custom web content zip, unpacked.
struct CustomZipEntry {
    std::string name;      // relative, '/'-separated, no "..", no leading '/'
    bool directory;
    uint32_t mode;         // permission bits only (0644 / 0755 when not given)
    std::vector<uint8_t> data;
};
// Unpacks a zip held in memory (stored and deflated members).  Refuses the
// whole archive for a member that is a link, names an absolute path or a
// ".." step, is damaged, or would unpack to more than max_total bytes.
// NULL, or the refusal text.
const char *customzip_parse(std::span<const uint8_t> zip, size_t max_total,
                            std::vector<CustomZipEntry> *entries);

// ---- the module (firmware.cpp, customzip.cpp)
int firmware_upload_init(const uint8_t *data, size_t length);
int firmware_upload_data(const uint8_t *data, size_t length);
void upload_finish(void);
int firmware_load_file(const char *path);
int firmware_upload_file(const char *path);
int firmware_upload_active(void);
const char *firmware_get_status(void);
int get_firmware_time(void);
const char *get_firmware_date(void);
// Flashes one verified image to the kernel region (the caller holds the
// flash open).  0, 1 "No update needed", -1 failed (status set).
int flash_kernel_image(const uint8_t *image, size_t length);
// Finishes an update a power cut interrupted (called at start, before the
// firmware time is read): the journal of a whole, checked image is written
// again; a partial one is dropped.  Leaves a status text saying which.
void firmware_recover(void);
// The web row waits for the checks of a whole upload: 1 when the image
// passed them (the write goes on), 0 when it was refused or needed no
// update (*text says why), -1 when ms passed first.
int firmware_wait_verdict(int ms, const char **text);
// Tests: waits until no flash thread runs (ms < 0 forever); 0 when idle.
int firmware_wait_idle(int ms);
// Shutdown: waits for a flash thread to finish its write and joins it.
void firmware_stop(void);
// Tests: forget a status text and the "status seen" wait.
void firmware_reset_for_tests(void);
// Tests: where the journal lives (host path).
std::string firmware_journal_path(void);
// Tests: stop the flashing at step n (1 after the journal, 2 after the
// erase, 3 after the data, before the header) by raising SIGKILL; 0 off.
void firmware_set_kill_step(int step);

// The Wi-Fi tools archive of flash unpacked into "/Wifi" at start; 1 when
// installed (an update then removes it from flash, see flash_thread).
int extract_wifi_from_flash(void);

int customzip_load(void);
int customzip_save(const uint8_t *record, size_t length);
// customzip_save with the reason of a refusal: NULL when stored and unpacked.
const char *customzip_store(const uint8_t *record, size_t length);
int customzip_load_file(const char *path);
int customzip_clear(void);
