// The packing loop of MultiFramedRTPSink.  One packet at a time: write the
// 12-byte RTP header (RFC 3550 section 5.1) with a hole for the timestamp,
// leave room for the format's special header, then pull frames until the
// packet is full, the format forbids more, or a fragment was placed; send;
// start the next packet after the frames' duration (or the subclass's own
// delay).
#include "live/MultiFramedRTPSink.hh"

#include <cstring>
#include <ctime>

#include "platform/bytes.h"

static const unsigned kRtpHeaderSize = 12;
// The most packets sent back to back before the event loop runs again: a
// key frame of the largest size the buffers allow, in small packets.
static const unsigned kMaxBurstPackets = 1024;

// Pacing runs on the monotonic clock: a change of the wall clock must not
// stall or rush the stream.
static void mono_now(struct timeval *tv)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

MultiFramedRTPSink::MultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                                       unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName,
                                       unsigned numChannels)
    : RTPSink(env, rtpgs, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels)
{
    // 1000 and 1448 keep a packet inside one Ethernet frame with room for
    // tunnelling headers.
    setPacketSizes(1000, 1448);
}

MultiFramedRTPSink::~MultiFramedRTPSink()
{
    if (fGoneFlag != nullptr)
        *fGoneFlag = true;
    delete fOutBuf;
}

void MultiFramedRTPSink::setPacketSizes(unsigned preferredPacketSize, unsigned maxPacketSize)
{
    // A packet smaller than the RTP header plus one byte cannot carry media.
    if (preferredPacketSize > maxPacketSize || maxPacketSize <= kRtpHeaderSize + 4 || preferredPacketSize == 0)
        return;
    delete fOutBuf;
    fOutBuf = new OutPacketBuffer(preferredPacketSize, maxPacketSize);
    fOurMaxPacketSize = maxPacketSize;
}

void MultiFramedRTPSink::stopPlaying()
{
    fHistory.clear();
    fHistoryBytes = 0;
    fOutBuf->resetPacketStart();
    fOutBuf->resetOffset();
    fOutBuf->resetOverflowData();
    // A stop in the middle of a fragmented frame must not leave the next
    // start believing it continues that frame.
    fNumFramesUsedSoFar = 0;
    fCurFragmentationOffset = 0;
    fPreviousFrameEndedFragmentation = False;
    fCountingSamples = False;
    MediaSink::stopPlaying();
}

void MultiFramedRTPSink::doSpecialFrameHandling(unsigned, unsigned char *, unsigned,
                                                struct timeval framePresentationTime, unsigned)
{
    if (isFirstFrameInPacket())
        setTimestamp(framePresentationTime);
}

Boolean MultiFramedRTPSink::allowFragmentationAfterStart() const { return False; }
Boolean MultiFramedRTPSink::allowOtherFramesAfterLastFragment() const { return False; }
Boolean MultiFramedRTPSink::frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const { return True; }
Boolean MultiFramedRTPSink::frameIsSyncPoint(unsigned char const *, unsigned) const { return True; }
unsigned MultiFramedRTPSink::specialHeaderSize() const { return 0; }
unsigned MultiFramedRTPSink::frameSpecificHeaderSize() const { return 0; }

unsigned MultiFramedRTPSink::computeOverflowForNewFrame(unsigned newFrameSize) const
{
    return fOutBuf->numOverflowBytes(newFrameSize);
}

int64_t MultiFramedRTPSink::nextPacketDelay(int64_t pacedDelayUs) const
{
    return pacedDelayUs;
}

void MultiFramedRTPSink::setMarkerBit()
{
    unsigned rtpHdr = fOutBuf->extractWord(0);
    rtpHdr |= 0x00800000;
    fOutBuf->insertWord(rtpHdr, 0);
}

void MultiFramedRTPSink::setTimestamp(struct timeval framePresentationTime)
{
    fCurrentTimestamp = convertToRTPTimestamp(framePresentationTime);
    fOutBuf->insertWord(fCurrentTimestamp, fTimestampPosition);
}

void MultiFramedRTPSink::setTimestampCountingSamples(struct timeval framePresentationTime,
                                                     unsigned toleranceSamples)
{
    // Converted in any case: a preset timestamp (the one RTP-Info announced)
    // takes effect here, and then wins over the count.
    Boolean preset = nextTimestampHasBeenPreset();
    u_int32_t fromClock = convertToRTPTimestamp(framePresentationTime);
    int32_t drift = (int32_t)(fromClock - fNextSampleTimestamp);
    if (!fCountingSamples || preset || drift > (int32_t)toleranceSamples || drift < -(int32_t)toleranceSamples)
        fNextSampleTimestamp = fromClock;
    fCountingSamples = True;
    fCurrentTimestamp = fNextSampleTimestamp;
    fOutBuf->insertWord(fCurrentTimestamp, fTimestampPosition);
}

