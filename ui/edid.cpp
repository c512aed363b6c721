// EDID decoding (see ui/edid.h).

#include "ui/edid.h"

#include <cstring>

#include "platform/bytes.h"
#include "core/log.h"

namespace {

// Modes collected by every decoding call and by edid_add_mode; entries 0..mode_count-1 are valid.
// Only edid_clear_modes resets the count, and edid_decode does not call it, so modes from an
// earlier decode stay unless it is called first.
EdidMode modes[EDID_MAX_MODES];
int mode_count = 0;

// Reads bit fields, most significant bit first, never past the data.
struct BitReader {
    const uint8_t *data;
    size_t length;
    size_t bit = 0;
    // Returns the next n bits with the first bit read as most significant, advancing bit each
    // time; a bit at or past length bytes reads as 0 while the position still moves on. Example:
    // data 0x10,0xAC with bit 0 skipped, get(5) reads 0,0,1,0,0 and gives 4.
    uint32_t get(unsigned n)
    {
        uint32_t v = 0;
        for (unsigned k = 0; k < n; k++, bit++) {
            size_t byte = bit / 8;
            // The byte is bit/8 and the shift is 7 - bit%8, so bit 10 is byte 1 shifted right by
            // 5.
            uint32_t b = byte < length ? (data[byte] >> (7 - bit % 8)) & 1 : 0;
            v = v << 1 | b;
        }
        return v;
    }
};

// CEA-861 video identification codes 1..63: width, height, refresh, interlaced.
// Pixel-repeated formats (720 pixels sent twice) count their 1440 active
// pixels, as the table names them; interlaced rates are field rates.
const struct {
    // w and h are in pixels, r is refresh in Hz and i is 1 for interlaced; the index is the code
    // itself, so entry 0 is a placeholder that cea_block never reads.
    uint16_t w, h;
    uint8_t r, i;
} kVic[64] = {
    {0, 0, 0, 0},        {640, 480, 60, 0},   {720, 480, 60, 0},   {720, 480, 60, 0},   {1280, 720, 60, 0},
    {1920, 1080, 60, 1}, {1440, 480, 60, 1},  {1440, 480, 60, 1},  {1440, 240, 60, 0},  {1440, 240, 60, 0},
    {2880, 480, 60, 1},  {2880, 480, 60, 1},  {2880, 240, 60, 0},  {2880, 240, 60, 0},  {1440, 480, 60, 0},
    {1440, 480, 60, 0},  {1920, 1080, 60, 0}, {720, 576, 50, 0},   {720, 576, 50, 0},   {1280, 720, 50, 0},
    {1920, 1080, 50, 1}, {1440, 576, 50, 1},  {1440, 576, 50, 1},  {1440, 288, 50, 0},  {1440, 288, 50, 0},
    {2880, 576, 50, 1},  {2880, 576, 50, 1},  {2880, 288, 50, 0},  {2880, 288, 50, 0},  {1440, 576, 50, 0},
    {1440, 576, 50, 0},  {1920, 1080, 50, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0},
    {2880, 480, 60, 0},  {2880, 480, 60, 0},  {2880, 576, 50, 0},  {2880, 576, 50, 0},  {1920, 1080, 50, 1},
    {1920, 1080, 100, 1}, {1280, 720, 100, 0}, {720, 576, 100, 0}, {720, 576, 100, 0}, {1440, 576, 100, 1},
    {1440, 576, 100, 1},  {1920, 1080, 120, 1}, {1280, 720, 120, 0}, {720, 480, 120, 0}, {720, 480, 120, 0},
    {1440, 480, 120, 1}, {1440, 480, 120, 1}, {720, 576, 200, 0},  {720, 576, 200, 0},  {1440, 576, 200, 1},
    {1440, 576, 200, 1}, {720, 480, 240, 0},  {720, 480, 240, 0},  {1440, 480, 240, 1}, {1440, 480, 240, 1},
    {1280, 720, 24, 0},  {1280, 720, 25, 0},  {1280, 720, 30, 0},  {1920, 1080, 120, 0},
};

// Entry k is bit 23-k of the big-endian 24-bit value at bytes 35..37, so entry 0 is the top bit of
// byte 35 and entry 16 the top bit of byte 37; the other seven bits of byte 37 are not read.
const struct {
    uint16_t w, h;
    uint8_t r;
} kEstablished[17] = {{720, 400, 70},  {720, 400, 88},  {640, 480, 60},  {640, 480, 67},  {640, 480, 72},
                      {640, 480, 75},  {800, 600, 56},  {800, 600, 60},  {800, 600, 72},  {800, 600, 75},
                      {832, 624, 75},  {1024, 768, 87}, {1024, 768, 60}, {1024, 768, 70}, {1024, 768, 75},
                      {1280, 1024, 75}, {1152, 870, 75}};

// Decodes one 18-byte detailed timing, logs it and adds its mode. Each 12-bit field takes its low
// 8 bits from its own byte and its high 4 from a shared nibble byte. Index 0 is the first
// base-block descriptor, and only that one is added at the front of the list.
void detailed_timing(const uint8_t *d, int index)
{
    // Little-endian in units of 10 kHz: bytes 0x02,0x3A give 14850, so 148500 kHz.
    unsigned clock = (unsigned)(d[0] | d[1] << 8) * 10; // kHz
    // Example: d[2]=0x80, d[3]=0x18, d[4]=0x71 give ha = 0x80 | 7<<8 = 1920 and hb = 0x18 | 1<<8 =
    // 280.
    unsigned ha = d[2] | (d[4] >> 4) << 8, hb = d[3] | (d[4] & 15) << 8;
    unsigned va = d[5] | (d[7] >> 4) << 8, vb = d[6] | (d[7] & 15) << 8;
    unsigned hso = d[8] | (d[11] >> 6) << 8, hsw = d[9] | ((d[11] >> 4) & 3) << 8;
    // The vertical sync fields are 6 bits: 4 from a nibble of d[10] and 2 from d[11].
    unsigned vso = (d[10] >> 4) | ((d[11] >> 2) & 3) << 4, vsw = (d[10] & 15) | (d[11] & 3) << 4;
    unsigned hmm = d[12] | (d[14] >> 4) << 8, vmm = d[13] | (d[14] & 15) << 8;
    int interlaced = d[17] >> 7;
    log_printf("%d: Detailed timing: clock %u kHz, %ux%u%s, blank %ux%u, sync offset %u/%u width %u/%u, "
               "border %u/%u, size %ux%u mm\n",
               index, clock, ha, va, interlaced ? "i" : "", hb, vb, hso, vso, hsw, vsw, d[15], d[16], hmm, vmm);
    // Example: (1920+280)*(1080+45) = 2475000 pixels, and 148500 kHz * 1000 / 2475000 = 60 Hz; a
    // zero total gives 0 instead of dividing by zero.
    unsigned total = (ha + hb) * (va + vb);
    // For an interlaced timing the lines are a field's: this is the field
    // rate, the rate a 1080i60 timing is named by.
    double fps = total ? clock * 1000.0 / total : 0;
    log_printf("Calculated FPS: %g\n", fps);
    static const char *const stereo[] = {"none", "none", "field sequential right", "2-way interleaved right",
                                         "field sequential left", "2-way interleaved left", "4-way interleaved",
                                         "side by side"};
    // Bits 6-5 of d[17] become bits 2-1 of the code and bit 0 stays, so codes 0 and 1 both mean
    // none.
    unsigned st = ((d[17] >> 4) & 6) | (d[17] & 1);
    static const char *const sync[] = {"analog composite", "bipolar analog composite", "digital composite",
                                       "digital separate"};
    log_printf("stereo: %s, sync: %s\n", stereo[st & 7], sync[(d[17] >> 3) & 3]);
    // A field's lines are doubled to give the frame height; refresh rounds to the nearest Hz, so
    // 59.94 becomes 60. Timings with zero width or height are not added.
    if (ha && va)
        edid_add_mode(ha, interlaced ? va * 2 : va, (unsigned)(fps + 0.5), interlaced, index == 0);
}

// A nonzero pixel clock in the first two bytes marks a timing; otherwise byte 3 holds the
// descriptor type and bytes 5..17 its 13-byte payload.
void descriptor(const uint8_t *d, int index)
{
    if (d[0] || d[1]) {
        detailed_timing(d, index);
        return;
    }
    char text[14];
    memcpy(text, d + 5, 13);
    text[13] = 0;
    // The 13 text bytes only: the terminator stays.
    for (size_t i = 0; i < 13; i++) {
        char &c = text[i];
        // A newline becomes the terminator, cutting off the padding after it; other bytes outside
        // 32..126 show as '.'.
        if (c == '\n' || (unsigned char)c < 32 || (unsigned char)c > 126)
            c = c == '\n' ? 0 : '.';
    }
    switch (d[3]) {
    case 0xFF:
        log_printf("%d: Monitor serial number: %s\n", index, text);
        break;
    case 0xFE:
        log_printf("%d: Text: %s\n", index, text);
        break;
    case 0xFC:
        log_printf("%d: Monitor name: %s\n", index, text);
        break;
    case 0xFD:
        // Bytes 5..8 are the rate limits as stored; byte 9 is the maximum pixel clock in 10 MHz
        // units.
        log_printf("%d: Range limits: vertical %u-%u Hz, horizontal %u-%u kHz, clock %u MHz\n", index, d[5], d[6],
                   d[7], d[8], d[9] * 10u);
        // Only when byte 10 is 2 do bytes 12..17 hold secondary GTF parameters, scaled as printed.
        if (d[10] == 2)
            log_printf("secondary GTF: start %u kHz, C %u, M %u, K %u, J %u\n", d[12] * 2u, d[13] / 2u,
                       (unsigned)(d[14] | d[15] << 8), d[16], d[17] / 2u);
        break;
    // Type 0x10 is passed over without a log line.
    case 0x10:
        break;
    default:
        log_printf("%d: Unknown descriptor type 0x%02x\n", index, d[3]);
        break;
    }
}

// Byte 2 of the block is the offset of its first detailed timing. Data blocks fill bytes 4 up to
// that offset, each with a header byte of a 3-bit tag and a 5-bit payload length. The detailed
// timings follow and are read until one has a zero clock.
void cea_block(const uint8_t *b)
{
    log_printf("CEA extension: tag 0x%02x revision %u, DTD offset %u, underscan %u audio %u YCbCr444 %u "
               "YCbCr422 %u\n",
               b[0], b[1], b[2], b[3] >> 7, (b[3] >> 6) & 1, (b[3] >> 5) & 1, (b[3] >> 4) & 1);
    // An offset outside 4..127 counts as 4, so no data blocks are read. An offset below 4 also
    // fails the o >= 4 test of the timing loop below.
    unsigned end = b[2] >= 4 && b[2] <= 127 ? b[2] : 4;
    for (unsigned i = 4; i < end;) {
        unsigned tag = b[i] >> 5, len = b[i] & 31;
        // Stops at the first block whose payload would pass the offset, so nothing at or past the
        // timings is read as a data block.
        if (i + 1 + len > end)
            break;
        const uint8_t *p = b + i + 1;
        if (tag == 1) {
            // Audio descriptors are 3 bytes each, and a partial trailing descriptor is skipped.
            // Only format 1 has a third byte of sample sizes; the others have a bit rate.
            for (unsigned k = 0; k + 2 < len; k += 3)
                log_printf("audio format %u: %u channels, rates 0x%02x, %s 0x%02x\n", (p[k] >> 3) & 15,
                           (p[k] & 7) + 1u, p[k + 1], ((p[k] >> 3) & 15) == 1 ? "sizes" : "bit rate", p[k + 2]);
        } else if (tag == 2) {
            for (unsigned k = 0; k < len; k++) {
                // Bit 7 marks a native mode and the low 7 bits are the code; codes outside 1..63
                // are only logged.
                unsigned vic = p[k] & 127;
                if (vic >= 1 && vic <= 63) {
                    log_printf("VIC %u: %ux%u%s %u Hz%s\n", vic, kVic[vic].w, kVic[vic].h, kVic[vic].i ? "i" : "p",
                               kVic[vic].r, p[k] & 128 ? " native" : "");
                    edid_add_mode(kVic[vic].w, kVic[vic].h, kVic[vic].r, kVic[vic].i, 0);
                } else {
                    log_printf("VIC %u\n", vic);
                }
            }
        } else if (tag == 3 && len >= 5) {
            // The first three payload bytes are a little-endian IEEE identifier; the next two give
            // a physical address as four nibbles.
            unsigned ieee = bytes_rl24(p);
            log_printf("vendor block: IEEE 0x%06x, physical address %u.%u.%u.%u\n", ieee, p[3] >> 4, p[3] & 15,
                       p[4] >> 4, p[4] & 15);
            if (len >= 6)
                log_printf("deep colour 0x%02x\n", p[5]);
            // The latency bytes are read only when bit 7 of the eighth payload byte says they are
            // present.
            if (len >= 10 && (p[7] & 0x80))
                log_printf("latency video %u audio %u\n", p[8], p[9]);
        } else if (tag == 4 && len >= 1) {
            log_printf("speaker allocation 0x%02x\n", p[0]);
        }
        i += 1 + len;
    }
    // Each 18-byte timing must end by byte 127, before the checksum. Indices carry on from the
    // base block's four descriptors, so the first extension timing is 4 and the next 5.
    for (unsigned o = b[2]; o >= 4 && o + 18 <= 127; o += 18) {
        if (b[o] == 0 && b[o + 1] == 0)
            break;
        detailed_timing(b + o, 4 + (int)(o - b[2]) / 18);
    }
}

// Returns the byte that makes all 128 bytes sum to 0 mod 256: a first-127 sum of 0x1234 gives 256
// - 0x34 = 0xCC, and a sum of 0 mod 256 gives 256, which the cast turns into 0.
uint8_t checksum_of(const uint8_t *b)
{
    unsigned sum = 0;
    for (int i = 0; i < 127; i++)
        sum += b[i];
    return (uint8_t)(256 - sum % 256);
}

} // namespace

