// One include for the whole streaming library.
//
//   BasicUsageEnvironment.hh   scheduler (delayed tasks, sockets, event
//                              triggers, doEventLoop) and environment
//   Media.hh                   Medium, Medium::close
//   HashTable.hh               HashTable
//   Groupsock.hh               Groupsock, Port (NetAddress.hh)
//   FramedSource.hh            FramedSource, FramedFilter
//   MediaSink.hh               MediaSink, OutPacketBuffer
//   RTPSink.hh                 RTPSink; MultiFramedRTPSink.hh
//   H264VideoRTPSink.hh        H.264 (RFC 6184); H264VideoStreamFramer.hh
//   MPEG4GenericRTPSink.hh     AAC (RFC 3640)
//   SimpleRTPSink.hh           L16 (RFC 3551), MP2T (RFC 2250)
//   RTCP.hh                    RTCPInstance
//   RTSPServer.hh              RTSPServer, UserAuthenticationDatabase
//   ServerMediaSession.hh      sessions and tracks;
//   OnDemandServerMediaSubsession.hh, PassiveServerMediaSubsession.hh
#pragma once

#include "live/BasicUsageEnvironment.hh"
#include "live/FramedSource.hh"
#include "live/Groupsock.hh"
#include "live/GroupsockHelper.hh"
#include "live/H264VideoRTPSink.hh"
#include "live/H264VideoStreamFramer.hh"
#include "live/HashTable.hh"
#include "live/MPEG4GenericRTPSink.hh"
#include "live/Media.hh"
#include "live/MediaSink.hh"
#include "live/MultiFramedRTPSink.hh"
#include "live/OnDemandServerMediaSubsession.hh"
#include "live/PassiveServerMediaSubsession.hh"
#include "live/RTCP.hh"
#include "live/RTPSink.hh"
#include "live/RTSPServer.hh"
#include "live/ServerMediaSession.hh"
#include "live/SimpleRTPSink.hh"
