// Checks of a firmware image before anything in flash is touched: the image
// header (magic, its own CRC, the data size against the bytes received, the
// data CRC) and the split of a combined image into its two tar entries.
// Pure functions over the bytes given; fuzzed on their own.

#include <cstring>

#include "platform/bytes.h"
#include "core/crc.h"
#include "recording/filesys_internal.h"
#include "recording/firmware.h"

namespace {

constexpr size_t kTarBlock = 512;

bool tar_name_is(const uint8_t *h, const char *name)
{
    size_t n = strlen(name);
    return memcmp(h, name, n) == 0 && h[n] == 0;
}

// One plain-file entry at pos: its data span.  NULL or the refusal text.
const char *tar_entry(std::span<const uint8_t> bytes, size_t pos, std::span<const uint8_t> *data,
                      size_t *next)
{
    if (pos > bytes.size() || bytes.size() - pos < kTarBlock)
        return "not a valid firmware file";
    const uint8_t *h = bytes.data() + pos;
    if (!tar_checksum_ok(h))
        return "not a valid firmware file";
    if (h[156] != '0' && h[156] != 0)
        return "not a valid firmware file";
    int64_t size = tar_octal(h + 124, 12, -1);
    if (size < 0 || (uint64_t)size > bytes.size() - pos - kTarBlock)
        return "not a valid firmware file";
    *data = bytes.subspan(pos + kTarBlock, (size_t)size);
    uint64_t padded = ((uint64_t)size + kTarBlock - 1) / kTarBlock * kTarBlock;
    *next = pos + kTarBlock + (size_t)std::min<uint64_t>(padded, bytes.size() - pos - kTarBlock);
    return nullptr;
}

} // namespace

int fw_header_parse(std::span<const uint8_t> bytes, FwImageHeader *header)
{
    if (bytes.size() < FW_HEADER_SIZE)
        return -1;
    const uint8_t *p = bytes.data();
    header->magic = bytes_rb32(p);
    header->header_crc = bytes_rb32(p + 4);
    header->time = bytes_rb32(p + 8);
    header->data_size = bytes_rb32(p + 12);
    header->data_crc = bytes_rb32(p + 24);
    memcpy(header->name, p + 32, 32);
    header->name[32] = 0;
    return 0;
}

uint32_t fw_header_crc(std::span<const uint8_t> header64)
{
    uint8_t copy[FW_HEADER_SIZE];
    memcpy(copy, header64.data(), FW_HEADER_SIZE);
    memset(copy + 4, 0, 4);
    return crc32_progress(copy, FW_HEADER_SIZE, nullptr);
}

const char *fw_image_check(std::span<const uint8_t> image, bool check_data,
                           FwImageHeader *header)
{
    FwImageHeader local;
    if (header == nullptr)
        header = &local;
    if (fw_header_parse(image, header) != 0)
        return "firmware file too small";
    if (header->magic != FW_MAGIC || fw_header_crc(image.first(FW_HEADER_SIZE)) != header->header_crc)
        return "not a valid firmware file";
    uint64_t expected = (uint64_t)header->data_size + FW_HEADER_SIZE;
    if (expected > FW_UPLOAD_MAX)
        return "firmware file too large";
    if (image.size() < expected)
        return "Firmware image truncated";
    if (image.size() != expected)
        return "not a valid firmware file";
    if (check_data &&
        crc32_progress(image.data() + FW_HEADER_SIZE, header->data_size, nullptr) != header->data_crc)
        return "not a valid firmware file";
    return nullptr;
}

int fw_is_combined(std::span<const uint8_t> bytes)
{
    return bytes.size() >= kTarBlock && tar_name_is(bytes.data(), "r8126.fw") ? 1 : 0;
}

const char *fw_combined_parse(std::span<const uint8_t> bytes, FwCombined *out)
{
    *out = FwCombined{};
    if (!fw_is_combined(bytes))
        return "not a valid firmware file";
    size_t next = 0;
    if (const char *err = tar_entry(bytes, 0, &out->firmware, &next))
        return err;
    if (next > bytes.size() || bytes.size() - next < kTarBlock ||
        !tar_name_is(bytes.data() + next, "wifi_archive.tar")) {
        out->wifi_missing = true;
        return "not a valid firmware file";
    }
    std::span<const uint8_t> wifi;
    size_t after = 0;
    if (const char *err = tar_entry(bytes, next, &wifi, &after))
        return err;
    if (wifi.size() >= FW_REGION_MAX)
        return "WiFi archive too large";
    // The archive is unpacked into the root at a later start: every member
    // must stay in its folder, with no links and no set-id bits.
    if (filesys_tar_check(wifi.data(), wifi.size()) != 0)
        return "unsafe names in WiFi archive";
    out->wifi = wifi;
    out->has_wifi = true;
    return nullptr;
}
