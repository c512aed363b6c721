// Strict MPEG-TS walker for the tests (see ts_checker.h).
#include "tests/support/ts_checker.h"

#include <algorithm>
#include <cstdio>

#include "core/crc.h"

namespace {

// Per-PID state that ts_check carries from packet to packet. last_cc stays -1 until the PID's
// first packet, so that packet sets the continuity baseline instead of being checked. pes_declared
// and pes_seen are compared when the unit closes, and last_pts feeds the backwards-PTS check.
struct PidState {
    int last_cc = -1;
    bool pes_open = false;
    size_t pes_declared = 0;   // PES packet length field + 6, 0 = unbounded
    size_t pes_seen = 0;       // PES bytes seen since the unit start
    uint64_t last_pts = 0;
    bool have_pts = false;
};

unsigned u16(const uint8_t *p) { return unsigned(p[0] << 8 | p[1]); }

// The message is formatted into a 200-byte buffer, so snprintf cuts off anything longer.
template <typename... Args>
std::string fmt(const char *format, Args... args)
{
    char line[200];
    snprintf(line, sizeof line, format, args...);
    return line;
}

// Builds the 33-bit timestamp from a 5-byte PTS field. It takes bits 32-30 from p[0] bits 3-1,
// 29-22 from p[1], 21-15 from p[2] bits 7-1, 14-7 from p[3] and 6-0 from p[4] bits 7-1, dropping
// the marker bits.
uint64_t pes_ts(const uint8_t *p)
{
    return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

// Checks the adaptation field of packet i; returns its total length (with
// the length byte) or -1 when it is malformed.
int check_adaptation(TsCheckReport &r, size_t i, const uint8_t *pkt, unsigned control)
{
    // With control 2 there is no payload, so the field must fill the packet: 188 minus 4 header
    // bytes minus the length byte gives 183. With control 3, at most 182 leaves at least one
    // payload byte.
    unsigned len = pkt[4];
    if (control == 2 && len != 183) {
        r.errors.push_back(fmt("packet %zu: adaptation-only field of length %u", i, len));
        return -1;
    }
    if (control == 3 && len > 182) {
        r.errors.push_back(fmt("packet %zu: adaptation field length %u leaves no payload", i, len));
        return -1;
    }
    if (len > 0) {
        const uint8_t *af = pkt + 5;
        uint8_t flags = af[0];
        size_t used = 1;
        // The PCR takes 6 bytes. Its 33-bit base comes first, then 6 reserved bits (0x7E in b[4])
        // that must all be set. The 9-bit extension is not read, and only the base is recorded.
        if (flags & 0x10) {
            if (used + 6 > len) {
                r.errors.push_back(fmt("packet %zu: PCR does not fit its adaptation field", i));
                return -1;
            }
            const uint8_t *b = af + used;
            uint64_t base = (uint64_t(b[0]) << 25) | (uint64_t(b[1]) << 17) | (uint64_t(b[2]) << 9) |
                            (uint64_t(b[3]) << 1) | (b[4] >> 7);
            if ((b[4] & 0x7E) != 0x7E)
                r.errors.push_back(fmt("packet %zu: PCR reserved bits not set", i));
            r.pcr_values.push_back(base);
            used += 6;
        }
        if (flags & 0x08) used += 6;               // OPCR
        if (flags & 0x04) used += 1;               // splice countdown
        // These length bytes are read only while used < len, so no byte past the field is read. An
        // overrun they cause is caught just below.
        if ((flags & 0x02) && used < len) used += 1 + af[used];
        if ((flags & 0x01) && used < len) used += 1 + af[used];
        if (used > len) {
            r.errors.push_back(fmt("packet %zu: adaptation fields overrun length %u", i, len));
            return -1;
        }
        // Every byte after the known fields must be 0xFF stuffing, and only the first bad byte is
        // reported.
        for (size_t k = used; k < len; k++)
            if (af[k] != 0xFF) {
                r.errors.push_back(fmt("packet %zu: stuffing byte %zu is 0x%02x", i, k, af[k]));
                break;
            }
    }
    // The result counts the length byte too, so the payload starts at 4 plus this value. For
    // example, len 7 (flags plus PCR) gives 8, a payload offset of 12 and 176 payload bytes.
    return int(len) + 1;
}

// A section starting at the pointer field of a table packet, CRC checked.
const uint8_t *check_section(TsCheckReport &r, size_t i, const uint8_t *payload, size_t size,
                             unsigned table_id, size_t &length)
{
    // The pointer field says how many bytes come before the section. Three bytes of the section
    // must fit so that section_length can be read.
    size_t ptr = payload[0];
    if (1 + ptr + 3 > size) {
        r.errors.push_back(fmt("packet %zu: pointer field %u runs out", i, unsigned(ptr)));
        return nullptr;
    }
    const uint8_t *s = payload + 1 + ptr;
    // The length covers the 3 header bytes plus section_length. For example, a PAT with one
    // program has section_length 13, so length is 16.
    length = 3 + (u16(s + 1) & 0x0FFF);
    if (s[0] != table_id) {
        r.errors.push_back(fmt("packet %zu: table id 0x%02x, wanted 0x%02x", i, s[0], table_id));
        return nullptr;
    }
    if ((s[1] & 0xF0) != 0xB0)
        r.errors.push_back(fmt("packet %zu: section flags 0x%02x", i, s[1]));
    // 12 is the smallest long section: 8 header bytes and 4 CRC bytes, as in a PAT with no
    // programs (section_length 9). An MPEG-2 CRC run over the section including its own CRC comes
    // to 0 when the CRC matches.
    if (length > size - 1 - ptr || length < 12) {
        r.errors.push_back(fmt("packet %zu: section length %zu does not fit", i, length));
        return nullptr;
    }
    if (crc32_mpeg2(s, length) != 0) {
        r.errors.push_back(fmt("packet %zu: table 0x%02x CRC mismatch", i, table_id));
        return nullptr;
    }
    // Anything after the section must be 0xFF, so each packet may carry only a single section.
    for (size_t k = 1 + ptr + length; k < size; k++)
        if (payload[k] != 0xFF) {
            r.errors.push_back(fmt("packet %zu: byte after section is 0x%02x", i, payload[k]));
            break;
        }
    return s;
}

void take_pmt(TsCheckReport &r, const uint8_t *s, size_t length)
{
    // end leaves out the 4 CRC bytes. The PCR PID is at offset 8, program_info_length at 10 and
    // the program descriptors from 12. Then come stream entries of 5 bytes plus their ES info.
    // Streams are cleared on each PMT, so the last PMT wins, and an entry that overruns ends the
    // loop.
    size_t end = length - 4;
    r.pcr_pid = u16(s + 8) & 0x1FFF;
    size_t pil = u16(s + 10) & 0x0FFF;
    if (12 + pil > end)
        return;
    r.program_descriptors.assign(s + 12, s + 12 + pil);
    r.streams.clear();
    for (size_t at = 12 + pil; at + 5 <= end;) {
        unsigned pid = u16(s + at + 1) & 0x1FFF;
        size_t info = u16(s + at + 3) & 0x0FFF;
        if (at + 5 + info > end)
            break;
        TsEsInfo es;
        es.stream_type = s[at];
        es.descriptors.assign(s + at + 5, s + at + 5 + info);
        r.streams[pid] = es;
        at += 5 + info;
    }
}

// PTS and PCR are 33-bit counters: the lead is their difference modulo 2^33,
// read as signed.
void add_lead(TsPcrLead &l, uint64_t pts, uint64_t pcr)
{
    // Example: pts 0 and pcr 10 give 2^33-10, which is at least 2^32, so the lead is -10 and the
    // unit counts as behind. pts 100 with pcr 2^33-50 wraps to +150.
    int64_t d = int64_t((pts - pcr) & 0x1FFFFFFFFull);
    if (d >= (int64_t(1) << 32))
        d -= int64_t(1) << 33;
    l.min = l.count ? std::min(l.min, d) : d;
    l.max = l.count ? std::max(l.max, d) : d;
    l.count++;
    l.behind += d < 0 ? 1 : 0;
}

void close_pes(TsCheckReport &r, unsigned pid, PidState &st)
{
    // A declared length of 0 (unbounded) is never checked.
    if (st.pes_open && st.pes_declared && st.pes_seen != st.pes_declared)
        r.errors.push_back(fmt("pid 0x%x: PES length field says %zu bytes, %zu follow", pid,
                               st.pes_declared, st.pes_seen));
    st.pes_open = false;
}

} // namespace

std::string TsCheckReport::summary() const
{
    std::string s;
    // At most 40 errors are listed, followed by a count of the rest.
    for (size_t i = 0; i < errors.size() && i < 40; i++)
        s += errors[i] + "\n";
    if (errors.size() > 40)
        s += "... " + std::to_string(errors.size() - 40) + " more\n";
    return s;
}

TsCheckReport ts_check(std::span<const uint8_t> ts)
{
    TsCheckReport r;
    std::map<unsigned, PidState> pids;
    // A trailing partial packet is reported but not walked.
    if (ts.size() % 188)
        r.errors.push_back(fmt("length %zu is not a multiple of 188", ts.size()));
    for (size_t i = 0; (i + 1) * 188 <= ts.size(); i++) {
        const uint8_t *pkt = ts.data() + i * 188;
        r.packets++;
        // A packet with a bad sync byte is counted in packets but not per PID, and it leaves
        // continuity untouched.
        if (pkt[0] != 0x47) {
            r.errors.push_back(fmt("packet %zu: sync byte 0x%02x", i, pkt[0]));
            continue;
        }
        bool pusi = pkt[1] & 0x40;
        unsigned pid = u16(pkt + 1) & 0x1FFF;
        unsigned control = (pkt[3] >> 4) & 3;
        unsigned cc = pkt[3] & 0x0F;
        r.packets_per_pid[pid]++;
        if (control == 0) {
            r.errors.push_back(fmt("packet %zu: reserved adaptation control", i));
            continue;
        }
        PidState &st = pids[pid];
        bool payload = control & 1;
        if (st.last_cc >= 0) {
            // Packets with payload step the counter modulo 16 (15 is followed by 0), while
            // adaptation-only packets repeat it. A repeated packet with payload is reported too.
            unsigned want = payload ? (unsigned(st.last_cc) + 1) & 15 : unsigned(st.last_cc);
            if (cc != want)
                r.errors.push_back(fmt("packet %zu: pid 0x%x continuity %u, expected %u", i, pid, cc, want));
        }
        st.last_cc = int(cc);
        size_t off = 4;
        if (control & 2) {
            int af = check_adaptation(r, i, pkt, control);
            // The counter was already recorded, so only the rest of this packet is skipped.
            if (af < 0)
                continue;
            off += size_t(af);
        }
        if (!payload)
            continue;
        const uint8_t *p = pkt + off;
        size_t size = 188 - off;
        size_t length = 0;
        if (pid == 0) {
            r.pat_packets.push_back(i);
            if (!pusi) {
                r.errors.push_back(fmt("packet %zu: PAT without unit start", i));
                continue;
            }
            // Program entries of 4 bytes run from offset 8 up to the CRC. Program number 0 is
            // skipped, and the last other program's PID becomes pmt_pid.
            if (const uint8_t *s = check_section(r, i, p, size, 0x00, length))
                for (size_t at = 8; at + 4 <= length - 4; at += 4)
                    if (u16(s + at) != 0)
                        r.pmt_pid = u16(s + at + 2) & 0x1FFF;
            continue;
        }
        if (pid == r.pmt_pid) {
            // Only unit-start packets are parsed here. A section continued in a later packet is
            // not followed.
            if (const uint8_t *s = pusi ? check_section(r, i, p, size, 0x02, length) : nullptr)
                take_pmt(r, s, length);
            continue;
        }
        if (pusi) {
            close_pes(r, pid, st);
            // 9 bytes is the fixed PES header up to header_data_length.
            if (size < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) {
                r.errors.push_back(fmt("packet %zu: pid 0x%x unit start without PES start code", i, pid));
                continue;
            }
            r.pes_per_pid[pid]++;
            st.pes_open = true;
            unsigned declared = u16(p + 4);
            // The length field counts the bytes after itself, so adding 6 gives the whole unit.
            // For example, 1000 becomes 1006.
            st.pes_declared = declared ? declared + 6 : 0;
            st.pes_seen = 0;
            size_t hl = p[8];
            if (9 + hl > size) {
                r.errors.push_back(fmt("packet %zu: PES header of %zu bytes overruns the packet", i, hl));
            } else if ((p[7] & 0x80) && hl >= 5) {
                uint64_t pts = pes_ts(p + 9);
                if (st.have_pts && ((pts - st.last_pts) & 0x1FFFFFFFFull) >= (1ull << 32))
                    r.errors.push_back(fmt("packet %zu: pid 0x%x PTS goes back", i, pid));
                st.have_pts = true;
                st.last_pts = pts;
                r.pts_per_pid[pid].push_back(pts);
                // The lead is measured against the latest PCR in the stream, whichever PID carried
                // it.
                if (!r.pcr_values.empty())
                    add_lead(r.pcr_lead[pid], pts, r.pcr_values.back());
            }
        }
        // Whole payloads are counted, PES header included, so bytes before the first unit start on
        // a PID are never counted.
        if (st.pes_open)
            st.pes_seen += size;
    }
    // Each PID's last unit is length-checked here, since no later unit start closes it.
    for (auto &[pid, st] : pids)
        close_pes(r, pid, st);
    return r;
}
