// H264VideoRTPSink and its FU-A fragmenter (RFC 6184 section 5.8).  The
// fragmenter sits between the framer and the sink: it reads one NAL unit,
// then hands the sink either the whole unit or, one per packet, fragments
// that begin with the FU indicator and FU header.
#include "live/H264VideoRTPSink.hh"
#include "live/H264VideoStreamFramer.hh"

#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

std::string live_base64_encode(u_int8_t const *data, unsigned size)
{
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8 | data[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == size) {
        unsigned v = (unsigned)data[i] << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == size) {
        unsigned v = (unsigned)data[i] << 16 | (unsigned)data[i + 1] << 8;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string live_h264_fmtp_line(unsigned payloadType, u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps,
                                unsigned ppsSize)
{
    // profile_idc, constraint flags and level_idc follow the NAL header.
    if (sps == NULL || pps == NULL || spsSize < 4 || ppsSize < 1)
        return "";
    char buf[128];
    unsigned profileLevelId = bytes_rb24(sps + 1);
    snprintf(buf, sizeof buf, "a=fmtp:%u packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=",
             payloadType, profileLevelId);
    return std::string(buf) + live_base64_encode(sps, spsSize) + "," + live_base64_encode(pps, ppsSize) + "\r\n";
}

class H264FUAFragmenter : public FramedFilter {
public:
    H264FUAFragmenter(UsageEnvironment &env, FramedSource *inputSource, unsigned inputBufferMax,
                      unsigned maxOutputPacketSize)
        : FramedFilter(env, inputSource), fInputBufferSize(inputBufferMax + 1),
          fMaxOutputPacketSize(maxOutputPacketSize)
    {
        fInputBuffer = new unsigned char[fInputBufferSize];
    }
    ~H264FUAFragmenter() override
    {
        delete[] fInputBuffer;
        detachInputSource();  // the sink's caller owns the framer
    }
    Boolean lastFragmentCompletedNALUnit() const { return fLastFragmentCompletedNALUnit; }
    void reset(unsigned maxOutputPacketSize)
    {
        fNumValidDataBytes = fCurDataOffset = 1;
        fMaxOutputPacketSize = maxOutputPacketSize;
    }

    void doGetNextFrame() override
    {
        if (fNumValidDataBytes == 1) {
            // Byte 0 is kept free for the FU indicator of a first fragment.
            fInputSource->getNextFrame(&fInputBuffer[1], fInputBufferSize - 1, afterGettingFrame, this,
                                       FramedSource::handleClosure, this);
            return;
        }
        unsigned limit = fMaxSize < fMaxOutputPacketSize ? fMaxSize : fMaxOutputPacketSize;
        if (limit < 3) {
            // No room for even a fragment header: drop this NAL unit.
            fFrameSize = 0;
            fNumValidDataBytes = fCurDataOffset = 1;
            fLastFragmentCompletedNALUnit = True;
            afterGetting(this);
            return;
        }
        if (fCurDataOffset == 1) {
            if (fNumValidDataBytes - 1 <= limit) {
                memmove(fTo, &fInputBuffer[1], fNumValidDataBytes - 1);
                fFrameSize = fNumValidDataBytes - 1;
                fCurDataOffset = fNumValidDataBytes;
                fLastFragmentCompletedNALUnit = True;
            } else {
                // First FU-A: indicator keeps F and NRI, type 28; header has
                // S set and the NAL type.  The NAL header byte is not sent.
                fInputBuffer[0] = (fInputBuffer[1] & 0xE0) | 28;
                fInputBuffer[1] = 0x80 | (fInputBuffer[1] & 0x1F);
                memmove(fTo, fInputBuffer, limit);
                fFrameSize = limit;
                fCurDataOffset += limit - 1;
                fLastFragmentCompletedNALUnit = False;
            }
        } else {
            // Later fragments reuse the two bytes before the unsent data,
            // which have already gone out, for their FU indicator and header.
            fInputBuffer[fCurDataOffset - 2] = fInputBuffer[0];
            fInputBuffer[fCurDataOffset - 1] = fInputBuffer[1] & ~0x80;
            unsigned numBytesToSend = 2 + fNumValidDataBytes - fCurDataOffset;
            if (numBytesToSend > limit) {
                numBytesToSend = limit;
                fLastFragmentCompletedNALUnit = False;
            } else {
                fInputBuffer[fCurDataOffset - 1] |= 0x40;  // E
                fLastFragmentCompletedNALUnit = True;
            }
            memmove(fTo, &fInputBuffer[fCurDataOffset - 2], numBytesToSend);
            fFrameSize = numBytesToSend;
            fCurDataOffset += numBytesToSend - 2;
        }
        if (fCurDataOffset >= fNumValidDataBytes)
            fNumValidDataBytes = fCurDataOffset = 1;
        afterGetting(this);
    }

private:
    static void afterGettingFrame(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  struct timeval presentationTime, unsigned durationInMicroseconds)
    {
        H264FUAFragmenter *f = (H264FUAFragmenter *)clientData;
        if (frameSize > f->fInputBufferSize - 1)
            frameSize = f->fInputBufferSize - 1;
        f->fNumValidDataBytes += frameSize;
        f->fPresentationTime = presentationTime;
        f->fDurationInMicroseconds = durationInMicroseconds;
        f->fNumTruncatedBytes = numTruncatedBytes;
        if (frameSize == 0) {
            // An empty NAL unit carries nothing; ask for the next one.
            f->fNumValidDataBytes = f->fCurDataOffset = 1;
            f->fFrameSize = 0;
            f->fLastFragmentCompletedNALUnit = True;
            afterGetting(f);
            return;
        }
        f->doGetNextFrame();
    }

    unsigned char *fInputBuffer;
    unsigned fInputBufferSize;
    unsigned fMaxOutputPacketSize;
    unsigned fNumValidDataBytes = 1;
    unsigned fCurDataOffset = 1;
    Boolean fLastFragmentCompletedNALUnit = True;
};

H264VideoRTPSink *H264VideoRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat)
{
    return new H264VideoRTPSink(env, RTPgs, rtpPayloadFormat);
}

H264VideoRTPSink *H264VideoRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                              u_int8_t const *sps, unsigned spsSize, u_int8_t const *pps,
                                              unsigned ppsSize)
{
    H264VideoRTPSink *s = new H264VideoRTPSink(env, RTPgs, rtpPayloadFormat);
    if (sps && spsSize)
        s->fSPS.assign(sps, sps + spsSize);
    if (pps && ppsSize)
        s->fPPS.assign(pps, pps + ppsSize);
    return s;
}

