// MediaSink: the consumer end of a pull chain.  startPlaying hooks the sink
// to a source and lets it pull frames until stopPlaying or until the source
// closes, when the after-playing function is called.
//
// OutPacketBuffer: the buffer an RTP sink builds its packets in.  It holds
// the packet being built (from packetStart, curPacketSize bytes so far) and
// the overflow: the part of a frame that did not fit, kept for the next
// packet.  maxSize is the process-wide size of new buffers; raising it lets
// whole large frames (H.264 key frames) be read whole.
#pragma once

#include "live/FramedSource.hh"

class MediaSink : public Medium {
public:
    typedef void(afterPlayingFunc)(void *clientData);

    Boolean startPlaying(MediaSource &source, afterPlayingFunc *afterFunc, void *afterClientData);
    virtual void stopPlaying();

    Boolean isSink() const override;
    virtual Boolean isRTPSink() const;
    FramedSource *source() const { return fSource; }

protected:
    explicit MediaSink(UsageEnvironment &env);
    ~MediaSink() override;

    virtual Boolean sourceIsCompatibleWithUs(MediaSource &source);
    virtual Boolean continuePlaying() = 0;

    static void onSourceClosure(void *clientData);
    void onSourceClosure();

    FramedSource *fSource = nullptr;

private:
    afterPlayingFunc *fAfterFunc = nullptr;
    void *fAfterClientData = nullptr;
};

class OutPacketBuffer {
public:
    OutPacketBuffer(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxBufferSize = 0);
    ~OutPacketBuffer();
    OutPacketBuffer(OutPacketBuffer const &) = delete;
    OutPacketBuffer &operator=(OutPacketBuffer const &) = delete;

    static unsigned maxSize;
    static void increaseMaxSizeTo(unsigned newMaxSize)
    {
        if (newMaxSize > maxSize)
            maxSize = newMaxSize;
    }

    unsigned char *curPtr() const { return &fBuf[fPacketStart + fCurOffset]; }
    unsigned totalBytesAvailable() const { return fLimit - (fPacketStart + fCurOffset); }
    unsigned totalBufferSize() const { return fLimit; }
    unsigned char *packet() const { return &fBuf[fPacketStart]; }
    unsigned curPacketSize() const { return fCurOffset; }
    unsigned preferredPacketSize() const { return fPreferred; }
    unsigned maxPacketSize() const { return fMax; }

    void increment(unsigned numBytes);
    // Writes stop at the end of the buffer; extra bytes are dropped.
    void enqueue(unsigned char const *from, unsigned numBytes);
    void enqueueWord(u_int32_t word);  // network byte order
    void insert(unsigned char const *from, unsigned numBytes, unsigned toPosition);
    void insertWord(u_int32_t word, unsigned toPosition);
    void extract(unsigned char *to, unsigned numBytes, unsigned fromPosition);
    u_int32_t extractWord(unsigned fromPosition);
    void skipBytes(unsigned numBytes);

    Boolean isPreferredSize() const { return fCurOffset >= fPreferred; }
    Boolean wouldOverflow(unsigned numBytes) const { return fCurOffset + numBytes > fMax; }
    unsigned numOverflowBytes(unsigned numBytes) const { return fCurOffset + numBytes - fMax; }
    Boolean isTooBigForAPacket(unsigned numBytes) const { return numBytes > fMax; }

    void setOverflowData(unsigned overflowDataOffset, unsigned overflowDataSize,
                         struct timeval const &presentationTime, unsigned durationInMicroseconds);
    unsigned overflowDataSize() const { return fOverflowDataSize; }
    struct timeval overflowPresentationTime() const { return fOverflowPresentationTime; }
    unsigned overflowDurationInMicroseconds() const { return fOverflowDurationInMicroseconds; }
    Boolean haveOverflowData() const { return fOverflowDataSize > 0; }
    // Moves the overflow to the current position (without counting it as
    // used: the sink increments by the part it takes).
    void useOverflowData();

    void adjustPacketStart(unsigned numBytes);
    void resetPacketStart();
    void resetOffset() { fCurOffset = 0; }
    void resetOverflowData()
    {
        fOverflowDataOffset = 0;
        fOverflowDataSize = 0;
    }

private:
    unsigned fPacketStart = 0, fCurOffset = 0, fPreferred, fMax, fLimit;
    unsigned char *fBuf;
    unsigned fOverflowDataOffset = 0, fOverflowDataSize = 0;
    struct timeval fOverflowPresentationTime = {0, 0};
    unsigned fOverflowDurationInMicroseconds = 0;
};