void MultiFramedRTPSink::setSpecialHeaderWord(unsigned word, unsigned wordPosition)
{
    if (4 * (wordPosition + 1) > fSpecialHeaderSize)
        return;
    fOutBuf->insertWord(word, fSpecialHeaderPosition + 4 * wordPosition);
}

void MultiFramedRTPSink::setSpecialHeaderBytes(unsigned char const *bytes, unsigned numBytes, unsigned bytePosition)
{
    if (bytePosition + numBytes > fSpecialHeaderSize)
        return;
    fOutBuf->insert(bytes, numBytes, fSpecialHeaderPosition + bytePosition);
}

void MultiFramedRTPSink::setFrameSpecificHeaderWord(unsigned word, unsigned wordPosition)
{
    if (4 * (wordPosition + 1) > fCurFrameSpecificHeaderSize)
        return;
    fOutBuf->insertWord(word, fCurFrameSpecificHeaderPosition + 4 * wordPosition);
}

void MultiFramedRTPSink::setFrameSpecificHeaderBytes(unsigned char const *bytes, unsigned numBytes,
                                                     unsigned bytePosition)
{
    if (bytePosition + numBytes > fCurFrameSpecificHeaderSize)
        return;
    fOutBuf->insert(bytes, numBytes, fCurFrameSpecificHeaderPosition + bytePosition);
}

void MultiFramedRTPSink::setFramePadding(unsigned numPaddingBytes)
{
    if (numPaddingBytes == 0 || numPaddingBytes > 255)
        return;
    unsigned char pad[255];
    memset(pad, 0, numPaddingBytes);
    pad[numPaddingBytes - 1] = (unsigned char)numPaddingBytes;
    fOutBuf->enqueue(pad, numPaddingBytes);
    unsigned rtpHdr = fOutBuf->extractWord(0);
    rtpHdr |= 0x20000000;
    fOutBuf->insertWord(rtpHdr, 0);
}

void MultiFramedRTPSink::keepHistory(int64_t us, size_t maxBytes)
{
    fHistoryUs = us;
    fHistoryMaxBytes = maxBytes;
}

void MultiFramedRTPSink::remember(unsigned char const *packet, unsigned size)
{
    if (size < kRtpHeaderSize)
        return;
    int64_t now = live_monotonic_us();
    u_int32_t ts = bytes_rb32(packet + 4);
    fHistory.push_back(SentPacket{fSeqNo, ts, now, std::vector<unsigned char>(packet, packet + size)});
    fHistoryBytes += size;
    while (!fHistory.empty() &&
           (now - fHistory.front().sentUs > fHistoryUs || fHistoryBytes > fHistoryMaxBytes)) {
        fHistoryBytes -= fHistory.front().bytes.size();
        fHistory.pop_front();
    }
}

Boolean MultiFramedRTPSink::nextPacketStart(unsigned short &seq, u_int32_t &ts) const
{
    seq = fSeqNo;
    if (fNumFramesUsedSoFar > 0) {
        ts = fCurrentTimestamp;
        return True;
    }
    if (fOutBuf != NULL && fOutBuf->haveOverflowData()) {
        // The rest of a fragmented frame keeps the frame's timestamp (or,
        // for counted audio, the count); a whole frame left over has its own.
        if (fCountingSamples)
            ts = fNextSampleTimestamp;
        else if (fCurFragmentationOffset > 0)
            ts = fCurrentTimestamp;
        else
            ts = timestampForPresentationTime(fOutBuf->overflowPresentationTime());
        return True;
    }
    if (nextTimestampHasBeenPreset()) {
        ts = timestampForPresentationTime(timeval{0, 0});
        return True;
    }
    if (fCountingSamples) {
        ts = fNextSampleTimestamp;
        return True;
    }
    struct timeval now;
    live_gettimeofday(&now);
    ts = rtpTimestampAt(now);
    return False;
}

Boolean MultiFramedRTPSink::continuePlaying()
{
    buildAndSendPacket(True);
    return True;
}

void MultiFramedRTPSink::buildAndSendPacket(Boolean isFirstPacket)
{
    nextTask() = NULL;
    fIsFirstPacket = isFirstPacket;
    // V=2, no padding, no extension, no CSRCs, marker clear.
    unsigned rtpHdr = 0x80000000;
    rtpHdr |= (unsigned)fRTPPayloadType << 16;
    rtpHdr |= fSeqNo;
    fOutBuf->enqueueWord(rtpHdr);
    fTimestampPosition = fOutBuf->curPacketSize();
    fOutBuf->skipBytes(4);
    fOutBuf->enqueueWord(SSRC());
    fSpecialHeaderPosition = fOutBuf->curPacketSize();
    fSpecialHeaderSize = specialHeaderSize();
    fOutBuf->skipBytes(fSpecialHeaderSize);
    fTotalFrameSpecificHeaderSizes = 0;
    fNoFramesLeft = False;
    fNumFramesUsedSoFar = 0;
    packFrame();
}