H264VideoRTPSink::H264VideoRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat)
    : MultiFramedRTPSink(env, RTPgs, rtpPayloadFormat, 90000, "H264")
{
}

H264VideoRTPSink::~H264VideoRTPSink()
{
    stopPlaying();
    Medium::close(fOurFragmenter);
}

char const *H264VideoRTPSink::sdpMediaType() const { return "video"; }

Boolean H264VideoRTPSink::sourceIsCompatibleWithUs(MediaSource &source)
{
    return dynamic_cast<H264VideoStreamFramer *>(&source) != NULL;
}

Boolean H264VideoRTPSink::continuePlaying()
{
    // The fragmenter is made now, when the packet size is final.
    if (fOurFragmenter == NULL) {
        fOurFragmenter = new H264FUAFragmenter(envir(), fSource, OutPacketBuffer::maxSize, ourMaxPacketSize() - 12);
    } else {
        fOurFragmenter->reassignInputSource(fSource);
        fOurFragmenter->reset(ourMaxPacketSize() - 12);
    }
    fSource = fOurFragmenter;
    return MultiFramedRTPSink::continuePlaying();
}

void H264VideoRTPSink::stopPlaying()
{
    // fSource is our fragmenter: stop it and the framer behind it, and hand
    // the framer back to its owner.
    MultiFramedRTPSink::stopPlaying();
    if (fOurFragmenter != NULL)
        fOurFragmenter->detachInputSource();
}

void H264VideoRTPSink::doSpecialFrameHandling(unsigned, unsigned char *, unsigned,
                                              struct timeval framePresentationTime, unsigned)
{
    if (fOurFragmenter != NULL) {
        H264VideoStreamFramer *framer = dynamic_cast<H264VideoStreamFramer *>(fOurFragmenter->inputSource());
        if (framer != NULL && framer->pictureEndMarker() && fOurFragmenter->lastFragmentCompletedNALUnit())
            setMarkerBit();
    }
    setTimestamp(framePresentationTime);
}

Boolean H264VideoRTPSink::frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const
{
    return False;
}

Boolean H264VideoRTPSink::pictureContinues(Boolean sentMarker) const
{
    return !sentMarker || MultiFramedRTPSink::pictureContinues(sentMarker);
}

Boolean H264VideoRTPSink::frameIsSyncPoint(unsigned char const *frameStart, unsigned numBytesInFrame) const
{
    // The frames come from our fragmenter: a whole NAL unit, or an FU-A
    // fragment (RFC 6184 section 5.8) whose FU header names the unit's type
    // and, with S set, begins it.
    if (numBytesInFrame < 2)
        return False;
    unsigned type = frameStart[0] & 0x1F;
    unsigned char const *slice = frameStart + 1;
    unsigned left = numBytesInFrame - 1;
    if (type == 28) {
        if (!(frameStart[1] & 0x80))
            return False;
        type = frameStart[1] & 0x1F;
        slice = frameStart + 2;
        left = numBytesInFrame - 2;
    }
    if (type == 7)
        return True;
    // first_mb_in_slice is ue(v): the value 0 is the single bit 1.
    return type == 5 && left > 0 && (slice[0] & 0x80) != 0;
}

char const *H264VideoRTPSink::auxSDPLine()
{
    u_int8_t *sps = fSPS.empty() ? NULL : fSPS.data();
    u_int8_t *pps = fPPS.empty() ? NULL : fPPS.data();
    unsigned spsSize = (unsigned)fSPS.size(), ppsSize = (unsigned)fPPS.size();
    if (sps == NULL || pps == NULL) {
        H264VideoStreamFramer *framer = NULL;
        if (fOurFragmenter != NULL)
            framer = dynamic_cast<H264VideoStreamFramer *>(fOurFragmenter->inputSource());
        if (framer == NULL)
            return NULL;
        framer->getSPSandPPS(sps, spsSize, pps, ppsSize);
    }
    std::string line = live_h264_fmtp_line(rtpPayloadType(), sps, spsSize, pps, ppsSize);
    if (line.empty())
        return NULL;
    fFmtpSDPLine = line;
    return fFmtpSDPLine.c_str();
}
