// Medium: the base of every source, sink, RTCP instance, server and session
// of the library.  Objects are made with their class's createNew and ended
// with Medium::close, never with delete, so that a class can refuse or defer
// its own destruction in one place.
#pragma once

#include "live/UsageEnvironment.hh"

class Medium {
public:
    static void close(Medium *medium);

    UsageEnvironment &envir() const { return fEnviron; }
    char const *name() const { return fMediumName; }

    virtual Boolean isSource() const;
    virtual Boolean isSink() const;
    virtual Boolean isRTCPInstance() const;
    virtual Boolean isRTSPServer() const;
    virtual Boolean isServerMediaSession() const;

protected:
    explicit Medium(UsageEnvironment &env);
    virtual ~Medium();

    // The pending delayed task of this object (cleared when it has run).
    TaskToken &nextTask() { return fNextTask; }

private:
    UsageEnvironment &fEnviron;
    char fMediumName[24];
    TaskToken fNextTask = NULL;
};