void MultiFramedRTPSink::packFrame()
{
    if (fOutBuf->haveOverflowData()) {
        unsigned frameSize = fOutBuf->overflowDataSize();
        struct timeval pt = fOutBuf->overflowPresentationTime();
        unsigned dur = fOutBuf->overflowDurationInMicroseconds();
        fOutBuf->useOverflowData();
        afterGettingFrame1(frameSize, 0, pt, dur);
        return;
    }
    if (fSource == NULL)
        return;
    fCurFrameSpecificHeaderPosition = fOutBuf->curPacketSize();
    fCurFrameSpecificHeaderSize = frameSpecificHeaderSize();
    fOutBuf->skipBytes(fCurFrameSpecificHeaderSize);
    fTotalFrameSpecificHeaderSizes += fCurFrameSpecificHeaderSize;
    fSource->getNextFrame(fOutBuf->curPtr(), fOutBuf->totalBytesAvailable(), afterGettingFrame, this,
                          ourHandleClosure, this);
}

void MultiFramedRTPSink::afterGettingFrame(void *clientData, unsigned numBytesRead, unsigned numTruncatedBytes,
                                           struct timeval presentationTime, unsigned durationInMicroseconds)
{
    ((MultiFramedRTPSink *)clientData)
        ->afterGettingFrame1(numBytesRead, numTruncatedBytes, presentationTime, durationInMicroseconds);
}

void MultiFramedRTPSink::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                            struct timeval presentationTime, unsigned durationInMicroseconds)
{
    if (fIsFirstPacket)
        mono_now(&fNextSendTime);
    fMostRecentPresentationTime = presentationTime;
    if (fInitialPresentationTime.tv_sec == 0 && fInitialPresentationTime.tv_usec == 0)
        fInitialPresentationTime = presentationTime;
    if (numTruncatedBytes > 0)
        envir() << "MultiFramedRTPSink: frame truncated by " << numTruncatedBytes
                << " bytes; raise OutPacketBuffer::maxSize\n";
    // A source may never claim more bytes than it was allowed to write.
    if (frameSize > fOutBuf->totalBytesAvailable())
        frameSize = fOutBuf->totalBytesAvailable();

    if (fSyncPointFunc != NULL && fCurFragmentationOffset == 0 && frameSize > 0 &&
        frameIsSyncPoint(fOutBuf->curPtr(), frameSize)) {
        if (fNumFramesUsedSoFar > 0) {
            // Receivers wait for this frame: it starts the next packet.
            fOutBuf->setOverflowData(fOutBuf->curPacketSize(), frameSize, presentationTime, durationInMicroseconds);
            sendPacketIfNecessary();
            return;
        }
        fSyncPointFunc(fSyncPointData, presentationTime);
    }

    unsigned curFragmentationOffset = fCurFragmentationOffset;
    unsigned numFrameBytesToUse = frameSize;
    unsigned overflowBytes = 0;

    if (fNumFramesUsedSoFar > 0) {
        if ((fPreviousFrameEndedFragmentation && !allowOtherFramesAfterLastFragment()) ||
            !frameCanAppearAfterPacketStart(fOutBuf->curPtr(), frameSize)) {
            // This frame starts the next packet.
            numFrameBytesToUse = 0;
            fOutBuf->setOverflowData(fOutBuf->curPacketSize(), frameSize, presentationTime, durationInMicroseconds);
        }
    }
    fPreviousFrameEndedFragmentation = False;

    if (numFrameBytesToUse > 0) {
        if (fOutBuf->wouldOverflow(frameSize)) {
            if (fNumFramesUsedSoFar == 0 || allowFragmentationAfterStart()) {
                overflowBytes = computeOverflowForNewFrame(frameSize);
                if (overflowBytes > frameSize)
                    overflowBytes = frameSize;
                numFrameBytesToUse -= overflowBytes;
                fCurFragmentationOffset += numFrameBytesToUse;
            } else {
                overflowBytes = frameSize;
                numFrameBytesToUse = 0;
            }
            fOutBuf->setOverflowData(fOutBuf->curPacketSize() + numFrameBytesToUse, overflowBytes, presentationTime,
                                     durationInMicroseconds);
        } else if (fCurFragmentationOffset > 0) {
            // The last fragment of a fragmented frame.
            fCurFragmentationOffset = 0;
            fPreviousFrameEndedFragmentation = True;
        }
    }

    if (numFrameBytesToUse == 0 && frameSize > 0) {
        sendPacketIfNecessary();
        return;
    }

    unsigned char *frameStart = fOutBuf->curPtr();
    fOutBuf->increment(numFrameBytesToUse);
    doSpecialFrameHandling(curFragmentationOffset, frameStart, numFrameBytesToUse, presentationTime,
                           overflowBytes);
    ++fNumFramesUsedSoFar;

    if (overflowBytes == 0) {
        fNextSendTime.tv_usec += durationInMicroseconds;
        fNextSendTime.tv_sec += fNextSendTime.tv_usec / 1000000;
        fNextSendTime.tv_usec %= 1000000;
    }

    if (fOutBuf->isPreferredSize() || fOutBuf->wouldOverflow(numFrameBytesToUse) ||
        (fPreviousFrameEndedFragmentation && !allowOtherFramesAfterLastFragment()) ||
        !frameCanAppearAfterPacketStart(frameStart, frameSize) || overflowBytes > 0) {
        sendPacketIfNecessary();
    } else {
        packFrame();
    }
}

