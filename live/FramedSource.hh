// Sources of the pull chain.  A consumer asks a FramedSource for its next
// frame with getNextFrame (a target buffer and its size); the source fills
// fTo with at most fMaxSize bytes, sets fFrameSize, fNumTruncatedBytes,
// fPresentationTime and fDurationInMicroseconds, and calls
// FramedSource::afterGetting(this), which hands the frame to the consumer's
// after-getting function.  A source that ends calls handleClosure.
// FramedFilter is a source that reads another source and owns it.
#pragma once

#include "live/Media.hh"

class MediaSource : public Medium {
public:
    Boolean isSource() const override;
    virtual Boolean isFramedSource() const;
    virtual char const *MIMEtype() const;

protected:
    explicit MediaSource(UsageEnvironment &env) : Medium(env) {}
};

class FramedSource : public MediaSource {
public:
    typedef void(afterGettingFunc)(void *clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                   struct timeval presentationTime, unsigned durationInMicroseconds);
    typedef void(onCloseFunc)(void *clientData);

    // Asks for one frame.  Asking again before the previous frame was
    // delivered is a caller's fault and is refused (it would overwrite the
    // buffer the source is filling).
    void getNextFrame(unsigned char *to, unsigned maxSize, afterGettingFunc *afterGettingFunc,
                      void *afterGettingClientData, onCloseFunc *onCloseFunc, void *onCloseClientData);

    static void handleClosure(void *clientData);
    void handleClosure();
    void stopGettingFrames();

    virtual unsigned maxFrameSize() const;  // 0: no limit known
    // The current time on the clock this source's presentation times
    // follow, for sender reports that pair it with the wall clock.  False
    // when they follow the wall clock itself (the usual case): a source
    // that stamps frames from a clock of its own (a capture counter) and
    // whose times drift from the wall clock says so here.
    virtual Boolean presentationClockNow(struct timeval &now) const;
    // Asks for a frame that a receiver can start decoding at (an intra
    // picture with what it needs; RFC 5104's full intra request) as soon
    // as the source can make one.  The default can do nothing.
    virtual void requestKeyFrame();
    virtual void doGetNextFrame() = 0;
    Boolean isCurrentlyAwaitingData() const { return fIsCurrentlyAwaitingData; }

    // Completes a delivery: clears the awaiting flag and calls the consumer.
    static void afterGetting(FramedSource *source);

    Boolean isFramedSource() const override;

protected:
    explicit FramedSource(UsageEnvironment &env);
    ~FramedSource() override;
    virtual void doStopGettingFrames();

    unsigned char *fTo = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    struct timeval fPresentationTime = {0, 0};
    unsigned fDurationInMicroseconds = 0;
    Boolean fIsCurrentlyAwaitingData = False;

private:
    afterGettingFunc *fAfterGettingFunc = nullptr;
    void *fAfterGettingClientData = nullptr;
    onCloseFunc *fOnCloseFunc = nullptr;
    void *fOnCloseClientData = nullptr;
};

class FramedFilter : public FramedSource {
public:
    FramedSource *inputSource() const { return fInputSource; }
    void reassignInputSource(FramedSource *newInputSource) { fInputSource = newInputSource; }
    // Forgets the input without closing it (its owner closes it).
    void detachInputSource() { reassignInputSource(NULL); }
    // A filter's frames carry its input's presentation times and pictures.
    Boolean presentationClockNow(struct timeval &now) const override;
    void requestKeyFrame() override;

protected:
    FramedFilter(UsageEnvironment &env, FramedSource *inputSource);
    ~FramedFilter() override;  // closes the input
    void doStopGettingFrames() override;

    FramedSource *fInputSource;
};
