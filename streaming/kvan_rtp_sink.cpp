// KvanMultiFramedRTPSink and KvanSimpleRTPSink; see kvan_rtp_sink.h.
#include "streaming/kvan_rtp_sink.h"

#include <cstring>
#include <strings.h>

#include "live/MediaSink.hh"

static const unsigned kRtpHeaderSize = 12;

KvanMultiFramedRTPSink::KvanMultiFramedRTPSink(UsageEnvironment &env, Groupsock *rtpgs, unsigned char rtpPayloadType,
                                               unsigned rtpTimestampFrequency, char const *rtpPayloadFormatName,
                                               unsigned numChannels)
    : RTPSink(env, rtpgs, rtpPayloadType, rtpTimestampFrequency, rtpPayloadFormatName, numChannels)
{
    // The library's defaults, kept when the packet-size rule gives none.
    setPacketSizes(1000, 1448);
}

KvanMultiFramedRTPSink::~KvanMultiFramedRTPSink()
{
    delete fOutBuf;
}

void KvanMultiFramedRTPSink::setPacketSizes(unsigned preferredPacketSize, unsigned maxPacketSize)
{
    if (preferredPacketSize > maxPacketSize || maxPacketSize <= kRtpHeaderSize || preferredPacketSize == 0)
        return;
    delete fOutBuf;
    fOutBuf = new OutPacketBuffer(preferredPacketSize, maxPacketSize);
    fOurMaxPacketSize = maxPacketSize;
}

void KvanMultiFramedRTPSink::stopPlaying()
{
    fOutBuf->resetPacketStart();
    fOutBuf->resetOffset();
    fOutBuf->resetOverflowData();
    fNumFramesUsedSoFar = 0;
    fCurFragmentationOffset = 0;
    fPreviousFrameEndedFragmentation = False;
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    MediaSink::stopPlaying();
}

void KvanMultiFramedRTPSink::doSpecialFrameHandling(unsigned, unsigned char *, unsigned,
                                                    struct timeval framePresentationTime, unsigned)
{
    if (isFirstFrameInPacket())
        setTimestamp(framePresentationTime);
}

unsigned KvanMultiFramedRTPSink::computeOverflowForNewFrame(unsigned newFrameSize) const
{
    return fOutBuf->numOverflowBytes(newFrameSize);
}

void KvanMultiFramedRTPSink::setMarkerBit()
{
    unsigned rtpHdr = fOutBuf->extractWord(0);
    rtpHdr |= 0x00800000;
    fOutBuf->insertWord(rtpHdr, 0);
}

void KvanMultiFramedRTPSink::setTimestamp(struct timeval framePresentationTime)
{
    fCurrentTimestamp = convertToRTPTimestamp(framePresentationTime);
    fOutBuf->insertWord(fCurrentTimestamp, fTimestampPosition);
}

Boolean KvanMultiFramedRTPSink::continuePlaying()
{
    buildAndSendPacket(True);
    return True;
}

void KvanMultiFramedRTPSink::buildAndSendPacket(Boolean isFirstPacket)
{
    nextTask() = NULL;
    fIsFirstPacket = isFirstPacket;
    unsigned rtpHdr = 0x80000000; // version 2, marker clear
    rtpHdr |= (unsigned)fRTPPayloadType << 16;
    rtpHdr |= fSeqNo;
    fOutBuf->enqueueWord(rtpHdr);
    fTimestampPosition = fOutBuf->curPacketSize();
    fOutBuf->skipBytes(4); // the timestamp, set by the first frame
    fOutBuf->enqueueWord(SSRC());
    fSpecialHeaderSize = specialHeaderSize();
    fOutBuf->skipBytes(fSpecialHeaderSize);
    fTotalFrameSpecificHeaderSizes = 0;
    fNoFramesLeft = False;
    fNumFramesUsedSoFar = 0;
    packFrame();
}

void KvanMultiFramedRTPSink::packFrame()
{
    if (fOutBuf->haveOverflowData()) {
        unsigned frameSize = fOutBuf->overflowDataSize();
        struct timeval pt = fOutBuf->overflowPresentationTime();
        fOutBuf->useOverflowData();
        afterGettingFrame1(frameSize, 0, pt);
        return;
    }
    if (fSource == NULL)
        return;
    unsigned fsh = frameSpecificHeaderSize();
    fOutBuf->skipBytes(fsh);
    fTotalFrameSpecificHeaderSizes += fsh;
    fSource->getNextFrame(fOutBuf->curPtr(), fOutBuf->totalBytesAvailable(), afterGettingFrame, this,
                          ourHandleClosure, this);
}

void KvanMultiFramedRTPSink::afterGettingFrame(void *clientData, unsigned numBytesRead, unsigned numTruncatedBytes,
                                               struct timeval presentationTime, unsigned)
{
    // The duration is not used: packets leave as soon as they are built.
    static_cast<KvanMultiFramedRTPSink *>(clientData)->afterGettingFrame1(numBytesRead, numTruncatedBytes,
                                                                          presentationTime);
}

void KvanMultiFramedRTPSink::afterGettingFrame1(unsigned frameSize, unsigned numTruncatedBytes,
                                                struct timeval presentationTime)
{
    fMostRecentPresentationTime = presentationTime;
    if (fInitialPresentationTime.tv_sec == 0 && fInitialPresentationTime.tv_usec == 0)
        fInitialPresentationTime = presentationTime;
    if (numTruncatedBytes > 0)
        envir() << "KvanMultiFramedRTPSink: frame truncated by " << numTruncatedBytes << " bytes\n";
    if (frameSize > fOutBuf->totalBytesAvailable())
        frameSize = fOutBuf->totalBytesAvailable();

