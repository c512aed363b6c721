// DVR packets: the packet buffer with its bounded readers and writers, the
// checksum and the COBS framing (see dvr_packet.h).
#include "remote/dvr_packet.h"

#include <cstring>

namespace {

struct ErrorText {
    uint8_t code;
    const char *text;
};

const ErrorText kErrorTexts[] = {
    {DVR_OK, "no error"},
    {DVR_ERR_NOT_SUPPORTED, "command not supported"},
    {DVR_ERR_RANGE, "command argument value outside legal range"},
    {DVR_ERR_MISSING_ARG, "missing command argument"},
    {DVR_ERR_STATE, "command unavailable in current DVR state"},
    {DVR_ERR_NO_FILE, "file not found"},
    {DVR_ERR_NO_MEMORY, "can't allocate memory"},
    {DVR_ERR_OPEN, "can't open DVR communication interface"},
    {DVR_ERR_CLOSE, "can't close DVR communication interface"},
    {DVR_ERR_SOCKET, "can't create socket"},
    {DVR_ERR_BIND, "socket bind failed"},
    {DVR_ERR_RECEIVER, "failed to start bridge receiver"},
    {DVR_ERR_TRANSMITTER, "failed to start bridge transmitter"},
    {DVR_ERR_MUTEX, "can't create mutex"},
    {DVR_ERR_LOCK, "lock closed or timeout"},
    {DVR_ERR_SHUTDOWN, "socket closed or shutdown"},
    {DVR_ERR_TOO_LARGE, "command arguments too large"},
    {DVR_ERR_SEND, "failed to send command to DVR"},
    {DVR_ERR_READ, "socket closed or read error"},
    {DVR_ERR_SHORT, "abnormally short reply packet"},
    {DVR_ERR_LONG, "abnormally long reply packet"},
    {DVR_ERR_CHECKSUM, "receive checksum error"},
    {DVR_ERR_TYPE, "unexpected/unknown TYPE code in reply or event"},
    {DVR_ERR_MISSING_DATA, "missing expected data in DVR reply"},
    {DVR_ERR_STRING_SIZE, "string buffer too small to receive reply"},
    {DVR_ERR_TIMEOUT, "read timeout"},
    {DVR_ERR_EVENT_TYPE, "unrecognized event type"},
};

// Resets the packet to its two header bytes, the type and then the command, status or subtype.
// Clearing the error drops any earlier sticky failure, and with rpos at 0 a read would begin at
// the type byte.
void start(DvrPacket *p, uint8_t type, uint8_t second)
{
    p->error = 0;
    p->rpos = 0;
    p->wpos = 2;
    p->data[0] = type;
    p->data[1] = second;
}

// Room for n more bytes before the checksum; sets 144 when there is none.
bool room(DvrPacket *p, size_t n)
{
    if (p->error)
        return false;
    // The last byte of data stays free for dvr_packet_checksum, so wpos may reach 252 at most.
    // With wpos at 250, n = 2 fits but n = 3 sets DVR_ERR_TOO_LARGE.
    if (p->wpos + n > DVR_PACKET_MAX - 1) {
        p->error = DVR_ERR_TOO_LARGE;
        return false;
    }
    return true;
}

void put_le(DvrPacket *p, uint64_t v, int n)
{
    if (!room(p, n))
        return;
    // Least significant byte first: v 0x1234 with n 2 writes 0x34 and then 0x12.
    for (int i = 0; i < n; i++)
        p->data[p->wpos++] = uint8_t(v >> (8 * i));
}

uint64_t get_le(DvrPacket *p, int n)
{
    if (p->error)
        return 0;
    // A read that would pass wpos sets the sticky error and consumes nothing. After
    // dvr_packet_receive, wpos no longer counts the checksum, so the checksum cannot be read as an
    // argument.
    if (p->rpos + n > p->wpos) {
        p->error = DVR_ERR_MISSING_DATA;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= uint64_t(p->data[p->rpos++]) << (8 * i);
    return v;
}

} // namespace

const char *dvr_error_text(int code)
{
    for (const ErrorText &e : kErrorTexts)
        if (e.code == code)
            return e.text;
    return "unknown error";
}

void dvr_packet_request(DvrPacket *p, uint8_t command) { start(p, DVR_TYPE_REQUEST, command); }
void dvr_packet_reply(DvrPacket *p) { start(p, DVR_TYPE_REPLY, 0); }
void dvr_packet_event(DvrPacket *p, uint8_t subtype) { start(p, DVR_TYPE_EVENT, subtype); }

void dvr_packet_set_status(DvrPacket *p, uint8_t status)
{
    // data[0] is kept, so the reply type stays. wpos 2 drops the results written so far, and the
    // error is cleared so that the status word can still be appended.
    p->data[1] = status;
    p->wpos = 2;
    p->error = 0;
}

void dvr_put_u8(DvrPacket *p, uint8_t v) { put_le(p, v, 1); }
void dvr_put_u16(DvrPacket *p, uint16_t v) { put_le(p, v, 2); }
void dvr_put_u32(DvrPacket *p, uint32_t v) { put_le(p, v, 4); }
void dvr_put_u64(DvrPacket *p, uint64_t v) { put_le(p, v, 8); }

void dvr_put_double(DvrPacket *p, double v)
{
    uint64_t bits;
    // The double's object bytes go out as a little-endian u64. memcpy moves them without reading
    // one type through the other.
    std::memcpy(&bits, &v, sizeof bits);
    put_le(p, bits, 8);
}

void dvr_put_text(DvrPacket *p, const char *text)
{
    // A null text is written as an empty text, a single 0 byte. room asks for n + 1 bytes, so a
    // text is never written without its terminator.
    size_t n = text ? std::strlen(text) : 0;
    if (!room(p, n + 1))
        return;
    if (n)
        std::memcpy(p->data + p->wpos, text, n);
    p->wpos = uint16_t(p->wpos + n);
    p->data[p->wpos++] = 0;
}

void dvr_put_block(DvrPacket *p, const void *data, size_t length)
{
    if (!room(p, length))
        return;
    if (length)
        std::memcpy(p->data + p->wpos, data, length);
    p->wpos = uint16_t(p->wpos + length);
}

uint8_t dvr_get_u8(DvrPacket *p) { return uint8_t(get_le(p, 1)); }
uint16_t dvr_get_u16(DvrPacket *p) { return uint16_t(get_le(p, 2)); }
uint32_t dvr_get_u32(DvrPacket *p) { return uint32_t(get_le(p, 4)); }
uint64_t dvr_get_u64(DvrPacket *p) { return get_le(p, 8); }

double dvr_get_double(DvrPacket *p)
{
    uint64_t bits = get_le(p, 8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

const char *dvr_get_text_ref(DvrPacket *p)
{
    if (p->error)
        return nullptr;
    const uint8_t *start = p->data + p->rpos;
    // Only the bytes written so far are searched. A text without its 0 consumes the rest of the
    // packet, so every later read also fails.
    const void *end = std::memchr(start, 0, p->wpos - p->rpos);
    if (!end) {
        p->error = DVR_ERR_MISSING_DATA;
        p->rpos = p->wpos;
        return nullptr;
    }
    p->rpos = uint16_t(static_cast<const uint8_t *>(end) - p->data + 1);
    return reinterpret_cast<const char *>(start);
}

int dvr_get_text(DvrPacket *p, char *buffer, size_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    // The start of the text is kept so that a text too long for buffer leaves rpos on it. The
    // error stays set all the same.
    uint16_t at = p->rpos;
    const char *text = dvr_get_text_ref(p);
    if (!text)
        return p->error;
    size_t n = std::strlen(text);
    if (!buffer || n + 1 > size) {
        p->error = DVR_ERR_STRING_SIZE;
        p->rpos = at;
        return p->error;
    }
    std::memcpy(buffer, text, n + 1);
    return 0;
}

std::span<const uint8_t> dvr_get_block(DvrPacket *p)
{
    if (p->error)
        return {};
    // The block takes everything up to wpos, so a block argument has to be the last one in a
    // packet.
    std::span<const uint8_t> block(p->data + p->rpos, size_t(p->wpos - p->rpos));
    p->rpos = p->wpos;
    return block;
}

size_t dvr_packet_remaining(const DvrPacket *p) { return p->error ? 0 : size_t(p->wpos - p->rpos); }

void dvr_packet_checksum(DvrPacket *p)
{
    if (p->error)
        return;
    uint8_t sum = 0;
    // The sum is taken modulo 256. For bytes 00 05 10 the sum is 0x15, the appended checksum is
    // 0xEB, and the total becomes 0.
    for (unsigned i = 0; i < p->wpos; i++)
        sum = uint8_t(sum + p->data[i]);
    p->data[p->wpos++] = uint8_t(-sum); // room() kept this byte free
}

size_t cobs_encode(std::span<const uint8_t> in, uint8_t *out, size_t cap)
{
    // Worst case: one code per 254 bytes, one at the start, the final 0.
    if (cap < in.size() + in.size() / 254 + 2)
        return 0;
    // code_at is where the current block's code byte goes, filled in once the block ends. Output
    // starts at 1, past the reserved first code.
    size_t code_at = 0, o = 1;
    uint8_t code = 1;
    for (uint8_t b : in) {
        if (b == 0) {
            out[code_at] = code;
            code_at = o++;
            code = 1;
            continue;
        }
        out[o++] = b;
        // After 254 non-zero bytes the code reaches 0xFF and a new block begins with no 0 implied
        // between them.
        if (++code == 0xff) {
            out[code_at] = code;
            code_at = o++;
            code = 1;
        }
    }
    // Input 11 00 22 encodes as 02 11 02 22 00: the last block's code, then the delimiter.
    out[code_at] = code;
    out[o++] = 0;
    return o;
}

int cobs_decode(std::span<const uint8_t> in, uint8_t *out, size_t cap)
{
    size_t i = 0, o = 0;
    while (i < in.size()) {
        uint8_t code = in[i++];
        if (code == 0)
            return -1;
        size_t n = size_t(code) - 1;
        // A code that promises more bytes than remain, or more than out holds, returns -1 before
        // anything is copied.
        if (n > in.size() - i || o + n > cap)
            return -1;
        for (size_t k = 0; k < n; k++) {
            if (in[i + k] == 0)
                return -1;
            out[o++] = in[i + k];
        }
        i += n;
        // A block shorter than 0xFF implies a 0 after it, except at the end of the input, so 02 11
        // 02 22 decodes back to 11 00 22.
        if (code != 0xff && i < in.size()) {
            if (o >= cap)
                return -1;
            out[o++] = 0;
        }
    }
    return int(o);
}

size_t dvr_packet_frame(const DvrPacket *p, uint8_t *out, size_t cap)
{
    if (p->error)
        return 0;
    return cobs_encode(std::span<const uint8_t>(p->data, p->wpos), out, cap);
}

int dvr_packet_receive(DvrPacket *p, std::span<const uint8_t> frame)
{
    p->error = 0;
    p->rpos = p->wpos = 0;
    // Both positions are zeroed first, so after any failure the packet holds nothing readable.
    if (frame.empty() || frame.size() > DVR_FRAME_MAX)
        return p->error = DVR_ERR_LONG;
    const void *zero = std::memchr(frame.data(), 0, frame.size());
    size_t body = zero ? size_t(static_cast<const uint8_t *>(zero) - frame.data()) : frame.size();
    // The only 0 must be the frame's last byte. A frame with no 0, or with an earlier one, is
    // reported as DVR_ERR_LONG.
    if (body != frame.size() - 1)
        return p->error = DVR_ERR_LONG;
    if (body <= 3)
        return p->error = DVR_ERR_SHORT;
    // A decoded packet needs at least the type, one more byte and the checksum. A malformed
    // encoding (n < 0) counts as DVR_ERR_LONG.
    int n = cobs_decode(frame.first(body), p->data, sizeof p->data);
    if (n < 3)
        return p->error = n < 0 ? DVR_ERR_LONG : DVR_ERR_SHORT;
    uint8_t sum = 0;
    for (int i = 0; i < n; i++)
        sum = uint8_t(sum + p->data[i]);
    // The checksum byte included, every byte must sum to 0 modulo 256.
    if (sum != 0)
        return p->error = DVR_ERR_CHECKSUM;
    // Dropping the checksum from wpos keeps it out of dvr_packet_remaining and dvr_get_block.
    p->wpos = uint16_t(n - 1);
    return 0;
}
