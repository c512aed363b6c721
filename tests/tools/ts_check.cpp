// ts_check FILE: runs the tests' strict MPEG-TS checker over a captured
// stream and prints what it found as one JSON object, for the end-to-end
// scripts: the packet count, the faults, and per PID the PES count and the
// lead of the PTS over the PCR before it.  Exits 2 when the file cannot be
// read.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "tests/support/ts_checker.h"
#include "tests/support/ts_fixture.h"

namespace {

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if ((unsigned char)c < 0x20)
            continue;
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: ts_check FILE\n");
        return 2;
    }
    ByteVec ts = ts_read_file(argv[1]);
    if (ts.empty()) {
        fprintf(stderr, "ts_check: cannot read %s\n", argv[1]);
        return 2;
    }
    TsCheckReport r = ts_check(ts);
    printf("{\"packets\": %zu, \"pcr_count\": %zu, \"errors\": [", r.packets, r.pcr_values.size());
    for (size_t i = 0; i < r.errors.size() && i < 40; i++)
        printf("%s%s", i ? ", " : "", json_string(r.errors[i]).c_str());
    printf("], \"error_count\": %zu, \"pids\": {", r.errors.size());
    bool first = true;
    for (const auto &[pid, n] : r.pes_per_pid) {
        TsPcrLead lead = r.pcr_lead.count(pid) ? r.pcr_lead.at(pid) : TsPcrLead{};
        printf("%s\"%u\": {\"pes\": %zu, \"lead_count\": %zu, \"lead_min\": %" PRId64 ", \"lead_max\": %" PRId64
               ", \"behind\": %zu}",
               first ? "" : ", ", pid, n, lead.count, lead.min, lead.max, lead.behind);
        first = false;
    }
    printf("}}\n");
    return 0;
}