void edid_clear_modes(void) { mode_count = 0; }
int edid_mode_count(void) { return mode_count; }
// Indices outside 0..mode_count-1 give nullptr.
const EdidMode *edid_get_mode(int index) { return index >= 0 && index < mode_count ? &modes[index] : nullptr; }

// A linear search where the first match wins. Width, height or refresh of 0 or less match
// anything; interlaced is compared on bit 0, and -1 matches either.
int edid_find_mode(int width, int height, int refresh, int interlaced)
{
    for (int n = 0; n < mode_count; n++) {
        const EdidMode &m = modes[n];
        if ((width <= 0 || m.width == width) && (height <= 0 || m.height == height) &&
            (refresh <= 0 || m.refresh == refresh) && (interlaced == -1 || (m.flags & 1) == (interlaced & 1)))
            return n;
    }
    return -1;
}

// Rejects width 0 and any size over 65535, because the sizes are stored in 16 bits. A mode already
// present is not added twice, but first still moves it to the front, and this happens before the
// full check, so reordering works on a full list.
int edid_add_mode(unsigned width, unsigned height, unsigned refresh, int interlaced, int first)
{
    if (width == 0 || width > 65535 || height > 65535)
        return -1;
    int at = edid_find_mode((int)width, (int)height, (int)refresh, interlaced ? 1 : 0);
    if (at >= 0) {
        // The preferred timing leads the list even when an earlier table
        // named the same mode.
        if (first && at > 0) {
            EdidMode m = modes[at];
            // Entries 0..at-1 move up one place into the gap left at at, keeping their order.
            // Example: at=3 moves 0,1,2 to 1,2,3, then the old entry 3 goes to 0.
            memmove(modes + 1, modes, sizeof(EdidMode) * (size_t)at);
            modes[0] = m;
        }
        return 0;
    }
    if (mode_count >= EDID_MAX_MODES) {
        log_printf("edid modes list is full: %u %u %u\n", width, height, refresh);
        return -1;
    }
    EdidMode m{(uint16_t)width, (uint16_t)height, (uint8_t)(refresh > 255 ? 255 : refresh),
               (uint8_t)(interlaced ? 1 : 0)};
    if (first) {
        // mode_count is below EDID_MAX_MODES here, so shifting all entries up one stays inside the
        // array.
        memmove(modes + 1, modes, sizeof(EdidMode) * (size_t)mode_count);
        modes[0] = m;
    } else {
        modes[mode_count] = m;
    }
    mode_count++;
    return 0;
}

