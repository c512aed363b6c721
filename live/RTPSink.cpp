// RTPSink: sequence numbers, SSRC, timestamp mapping and SDP lines.
// Random starting values (RFC 3550 sections 5.1 and 8) come from getrandom.
#include "live/RTPSink.hh"

#include <cstdio>
#include <cstring>
#include <sys/random.h>

u_int32_t live_random32(void)
{
    u_int32_t v = 0;
    // Any result other than exactly four bytes, including -1 on error, falls back to a value mixed
    // from the wall clock's seconds and microseconds, so the call always returns a word.
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
        struct timeval tv;
        live_gettimeofday(&tv);
        v = (u_int32_t)(tv.tv_usec * 2654435761u) ^ (u_int32_t)tv.tv_sec;
    }
    return v;
}

RTPSink::RTPSink(UsageEnvironment &env, Groupsock *rtpGS, unsigned char rtpPayloadType,
                 u_int32_t rtpTimestampFrequency, char const *rtpPayloadFormatName, unsigned numChannels)
    : MediaSink(env), fRTPInterface(this, rtpGS), fRTPPayloadType(rtpPayloadType),
      fSeqNo((u_int16_t)live_random32()), fSSRC(live_random32()), fTimestampBase(live_random32()),
      fTimestampFrequency(rtpTimestampFrequency), fNumChannels(numChannels)
{
    fRTPPayloadFormatName = strdup(rtpPayloadFormatName ? rtpPayloadFormatName : "???");
    live_gettimeofday(&fCreationTime);
    fTotalOctetCountStartTime = fCreationTime;
}

RTPSink::~RTPSink()
{
    free(fRTPPayloadFormatName);
}

Boolean RTPSink::isRTPSink() const { return True; }

char const *RTPSink::sdpMediaType() const { return "data"; }

char *RTPSink::rtpmapLine() const
{
    char buf[200];
    // Payload types below 96 are static and get an empty line, still returned on the heap so the
    // caller can delete[] every result the same way.
    if (fRTPPayloadType < 96) {
        buf[0] = '\0';
    } else if (fNumChannels > 1) {
        // The channel count is added only for more than one channel, e.g. "a=rtpmap:97
        // L16/44100/2\r\n".
        snprintf(buf, sizeof buf, "a=rtpmap:%d %s/%u/%u\r\n", fRTPPayloadType, fRTPPayloadFormatName,
                 fTimestampFrequency, fNumChannels);
    } else {
        snprintf(buf, sizeof buf, "a=rtpmap:%d %s/%u\r\n", fRTPPayloadType, fRTPPayloadFormatName,
                 fTimestampFrequency);
    }
    char *r = new char[strlen(buf) + 1];
    strcpy(r, buf);
    return r;
}

char const *RTPSink::auxSDPLine() { return NULL; }

static u_int32_t ticks_of(struct timeval tv, unsigned freq)
{
    // Modulo 2^32 on purpose: RTP timestamps wrap.
    u_int64_t inc = (u_int64_t)freq * (u_int64_t)(u_int32_t)tv.tv_sec;
    // Fractional seconds are rounded to the nearest tick: freq 90000 and tv {10, 500000} give
    // 900000 + 45000 = 945000, then cut to 32 bits.
    inc += (u_int64_t)(freq * (tv.tv_usec / 1000000.0) + 0.5);
    return (u_int32_t)inc;
}

u_int32_t RTPSink::convertToRTPTimestamp(struct timeval tv)
{
    u_int32_t inc = ticks_of(tv, fTimestampFrequency);
    // While a preset waits, fTimestampBase holds the wanted timestamp itself. Subtracting this
    // time's ticks makes base + inc equal it now, and later times count on from there: preset 1000
    // with inc 945000 returns 1000.
    if (fNextTimestampHasBeenPreset) {
        // The preset timestamp belongs to this first presentation time.
        fTimestampBase -= inc;
        fNextTimestampHasBeenPreset = False;
    }
    return fTimestampBase + inc;
}

u_int32_t RTPSink::rtpTimestampFor(struct timeval tv) const
{
    return fTimestampBase + ticks_of(tv, fTimestampFrequency);
}

u_int32_t RTPSink::rtpTimestampAt(struct timeval wallNow) const
{
    if (fNextTimestampHasBeenPreset)
        return fTimestampBase;
    struct timeval media = wallNow;
    // Without a source, or when it keeps no clock of its own, the wall reading is used, restored
    // in case the call changed media.
    if (fSource == NULL || !fSource->presentationClockNow(media))
        media = wallNow;
    return rtpTimestampFor(media);
}

void RTPSink::reportClock(struct timeval *ntpNow, u_int32_t *rtpNow) const
{
    struct timeval wall;
    live_gettimeofday(&wall);
    struct timeval media = wall;
    if (fSource == NULL || !fSource->presentationClockNow(media))
        media = wall;
    *ntpNow = media;
    *rtpNow = fNextTimestampHasBeenPreset ? fTimestampBase : rtpTimestampFor(media);
}

unsigned RTPSink::numDestinations() const
{
    // Interleaving TCP clients plus the groupsock's UDP destinations. The groupsock may be NULL
    // after forgetOurGroupsock.
    unsigned n = fRTPInterface.numStreamSockets();
    if (fRTPInterface.gs())
        n += fRTPInterface.gs()->numDestinations();
    return n;
}

u_int32_t RTPSink::presetNextTimestamp()
{
    struct timeval now;
    live_gettimeofday(&now);
    u_int32_t tsNow = rtpTimestampAt(now);
    // With two or more receivers the base stays unchanged, so their timestamps do not jump; the
    // caller still gets the current timestamp.
    if (numDestinations() <= 1) {
        fTimestampBase = tsNow;
        fNextTimestampHasBeenPreset = True;
    }
    return tsNow;
}

void RTPSink::resetPresentationTimes()
{
    fInitialPresentationTime = {0, 0};
    fMostRecentPresentationTime = {0, 0};
}