Boolean MultiFramedRTPSink::pictureContinues(Boolean) const
{
    return fOutBuf->haveOverflowData();
}

void MultiFramedRTPSink::sendPacketIfNecessary()
{
    Boolean sentMarker = False;
    if (fNumFramesUsedSoFar > 0) {
        sentMarker = (fOutBuf->packet()[1] & 0x80) != 0;
        beforeSendingPacket();
        int64_t handedOver = fAfterSendingFunc ? live_monotonic_us() : 0;
        if (!fRTPInterface.sendPacket(fOutBuf->packet(), fOutBuf->curPacketSize())) {
            if (fOnSendErrorFunc != NULL)
                fOnSendErrorFunc(fOnSendErrorData);
        }
        if (fAfterSendingFunc)
            fAfterSendingFunc(fAfterSendingData, fOutBuf->packet(), fOutBuf->curPacketSize(), handedOver);
        if (fHistoryUs > 0)
            remember(fOutBuf->packet(), fOutBuf->curPacketSize());
        ++fPacketCount;
        fTotalOctetCount += fOutBuf->curPacketSize();
        fOctetCount += fOutBuf->curPacketSize() - kRtpHeaderSize - fSpecialHeaderSize - fTotalFrameSpecificHeaderSizes;
        ++fSeqNo;
    }
    fOutBuf->resetPacketStart();
    fOutBuf->resetOffset();
    fNumFramesUsedSoFar = 0;

    if (fNoFramesLeft) {
        onSourceClosure();
        return;
    }
    struct timeval now;
    mono_now(&now);
    int64_t usToGo = ((int64_t)fNextSendTime.tv_sec - now.tv_sec) * 1000000 + (fNextSendTime.tv_usec - now.tv_usec);
    if (usToGo < 0)
        usToGo = 0;
    // A source whose durations run far ahead of the clock must not stall the
    // stream for long; one second is the most a sink will wait.
    if (usToGo > 1000000) {
        usToGo = 1000000;
        fNextSendTime = now;
        fNextSendTime.tv_sec += 1;
    }
    int64_t delay = nextPacketDelay(usToGo);
    if (delay < 0)
        delay = 0;
    if (delay == 0 && pictureContinues(sentMarker)) {
        // The rest of a picture is due now: its packets go out here, one
        // after another, rather than one per pass of the event loop.  On a
        // loop kept busy by other clients a picture would otherwise take as
        // many passes as it has packets.
        if (fSendingBurst) {
            fBurstPending = True;
            return;
        }
        bool gone = false;
        fSendingBurst = True;
        fGoneFlag = &gone;
        unsigned sent = 0;
        do {
            fBurstPending = False;
            buildAndSendPacket(False);
        } while (!gone && fBurstPending && ++sent < kMaxBurstPackets);
        if (gone)
            return;  // closed by a handler the sending called
        fGoneFlag = nullptr;
        fSendingBurst = False;
        if (!fBurstPending)
            return;
        // A burst this long yields to the loop before it goes on.
        fBurstPending = False;
    }
    nextTask() = envir().taskScheduler().scheduleDelayedTask(delay, sendNext, this);
}

void MultiFramedRTPSink::sendNext(void *firstArg)
{
    ((MultiFramedRTPSink *)firstArg)->buildAndSendPacket(False);
}

void MultiFramedRTPSink::ourHandleClosure(void *clientData)
{
    MultiFramedRTPSink *sink = (MultiFramedRTPSink *)clientData;
    sink->fNoFramesLeft = True;
    sink->sendPacketIfNecessary();
}