    unsigned curFragmentationOffset = fCurFragmentationOffset;
    unsigned numFrameBytesToUse = frameSize;
    unsigned overflowBytes = 0;

    if (fNumFramesUsedSoFar > 0) {
        if ((fPreviousFrameEndedFragmentation && !allowOtherFramesAfterLastFragment()) ||
            !frameCanAppearAfterPacketStart(fOutBuf->curPtr(), frameSize)) {
            numFrameBytesToUse = 0; // this frame starts the next packet
            fOutBuf->setOverflowData(fOutBuf->curPacketSize(), frameSize, presentationTime, 0);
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
                                     0);
        } else if (fCurFragmentationOffset > 0) {
            fCurFragmentationOffset = 0; // the last fragment
            fPreviousFrameEndedFragmentation = True;
        }
    }

    if (numFrameBytesToUse == 0 && frameSize > 0) {
        sendPacketIfNecessary();
        return;
    }

    unsigned char *frameStart = fOutBuf->curPtr();
    fOutBuf->increment(numFrameBytesToUse);
    doSpecialFrameHandling(curFragmentationOffset, frameStart, numFrameBytesToUse, presentationTime, overflowBytes);
    ++fNumFramesUsedSoFar;

    if (fOutBuf->isPreferredSize() || fOutBuf->wouldOverflow(numFrameBytesToUse) ||
        (fPreviousFrameEndedFragmentation && !allowOtherFramesAfterLastFragment()) ||
        !frameCanAppearAfterPacketStart(frameStart, frameSize) || overflowBytes > 0) {
        sendPacketIfNecessary();
    } else {
        packFrame();
    }
}

void KvanMultiFramedRTPSink::sendPacketIfNecessary()
{
    if (fNumFramesUsedSoFar > 0) {
        if (!fRTPInterface.sendPacket(fOutBuf->packet(), fOutBuf->curPacketSize())) {
            if (fOnSendErrorFunc != NULL)
                fOnSendErrorFunc(fOnSendErrorData);
        }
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
    // No pacing: the next packet is built at the scheduler's next pass.
    nextTask() = envir().taskScheduler().scheduleDelayedTask(0, sendNext, this);
}

void KvanMultiFramedRTPSink::sendNext(void *firstArg)
{
    static_cast<KvanMultiFramedRTPSink *>(firstArg)->buildAndSendPacket(False);
}

void KvanMultiFramedRTPSink::ourHandleClosure(void *clientData)
{
    KvanMultiFramedRTPSink *sink = static_cast<KvanMultiFramedRTPSink *>(clientData);
    sink->fNoFramesLeft = True;
    sink->sendPacketIfNecessary();
}

// ---- KvanSimpleRTPSink ------------------------------------------------------

KvanSimpleRTPSink *KvanSimpleRTPSink::createNew(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                                unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                                char const *rtpPayloadFormatName, unsigned numChannels,
                                                Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
{
    return new KvanSimpleRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                                 rtpPayloadFormatName, numChannels, allowMultipleFramesPerPacket, doNormalMBitRule);
}

KvanSimpleRTPSink::KvanSimpleRTPSink(UsageEnvironment &env, Groupsock *RTPgs, unsigned char rtpPayloadFormat,
                                     unsigned rtpTimestampFrequency, char const *sdpMediaTypeString,
                                     char const *rtpPayloadFormatName, unsigned numChannels,
                                     Boolean allowMultipleFramesPerPacket, Boolean doNormalMBitRule)
    : KvanMultiFramedRTPSink(env, RTPgs, rtpPayloadFormat, rtpTimestampFrequency, rtpPayloadFormatName, numChannels),
      fSDPMediaTypeString(sdpMediaTypeString ? sdpMediaTypeString : "unknown"),
      fAllowMultipleFramesPerPacket(allowMultipleFramesPerPacket)
{
    fSetMBitOnLastFrames = doNormalMBitRule && fSDPMediaTypeString == "video";
    char const *fmt = rtpPayloadFormatName ? rtpPayloadFormatName : "";
    if (strcasecmp(fmt, "MP2T") == 0)
        fUnitSize = 188;
    else if (strcasecmp(fmt, "L16") == 0)
        fUnitSize = 2 * (numChannels ? numChannels : 1);
    else
        fUnitSize = 1;
}

void KvanSimpleRTPSink::doSpecialFrameHandling(unsigned fragmentationOffset, unsigned char *frameStart,
                                               unsigned numBytesInFrame, struct timeval framePresentationTime,
                                               unsigned numRemainingBytes)
{
    if (numRemainingBytes == 0 && fSetMBitOnLastFrames)
        setMarkerBit();
    KvanMultiFramedRTPSink::doSpecialFrameHandling(fragmentationOffset, frameStart, numBytesInFrame,
                                                   framePresentationTime, numRemainingBytes);
}

Boolean KvanSimpleRTPSink::frameCanAppearAfterPacketStart(unsigned char const *, unsigned) const
{
    return fAllowMultipleFramesPerPacket;
}

unsigned KvanSimpleRTPSink::computeOverflowForNewFrame(unsigned newFrameSize) const
{
    unsigned overflow = KvanMultiFramedRTPSink::computeOverflowForNewFrame(newFrameSize);
    if (overflow >= newFrameSize || fUnitSize <= 1)
        return overflow;
    unsigned use = newFrameSize - overflow;
    use -= use % fUnitSize; // whole units only
    if (use == 0)
        return overflow;
    return newFrameSize - use;
}
