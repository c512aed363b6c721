// The get-next-frame contract of FramedSource and the ownership rule of
// FramedFilter (a filter closes its input when it is closed).
#include "live/FramedSource.hh"

#include <cstdio>

Boolean MediaSource::isSource() const { return True; }
Boolean MediaSource::isFramedSource() const { return False; }
char const *MediaSource::MIMEtype() const { return "application/OCTET-STREAM"; }

FramedSource::FramedSource(UsageEnvironment &env) : MediaSource(env) {}
FramedSource::~FramedSource() {}

Boolean FramedSource::isFramedSource() const { return True; }

// False means presentation times follow the wall clock, which is the default.
Boolean FramedSource::presentationClockNow(struct timeval &) const { return False; }

Boolean FramedFilter::presentationClockNow(struct timeval &now) const
{
    // A filter with no input reports false.
    return fInputSource != NULL && fInputSource->presentationClockNow(now);
}

void FramedSource::requestKeyFrame() {}

void FramedFilter::requestKeyFrame()
{
    if (fInputSource != NULL)
        fInputSource->requestKeyFrame();
}
unsigned FramedSource::maxFrameSize() const { return 0; }

void FramedSource::getNextFrame(unsigned char *to, unsigned maxSize, afterGettingFunc *afterGettingFunc,
                                void *afterGettingClientData, onCloseFunc *onCloseFunc, void *onCloseClientData)
{
    // A second request is logged and dropped, and the pending request keeps its buffer and
    // callbacks.
    if (fIsCurrentlyAwaitingData) {
        envir() << "FramedSource[" << name() << "]::getNextFrame(): attempting to read more than once at the same time!\n";
        return;
    }
    fTo = to;
    fMaxSize = maxSize;
    // The per-frame outputs are reset, so a source that does not set them reports 0.
    fNumTruncatedBytes = 0;
    fDurationInMicroseconds = 0;
    fAfterGettingFunc = afterGettingFunc;
    fAfterGettingClientData = afterGettingClientData;
    fOnCloseFunc = onCloseFunc;
    fOnCloseClientData = onCloseClientData;
    // The flag is set before doGetNextFrame because a source may deliver at once, calling
    // afterGetting from inside it, which clears the flag again.
    fIsCurrentlyAwaitingData = True;
    doGetNextFrame();
}

void FramedSource::afterGetting(FramedSource *source)
{
    // The task that delivered has run, so its token is cleared; otherwise doStopGettingFrames
    // would unschedule a token that is no longer valid.
    source->nextTask() = NULL;
    // The flag is cleared before the consumer is called, so the consumer may ask for the next
    // frame from inside its callback.
    source->fIsCurrentlyAwaitingData = False;
    if (source->fAfterGettingFunc != NULL)
        source->fAfterGettingFunc(source->fAfterGettingClientData, source->fFrameSize, source->fNumTruncatedBytes,
                                  source->fPresentationTime, source->fDurationInMicroseconds);
}

void FramedSource::handleClosure(void *clientData)
{
    ((FramedSource *)clientData)->handleClosure();
}

void FramedSource::handleClosure()
{
    fIsCurrentlyAwaitingData = False;
    if (fOnCloseFunc != NULL)
        fOnCloseFunc(fOnCloseClientData);
}

void FramedSource::stopGettingFrames()
{
    fIsCurrentlyAwaitingData = False;
    // Dropping both callbacks means that a delivery or closure arriving after the stop reaches no
    // one.
    fAfterGettingFunc = nullptr;
    fOnCloseFunc = nullptr;
    doStopGettingFrames();
}

void FramedSource::doStopGettingFrames()
{
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
}

FramedFilter::FramedFilter(UsageEnvironment &env, FramedSource *inputSource)
    : FramedSource(env), fInputSource(inputSource)
{
}

FramedFilter::~FramedFilter()
{
    // Closing a filter closes its input too; detachInputSource beforehand keeps the input alive.
    Medium::close(fInputSource);
}

void FramedFilter::doStopGettingFrames()
{
    FramedSource::doStopGettingFrames();
    // The stop travels down the whole chain, one input at a time.
    if (fInputSource != NULL)
        fInputSource->stopGettingFrames();
}
