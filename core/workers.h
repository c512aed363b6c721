// The entries of the 19 worker threads and the hooks they share.  main
// creates them in this order (see app/startup.cpp).
#pragma once

#include "core/env.h"

void *captureThrFxn(void *arg);        // CaptureEnv
void *videoThrFxn(void *arg);          // VideoEnv
void *displayThrFxn(void *arg);        // DisplayEnv
void *overlayThrFxn(void *arg);        // OverlayEnv
void *httpdThrFxn(void *arg);          // HttpdEnv
void *soundCaptureThrFxn(void *arg);   // SoundEnv
void *soundPlaybackThrFxn(void *arg);  // PlaybackEnv
void *gpioThrFxn(void *arg);           // GpioEnv
void *outputThrFxn(void *arg);         // OutputEnv
void *rtpThrFxn(void *arg);            // RtpEnv
void *udpThrFxn(void *arg);            // UdpEnv
void *rtmpThrFxn(void *arg);           // RtmpEnv (index 0, 1)
void *rtmpListenThrFxn(void *arg);     // RtmpEnv (index 2)
void *record_thread(void *arg);        // RecordEnv (run state 13 or 14)
void *serialThrFxn(void *arg);         // SerialEnv

// Meets the start-up rendezvous when the handle is set.
void myRendezvousInit(Rendezvous_Handle h, const char *name);
// Prints "myRendezvousCleanup: <name>" and meets the clean-up rendezvous.
void myRendezvousCleanup(Rendezvous_Handle h, const char *name);
void thread_init_begin(const char *name);
void thread_init_end(const char *name);

VideoEnv *get_video_env(int n);
void set_video_paused(int n, int flag);
const char *get_thread_name(pthread_t tid);
