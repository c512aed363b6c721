// MediaSink's start/stop protocol and OutPacketBuffer.  Every position the
// buffer is given is checked against its size: a sink's arithmetic fault must
// cost a packet, never memory.
#include "live/MediaSink.hh"
#include "platform/zeroed.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

MediaSink::MediaSink(UsageEnvironment &env) : Medium(env) {}

// During destruction the virtual call binds to MediaSink's own stopPlaying, so a subclass's
// override does not run from here.
MediaSink::~MediaSink()
{
    stopPlaying();
}

Boolean MediaSink::isSink() const { return True; }
Boolean MediaSink::isRTPSink() const { return False; }

Boolean MediaSink::sourceIsCompatibleWithUs(MediaSource &source)
{
    return source.isFramedSource();
}

Boolean MediaSink::startPlaying(MediaSource &source, afterPlayingFunc *afterFunc, void *afterClientData)
{
    // One source at a time: a second startPlaying fails with a result message until stopPlaying or
    // source closure clears fSource.
    if (fSource != NULL) {
        envir().setResultMsg("This sink is already being played");
        return False;
    }
    if (!sourceIsCompatibleWithUs(source)) {
        envir().setResultMsg("MediaSink::startPlaying(): source is not compatible!");
        return False;
    }
    // The cast holds because sourceIsCompatibleWithUs accepts framed sources only, as the default
    // does; an override must keep that.
    fSource = (FramedSource *)&source;
    fAfterFunc = afterFunc;
    fAfterClientData = afterClientData;
    // The result is whatever the subclass's first pull returns.
    return continuePlaying();
}

void MediaSink::stopPlaying()
{
    // The source stops delivering and any scheduled nextTask is cancelled, so neither calls back
    // into a detached sink; unlike onSourceClosure, the after-playing function is not called.
    if (fSource != NULL)
        fSource->stopGettingFrames();
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = NULL;
    fAfterFunc = NULL;
}

