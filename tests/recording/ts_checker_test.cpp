// The TS checker must notice the faults the muxer tests rely on it for;
// each case damages a good stream in one way.
#include <gtest/gtest.h>

#include "container/tsmux.h"
#include "tests/support/ts_checker.h"
#include "tests/support/ts_fixture.h"

namespace {

// Two video frames (PAT, PMT, PCR, 3 PES packets, PCR, 3 PES packets).
ByteVec good_stream()
{
    TsTestMedia m;
    for (int k = 0; k < 2; k++) {
        ByteVec f = {0, 0, 0, 1, 0x65};
        f.resize(400, uint8_t(k + 1));
        m.video.push_back(f);
        m.keyframe.push_back(k == 0);
    }
    return ts_mux_media(m, false);
}

TEST(TsChecker, FindsEachKindOfDamage)
{
    struct Case {
        const char *name;
        void (*damage)(ByteVec &);
        const char *error;      // words of the expected error
    } cases[] = {
        {"sync byte", [](ByteVec &ts) { ts[3 * 188] = 0x46; }, "sync byte"},
        {"continuity", [](ByteVec &ts) { ts[4 * 188 + 3] ^= 0x01; }, "continuity"},
        {"PCR packet counter moves", [](ByteVec &ts) { ts[6 * 188 + 3] += 1; }, "continuity"},
        {"PAT CRC", [](ByteVec &ts) { ts[15] ^= 0x01; }, "CRC"},
        {"PMT CRC", [](ByteVec &ts) { ts[188 + 30] ^= 0x01; }, "CRC"},
        {"adaptation-only length", [](ByteVec &ts) { ts[2 * 188 + 4] = 100; }, "adaptation-only"},
        {"stuffing", [](ByteVec &ts) { ts[5 * 188 + 100] = 0x00; }, "stuffing"},
        {"PES length", [](ByteVec &ts) { ts[3 * 188 + 4 + 5] += 1; }, "PES length"},
        {"cut stream", [](ByteVec &ts) { ts.resize(ts.size() - 1); }, "multiple of 188"},
    };
    ASSERT_TRUE(ts_check(good_stream()).ok()) << ts_check(good_stream()).summary();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteVec ts = good_stream();
        c.damage(ts);
        TsCheckReport r = ts_check(ts);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.summary().find(c.error), std::string::npos) << r.summary();
    }
}

} // namespace
