// MPEG-TS recordings cut off while written: see ts_repair.h.
//
// The recorder writes each access unit as one run of packets (tables and a
// PCR packet first, then the PES), so everything before the last PES start
// is whole.  The last PES is whole when its PES_packet_length is met; a
// video PES longer than 65535 bytes has length 0 and counts as whole only
// when the file ends on a packet boundary after it (a cut almost never
// does: the writer's buffer goes to the drive in blocks that are not
// multiples of 188).  Bytes that are no packet (a partial packet, or what a
// power cut left in a block that was never written) are dropped first.

#include "container/ts_repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/bytes.h"

namespace {

constexpr size_t kPacket = 188;
// How much of the end of a file is looked at: far more than any picture.
constexpr uint64_t kTailBytes = 8u << 20;

struct Packet {
    const uint8_t *p;
    bool start;        // payload_unit_start_indicator
    uint16_t pid;
    const uint8_t *payload;
    size_t payload_len;
};

bool parse(const uint8_t *p, Packet *out)
{
    if (p[0] != 0x47)
        return false;
    out->p = p;
    out->start = p[1] & 0x40;
    out->pid = (uint16_t)((p[1] & 0x1F) << 8 | p[2]);
    uint8_t control = (p[3] >> 4) & 3;
    size_t at = 4;
    if (control & 2)
        at += 1 + (size_t)p[4];
    if (!(control & 1) || at > kPacket) {
        out->payload = nullptr;
        out->payload_len = 0;
        return true;
    }
    out->payload = p + at;
    out->payload_len = kPacket - at;
    return true;
}

bool pes_start(const Packet &k)
{
    return k.start && k.payload && k.payload_len >= 6 && k.payload[0] == 0 && k.payload[1] == 0 &&
           k.payload[2] == 1;
}

} // namespace

int ts_repair_check(std::span<const uint8_t> tail, uint64_t tail_offset, uint64_t length, uint64_t *keep)
{
    *keep = length;
    if (tail_offset % kPacket || tail_offset > length || tail.size() != length - tail_offset)
        return TS_REPAIR_UNKNOWN;
    if (tail_offset == 0 && !tail.empty() && tail[0] != 0x47)
        return TS_REPAIR_UNKNOWN;
    size_t whole = tail.size() / kPacket;
    bool cut = tail.size() % kPacket != 0;
    // Trailing blocks that hold no packets are not part of the stream.
    while (whole > 0 && tail[(whole - 1) * kPacket] != 0x47) {
        whole--;
        cut = true;
    }
    if (whole == 0) {
        if (tail_offset == 0) {
            *keep = 0;
            return TS_REPAIR_EMPTY;
        }
        return TS_REPAIR_UNKNOWN;
    }
    // The last PES start, and what of its PES follows it.
    size_t last = whole;
    for (size_t i = whole; i-- > 0;) {
        Packet k;
        if (parse(&tail[i * kPacket], &k) && pes_start(k)) {
            last = i;
            break;
        }
    }
    if (last == whole) {
        if (tail_offset == 0) {
            *keep = 0;
            return TS_REPAIR_EMPTY;
        }
        return TS_REPAIR_UNKNOWN;
    }
    Packet first;
    parse(&tail[last * kPacket], &first);
    size_t pes_length = bytes_rb16(&first.payload[4]);
    size_t got = 0;
    for (size_t i = last; i < whole; i++) {
        Packet k;
        if (parse(&tail[i * kPacket], &k) && k.pid == first.pid && k.payload)
            got += k.payload_len;
    }
    bool complete = pes_length ? got >= 6 + pes_length : !cut;
    uint64_t end = tail_offset + (uint64_t)(complete ? whole : last) * kPacket;
    *keep = end;
    if (end == length)
        return TS_REPAIR_FINISHED;
    if (end == 0)
        return TS_REPAIR_EMPTY;
    return TS_REPAIR_CUT;
}

int ts_repair_fd(int fd, int check_only, uint64_t *cut)
{
    if (cut)
        *cut = 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return TS_REPAIR_UNKNOWN;
    uint64_t length = (uint64_t)st.st_size;
    uint64_t from = length > kTailBytes ? (length - kTailBytes) / kPacket * kPacket : 0;
    std::vector<uint8_t> tail((size_t)(length - from));
    size_t done = 0;
    while (done < tail.size()) {
        ssize_t n = pread(fd, tail.data() + done, tail.size() - done, (off_t)(from + done));
        if (n <= 0)
            return TS_REPAIR_UNKNOWN;
        done += (size_t)n;
    }
    uint64_t keep = length;
    int r = ts_repair_check(tail, from, length, &keep);
    if (cut)
        *cut = length - keep;
    if (check_only || r != TS_REPAIR_CUT)
        return r;
    if (ftruncate(fd, (off_t)keep) != 0 || fsync(fd) != 0)
        return TS_REPAIR_UNKNOWN;
    return r;
}