void MediaSink::onSourceClosure(void *clientData)
{
    ((MediaSink *)clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure()
{
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = NULL;
    // Copied and cleared before the call, so the callback may call startPlaying again and its new
    // function is not overwritten afterwards.
    afterPlayingFunc *f = fAfterFunc;
    fAfterFunc = NULL;
    if (f != NULL)
        f(fAfterClientData);
}

// Used when the constructor is given a maxBufferSize of 0.
unsigned OutPacketBuffer::maxSize = 60000;

OutPacketBuffer::OutPacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxBufferSize)
    : fPreferred(preferredPacketSize), fMax(maxPacketSize)
{
    // Keeps the division below from dividing by zero.
    if (fMax == 0)
        fMax = 1;
    if (fPreferred > fMax)
        fPreferred = fMax;
    if (maxBufferSize == 0)
        maxBufferSize = maxSize;
    // Rounds up to whole packets: 60000 bytes with fMax 1448 gives (60000+1447)/1448 = 42 packets,
    // so fLimit is 60816.
    unsigned numPackets = (maxBufferSize + (fMax - 1)) / fMax;
    // With maxBufferSize 100 and fMax 1448, one packet becomes two, giving fLimit 2896.
    if (numPackets < 2)
        numPackets = 2;
    fLimit = numPackets * fMax;
    // Zeroed pages that cost memory only once written: a sink's buffer is
    // sized for the largest frame (1 MB for H.264) and a sink that never
    // sends (a multicast session not started) or sends small frames uses
    // little of it.
    fBuf = static_cast<unsigned char *>(zeroed_alloc(fLimit));
    // A constructed buffer therefore always has a non-null fBuf.
    if (fBuf == NULL)
        throw std::bad_alloc();
}

OutPacketBuffer::~OutPacketBuffer()
{
    zeroed_free(fBuf, fLimit);
}

void OutPacketBuffer::increment(unsigned numBytes)
{
    unsigned avail = totalBytesAvailable();
    // The clamp keeps fPacketStart + fCurOffset at or below fLimit, so totalBytesAvailable never
    // wraps.
    fCurOffset += numBytes > avail ? avail : numBytes;
}

void OutPacketBuffer::enqueue(unsigned char const *from, unsigned numBytes)
{
    if (numBytes > totalBytesAvailable())
        numBytes = totalBytesAvailable();
    // A source that wrote in place at curPtr needs no copy; memmove allows the overlap that
    // useOverflowData creates.
    if (curPtr() != from)
        memmove(curPtr(), from, numBytes);
    increment(numBytes);
}

void OutPacketBuffer::enqueueWord(u_int32_t word)
{
    u_int32_t nWord = htonl(word);
    enqueue((unsigned char *)&nWord, 4);
}

void OutPacketBuffer::insert(unsigned char const *from, unsigned numBytes, unsigned toPosition)
{
    unsigned real = fPacketStart + toPosition;
    // The first test catches a toPosition so large that the sum wraps around.
    if (toPosition > fLimit || real > fLimit)
        return;
    if (numBytes > fLimit - real)
        numBytes = fLimit - real;
    memmove(&fBuf[real], from, numBytes);
    // A write past the current end grows the packet, while one inside it (the header words) leaves
    // the size unchanged.
    if (toPosition + numBytes > fCurOffset)
        fCurOffset = toPosition + numBytes;
}

void OutPacketBuffer::insertWord(u_int32_t word, unsigned toPosition)
{
    u_int32_t nWord = htonl(word);
    insert((unsigned char *)&nWord, 4, toPosition);
}

void OutPacketBuffer::extract(unsigned char *to, unsigned numBytes, unsigned fromPosition)
{
    unsigned real = fPacketStart + fromPosition;
    // Positions past the buffer read as zero bytes, so extractWord still returns a defined value.
    if (fromPosition > fLimit || real > fLimit) {
        memset(to, 0, numBytes);
        return;
    }
    unsigned n = numBytes > fLimit - real ? fLimit - real : numBytes;
    memmove(to, &fBuf[real], n);
    if (n < numBytes)
        memset(to + n, 0, numBytes - n);
}

u_int32_t OutPacketBuffer::extractWord(unsigned fromPosition)
{
    u_int32_t nWord;
    extract((unsigned char *)&nWord, 4, fromPosition);
    return ntohl(nWord);
}

void OutPacketBuffer::skipBytes(unsigned numBytes)
{
    increment(numBytes);
}

void OutPacketBuffer::setOverflowData(unsigned overflowDataOffset, unsigned overflowDataSize,
                                      struct timeval const &presentationTime, unsigned durationInMicroseconds)
{
    // The overflow must lie inside the buffer, or using it later would copy
    // from outside it.
    if (overflowDataOffset > fLimit - fPacketStart)
        overflowDataOffset = fLimit - fPacketStart;
    // With fLimit 2896, packet start 0 and offset 1448, a size of 2000 is cut to 1448.
    if (overflowDataSize > fLimit - fPacketStart - overflowDataOffset)
        overflowDataSize = fLimit - fPacketStart - overflowDataOffset;
    fOverflowDataOffset = overflowDataOffset;
    fOverflowDataSize = overflowDataSize;
    fOverflowPresentationTime = presentationTime;
    fOverflowDurationInMicroseconds = durationInMicroseconds;
}

void OutPacketBuffer::useOverflowData()
{
    unsigned before = fCurOffset;
    enqueue(&fBuf[fPacketStart + fOverflowDataOffset], fOverflowDataSize);
    // Restoring the offset leaves the copied bytes at curPtr but uncounted; enqueue may have
    // shortened them to the space left.
    fCurOffset = before;
    resetOverflowData();
}

void OutPacketBuffer::adjustPacketStart(unsigned numBytes)
{
    if (numBytes > fLimit - fPacketStart)
        numBytes = fLimit - fPacketStart;
    fPacketStart += numBytes;
    // The overflow offset is relative to the packet start, so it moves down with it; overflow that
    // began before the new start is dropped.
    if (fOverflowDataOffset >= numBytes) {
        fOverflowDataOffset -= numBytes;
    } else {
        fOverflowDataOffset = 0;
        fOverflowDataSize = 0;
    }
}

void OutPacketBuffer::resetPacketStart()
{
    if (fOverflowDataSize > 0)
        fOverflowDataOffset += fPacketStart;
    fPacketStart = 0;
}
