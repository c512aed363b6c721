// A strict walker over a whole MPEG-TS byte stream, for tests.
//
// It checks what a receiver relies on packet by packet: sync bytes and
// whole packets, adaptation field lengths (and 0xFF stuffing), continuity
// counters per PID (advancing only on packets with payload), the CRC of
// every PAT and PMT section, the PES start of each payload unit, the PES
// packet length against the bytes that follow, and PTS order per PID.  It
// also measures how far each PES's PTS lies after the PCR last seen before
// it (the decoder delay; a negative lead is a unit that arrives late).  It
// reports every fault it finds as a line of text and gathers what it saw
// (PIDs, stream types, descriptors, PTS lists) for the test to compare.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

struct TsEsInfo {
    unsigned stream_type = 0;
    std::vector<uint8_t> descriptors;   // the raw ES info bytes
};

// PTS minus the PCR last seen before the PES, over the PES of one PID that
// follow a PCR (90 kHz ticks; negative: the unit arrives after it is due).
struct TsPcrLead {
    int64_t min = 0, max = 0;
    size_t count = 0;
    size_t behind = 0; // PES whose PTS lies before their PCR
};

struct TsCheckReport {
    size_t packets = 0;
    std::vector<std::string> errors;
    std::map<unsigned, size_t> packets_per_pid;
    std::map<unsigned, size_t> pes_per_pid;
    std::map<unsigned, std::vector<uint64_t>> pts_per_pid;   // 33-bit values in order
    std::vector<size_t> pat_packets;                         // packet indexes of PATs
    std::vector<uint64_t> pcr_values;                        // in order
    std::map<unsigned, TsPcrLead> pcr_lead;                  // by PID
    unsigned pmt_pid = 0;
    unsigned pcr_pid = 0;
    std::vector<uint8_t> program_descriptors;
    std::map<unsigned, TsEsInfo> streams;                    // from the PMT, by PID

    bool ok() const { return errors.empty(); }
    std::string summary() const;                             // the errors, one per line
};

TsCheckReport ts_check(std::span<const uint8_t> ts);