// Logs the base-block fields and adds modes from the established timings, standard timings and the
// four descriptors, in that order. It then walks the extension blocks that fit in length. A wrong
// checksum is only logged and still returns 0.
int edid_decode(const uint8_t *data, size_t length)
{
    static const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (data == nullptr || length < 128 || memcmp(data, header, 8) != 0) {
        log_printf("edid: no EDID header\n");
        return -1;
    }
    // Bytes 8-9 read big-endian: after the top bit, three 5-bit letters where 1 gives 'A'.
    BitReader br{data + 8, 2};
    br.get(1);
    char id[4] = {(char)('@' + br.get(5)), (char)('@' + br.get(5)), (char)('@' + br.get(5)), 0};
    log_printf("eisa id: %s\n", id);
    // The year byte counts from 1990.
    log_printf("product code %u, serial %u, week %u, year %u, EDID %u.%u\n", (unsigned)bytes_rl16(data + 10),
               (unsigned)bytes_rl32(data + 12), data[16],
               data[17] + 1990u, data[18], data[19]);
    uint8_t input = data[20];
    if (input & 0x80) {
        static const char *const ifaces[] = {"undefined", "DVI", "HDMIa", "HDMIb", "MDDI", "DisplayPort"};
        unsigned depth = (input >> 4) & 7, iface = input & 15;
        // Depth codes map to 4+2*depth bits, so 3 gives 10; 0 prints as 0.
        log_printf("digital input: %u bits, %s\n", depth ? 4 + 2 * depth : 0,
                   iface < 6 ? ifaces[iface] : iface == 15 ? "other" : "reserved");
    } else {
        log_printf("analog input, levels %u\n", (input >> 5) & 3);
    }
    log_printf("image size %ux%u cm\n", data[21], data[22]);
    if (data[23] != 0xFF)
        log_printf("Display gamma %.2f\n", (data[23] + 100) / 100.0);
    log_printf("DPMS 0x%02x, display type %u\n", data[24] >> 5, (data[24] >> 3) & 3);
    // Bytes 25-26 hold the low 2 bits of eight coordinates and bytes 27-34 the high 8; each 10-bit
    // value is divided by 1024, so hi 160 with lo 2 gives 642/1024 ≈ 0.627.
    BitReader c{data + 25, 10};
    unsigned rxl = c.get(2), ryl = c.get(2), gxl = c.get(2), gyl = c.get(2), bxl = c.get(2), byl = c.get(2),
             wxl = c.get(2), wyl = c.get(2);
    auto cie = [](uint8_t hi, unsigned lo) { return (hi << 2 | lo) / 1024.0; };
    log_printf("red %.3f,%.3f green %.3f,%.3f blue %.3f,%.3f white %.3f,%.3f\n", cie(data[27], rxl),
               cie(data[28], ryl), cie(data[29], gxl), cie(data[30], gyl), cie(data[31], bxl), cie(data[32], byl),
               cie(data[33], wxl), cie(data[34], wyl));
    unsigned est = bytes_rb24(data + 35);
    for (int k = 0; k < 17; k++) {
        int set = (est >> (23 - k)) & 1;
        log_printf("%ux%u %uHz: %d\n", kEstablished[k].w, kEstablished[k].h, kEstablished[k].r, set);
        if (set)
            edid_add_mode(kEstablished[k].w, kEstablished[k].h, kEstablished[k].r, 0, 0);
    }
    for (int k = 0; k < 8; k++) {
        // A slot of 0x0101, or a first byte of 0, is unused. Width = (a+31)*8, so a=209 gives
        // 1920. The top two bits of b pick the aspect num:den (16:10, 4:3, 5:4, 16:9), so ratio 3
        // gives 1920*9/16 = 1080. Refresh is the low 6 bits plus 60.
        uint8_t a = data[38 + 2 * k], b = data[39 + 2 * k];
        if ((a == 1 && b == 1) || a == 0)
            continue; // unused slot
        unsigned w = (a + 31u) * 8;
        static const unsigned num[4] = {16, 4, 5, 16}, den[4] = {10, 3, 4, 9};
        unsigned ratio = b >> 6;
        unsigned h = w * den[ratio] / num[ratio];
        unsigned r = (b & 63) + 60u;
        log_printf("Mode %d: X resolution: %4ux%u  %u Hz\n", k, w, h, r);
        edid_add_mode(w, h, r, 0, 0);
    }
    // The descriptors sit at bytes 54, 72, 90 and 108; index 0 marks the preferred timing.
    for (int k = 0; k < 4; k++)
        descriptor(data + 54 + 18 * k, k);
    unsigned ext = data[126];
    uint8_t should = checksum_of(data);
    if (should == data[127])
        log_printf("Checksum 0x%x, %s\n", data[127], "correct");
    else
        log_printf("Checksum 0x%x, incorrect, should be 0x%02x\n", data[127], should);
    log_printf("extensions: %u\n", ext);
    // Extension e occupies bytes 128*e to 128*e+127. The loop stops at the first block that does
    // not fit in length, so a count larger than the data given reads nothing past it. Tag 2 is
    // CEA.
    for (unsigned e = 1; e <= ext && (e + 1) * 128 <= length; e++) {
        const uint8_t *b = data + 128 * e;
        if (b[0] == 0x02)
            cea_block(b);
        else
            log_printf("extension tag 0x%02x\n", b[0]);
    }
    return 0;
}
