// The parsers of client bytes: RTSP requests (framing, limits, statuses),
// the Transport header, request URLs, Session ids, Digest Authorization
// headers with their response, and the nonce store.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "live/DigestAuthentication.hh"
#include "live/RTSPCommon.hh"

namespace {

std::span<const uint8_t> bytes(std::string const &s)
{
    return std::span<const uint8_t>((const uint8_t *)s.data(), s.size());
}

TEST(RtspRequest, FramingAndStatuses)
{
    // The line never ends: 20 bytes of request line plus "X: " and 3000 letters, so 431 is
    // expected before any line break arrives.
    std::string longLine = "OPTIONS * RTSP/1.0\r\nX: " + std::string(3000, 'a');
    // Sixty one-letter headers form a complete, well-formed request, so the 431 it gets comes from
    // the header count alone.
    std::string manyHeaders = "OPTIONS * RTSP/1.0\r\n";
    for (int i = 0; i < 60; i++)
        manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    struct Row {
        std::string name, input;
        long result;  // bytes taken, 0 more needed, -1 refused
        int status;   // checked when refused
    } rows[] = {
        {"crlf", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 31, 200},
        {"bare lf", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 28, 200},
        {"partial head", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 0, 0},
        {"partial body", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 5\r\n\r\nab", 0, 0},
        {"body", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 2\r\n\r\nabEXTRA", 49, 200},
        {"no version", "OPTIONS *\r\n\r\n", -1, 400},
        {"http", "GET / HTTP/1.1\r\n\r\n", -1, 400},
        {"rtsp 2", "OPTIONS * RTSP/2.0\r\n\r\n", -1, 505},
        {"double space", "OPTIONS  * RTSP/1.0\r\n\r\n", -1, 400},
        {"control char", "OPTIONS *\x01 RTSP/1.0\r\n\r\n", -1, 400},
        {"folded header", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n continued\r\n\r\n", -1, 400},
        {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", -1, 400},
        {"bad cseq", "OPTIONS * RTSP/1.0\r\nCSeq: 1; DROP\r\n\r\n", -1, 400},
        {"negative length", "OPTIONS * RTSP/1.0\r\nContent-Length: -3\r\n\r\n", -1, 400},
        {"huge length", "OPTIONS * RTSP/1.0\r\nContent-Length: 4097\r\n\r\n", -1, 413},
        {"long line unfinished", longLine, -1, 431},
        {"many headers", manyHeaders, -1, 431},
        {"nul in unfinished head", std::string("OPTIONS * RTSP/1.0\r\nX: a\0b", 27), -1, 400},
    };
    // Worked count for "crlf": the request line is 18 bytes plus CRLF (20), "CSeq: 1" plus CRLF
    // adds 9 (29), and the blank line adds 2, giving 31; the "body" row takes 26 + 19 + 2 + 2 = 49
    // and leaves "EXTRA" for the next call.
    for (auto &r : rows) {
        LiveRtspRequest req;
        int status = 0;
        // The "nul in unfinished head" input is built with an explicit length so the embedded NUL
        // byte is kept; it is refused even though the head is unfinished.
        long n = live_parse_rtsp_request(bytes(r.input), &req, &status);
        EXPECT_EQ(n, r.result) << r.name;
        // status is read only when the parser has decided; a 0 return leaves nothing to compare,
        // and every accepted row expects 200.
        if (r.result != 0) {
            EXPECT_EQ(status, r.status) << r.name;
        }
    }
}

TEST(RtspRequest, FieldsAndCaseInsensitiveHeaders)
{
    // The header names are written in unusual case and the CSeq value has extra spaces, so this
    // checks case-insensitive lookup and trimming together.
    std::string in = "SETUP rtsp://h:554/av/track1 RTSP/1.0\r\ncseq:  7 \r\nTRANSPORT: RTP/AVP;unicast;"
                     "client_port=1-2\r\nContent-Length: 3\r\n\r\nxyz";
    LiveRtspRequest req;
    int status;
    // The returned count equals the whole input, so the three body bytes after the blank line are
    // taken as part of the request.
    ASSERT_EQ(live_parse_rtsp_request(bytes(in), &req, &status), (long)in.size());
    EXPECT_EQ(req.method, "SETUP");
    EXPECT_EQ(req.url, "rtsp://h:554/av/track1");
    EXPECT_EQ(req.cseq, "7");
    // The lookup name is lowercase while the request wrote "TRANSPORT", so header() must compare
    // names without regard to case.
    ASSERT_NE(req.header("transport"), nullptr);
    EXPECT_EQ(*req.header("transport"), "RTP/AVP;unicast;client_port=1-2");
    EXPECT_EQ(req.body, "xyz");
    // An absent header gives a null pointer, not an empty string.
    EXPECT_EQ(req.header("Session"), nullptr);
}

TEST(RtspRequest, EveryPrefixOfAValidRequestAsksForMore)
{
    std::string in = "PLAY rtsp://h/av RTSP/1.0\r\nCSeq: 3\r\nSession: ABCD\r\nContent-Length: 4\r\n\r\nbody";
    // Prefix lengths run from 0 to one short of the whole, so the last body byte is always
    // missing; the parser must answer 0 for each, never accepting early or refusing a request that
    // is merely cut short.
    for (size_t i = 0; i < in.size(); i++) {
        LiveRtspRequest req;
        int status;
        EXPECT_EQ(live_parse_rtsp_request(bytes(in.substr(0, i)), &req, &status), 0) << i;
    }
}

TEST(RtspTransport, AcceptsWhatCanBeServedAndIgnoresClientDestinations)
{
    // Rows expected to fail give only the header and result; the remaining fields are
    // value-initialised to false and 0 and are never read, because of the continue below.
    struct Row {
        std::string header;
        int result;
        bool tcp, multicast, ports, channels;
        unsigned a, b;  // ports or channels
    } rows[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", 0, false, false, true, false, 5000, 5001},
        {"RTP/AVP/UDP;unicast;client_port=5000", 0, false, false, true, false, 5000, 5001},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", 0, true, false, false, true, 4, 5},
        {"RTP/AVP/TCP;interleaved=7", 0, true, false, false, true, 7, 8},
        {"RTP/AVP/TCP;unicast", 0, true, false, false, false, 0, 0},
        {"RTP/AVP;multicast", 0, false, true, false, false, 0, 0},
        {"RTP/AVP;unicast;destination=10.0.0.9;client_port=6000-6001;ttl=9;mode=\"PLAY\"", 0, false, false, true,
         false, 6000, 6001},
        {"RTP/SAVP;unicast;client_port=1-2, RTP/AVP;unicast;client_port=3-4", 0, false, false, true, false, 3, 4},
        {"RTP/AVP;unicast", -1},
        {"RTP/AVP;unicast;client_port=0-1", -1},
        {"RTP/AVP;unicast;client_port=70000-70001", -1},
        {"RTP/AVP;unicast;client_port=65535", -1},
        {"RTP/AVP;unicast;client_port=5000-x", -1},
        {"RTP/AVP;unicast;client_port=-5", -1},
        {"RTP/AVP/TCP;interleaved=255", -1},
        {"RTP/AVP/TCP;interleaved=300-301", -1},
        {"RTP/AVP;unicast;client_port=1-2;mode=record", -1},
        {"RTP/AVP;unicast;multicast", -1},
        {"RTP/AVP/TCP;multicast", -1},
        {"RAW/RAW/UDP;unicast;client_port=1-2", -1},
        {"", -1},
    };
    // From the rows: a single client_port p gives p and p + 1, so 65535 fails because 65536 is out
    // of range, and interleaved=255 fails the same way; for a comma list the first usable entry
    // wins (RTP/SAVP is skipped and 3-4 taken); destination and ttl are accepted but only
    // client_port reaches the result.
    for (auto &r : rows) {
        LiveRtspTransport t;
        ASSERT_EQ(live_parse_transport(r.header, &t), r.result) << r.header;
        if (r.result != 0)
            continue;
        EXPECT_EQ(t.tcp, r.tcp) << r.header;
        EXPECT_EQ(t.multicast, r.multicast) << r.header;
        EXPECT_EQ(t.haveClientPorts, r.ports) << r.header;
        EXPECT_EQ(t.haveChannels, r.channels) << r.header;
        if (r.ports) {
            EXPECT_EQ(t.clientRtpPort, r.a) << r.header;
            EXPECT_EQ(t.clientRtcpPort, r.b) << r.header;
        }
        if (r.channels) {
            EXPECT_EQ(t.rtpChannel, r.a) << r.header;
            EXPECT_EQ(t.rtcpChannel, r.b) << r.header;
        }
    }
}

TEST(RtspUrl, PathAndSessionId)
{
    struct Row {
        std::string url;
        int result;
        std::string path;
    } rows[] = {
        {"rtsp://127.0.0.1:554/streamA.h264", 0, "streamA.h264"},
        {"rtsp://host/streamA.h264_aac/track2", 0, "streamA.h264_aac/track2"},
        {"RTSP://host/av/", 0, "av"},
        {"rtsp://host", 0, ""},
        {"/av?x=1", 0, "av"},
        {"av", 0, "av"},
        {"http://host/av", -1, ""},
        {"rtsp://host/a\x7f", -1, ""},
    };
    // The rows show the scheme compared without case, a trailing slash and a query dropped, a bare
    // host giving an empty path, and a path without scheme accepted as is.
    for (auto &r : rows) {
        std::string p;
        ASSERT_EQ(live_rtsp_url_path(r.url, &p), r.result) << r.url;
        if (r.result == 0) {
            EXPECT_EQ(p, r.path) << r.url;
        }
    }
    // Leading space and the ;timeout parameter are cut off; an id holding CR LF or 100 characters
    // is refused with an empty string.
    EXPECT_EQ(live_rtsp_session_id(" 1A2B3C4D;timeout=65"), "1A2B3C4D");
    EXPECT_EQ(live_rtsp_session_id("1A2B\r\nX"), "");
    EXPECT_EQ(live_rtsp_session_id(std::string(100, 'A')), "");
}

TEST(Digest, ParsesAuthorizationHeaders)
{
    struct Row {
        std::string header;
        int result;
        std::string username, uri;
    } rows[] = {
        {"Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/av\", response=\"abc\"", 0, "admin",
         "rtsp://h/av"},
        {"digest USERNAME=\"a\\\"b\",realm=r,nonce=n,uri=u,response=x,algorithm=MD5", 0, "a\"b", "u"},
        {"Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"u\"", -1},
        {"Basic YWRtaW46c2VjcmV0", -1},
        {"Digest username=\"a\", username=\"b\", realm=r, nonce=n, uri=u, response=x", -1},
        {"Digest username=\"unterminated, realm=r, nonce=n, uri=u, response=x", -1},
        {"Digest username=\"" + std::string(600, 'a') + "\", realm=r, nonce=n, uri=u, response=x", -1},
        {"Digest username", -1},
    };
    for (auto &r : rows) {
        DigestCredentials p;
        // The 600-character username is refused under LIVE_DIGEST_VALUE_MAX, while keys match
        // without case, values may be unquoted, a backslash-escaped quote is unescaped, and a
        // repeated key or a missing response fails.
        ASSERT_EQ(digest_credentials_parse(r.header, LIVE_DIGEST_VALUE_MAX, &p), r.result) << r.header;
        if (r.result == 0) {
            EXPECT_EQ(p.username, r.username);
            EXPECT_EQ(p.uri, r.uri);
        }
    }
}

// The fourth argument says the third is already the stored hash of user:realm:password, so both
// calls must yield the same response.
TEST(Digest, ResponseMatchesTheRfcExample)
{
    // RFC 2069 section 2.4, the request without qop.
    EXPECT_EQ(live_digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", false,
                                   "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
              "670fd8c2df070c60b045671b8b24ff02");
    // A stored MD5 of user:realm:password gives the same answer.
    EXPECT_EQ(live_digest_response("Mufasa", "testrealm@host.com", "939e7578ed9e3c518a452acee763bce9", true,
                                   "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"),
              "670fd8c2df070c60b045671b8b24ff02");
    // digest_md5_hex returns 32 lowercase hex characters.
    EXPECT_EQ(digest_md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A nonce lives a fixed time from its issue, whatever its use, and only
// for the address it was given to; one altered in any digit, or made by
// another server (another key), is refused.
TEST(Digest, NoncesExpireFromIssueAndBelongToTheirAddress)
{
    LiveNonceStore store;
    // Two addresses differing only in the last bit, in network byte order.
    const uint32_t here = htonl(0x7f000001), there = htonl(0x7f000002);
    int64_t t0 = 5000000, life = store.lifetime();
    // Two nonces for the same time and address must still differ.
    std::string a = store.issue(t0, here), b = store.issue(t0, here);
    ASSERT_EQ(a.size(), LiveNonceStore::kNonceChars);
    EXPECT_NE(a, b);
    EXPECT_TRUE(store.check(a, t0, here));
    EXPECT_FALSE(store.check(a, t0, there)) << "a nonce replayed from another address";
    // Used all the time, it still ends at its lifetime.
    for (int64_t t = t0; t <= t0 + life; t += life / 8)
        EXPECT_TRUE(store.check(a, t, here)) << t;
    // The loop above checked from t0 to exactly t0 + life in steps of life / 8, nine checks, so a
    // nonce is still good at the very end of its lifetime and fails 1000 past it.
    EXPECT_FALSE(store.check(a, t0 + life + 1000, here));
    EXPECT_FALSE(store.check(a, t0 - 1000, here)) << "issued in the future";
    // The new lifetime also governs b, issued before the change, so the age limit is applied when
    // checking, not fixed at issue.
    store.setLifetime(2000000);
    EXPECT_FALSE(store.check(b, t0 + 2001000, here));
    EXPECT_TRUE(store.check(b, t0 + 1999000, here));

    // However many are issued to others, the first stays good: nothing is
    // stored that could be pushed out.
    for (int i = 0; i < 5000; i++)
        store.issue(t0, htonl(0x0a000000 + (uint32_t)i));
    // 5000 other addresses received nonces and a still checks good.
    EXPECT_TRUE(store.check(a, t0 + 1000, here));

    for (size_t i = 0; i < a.size(); i++) {
        std::string bad = a;
        // Each position in turn becomes '0', or '1' if it already was '0', so every character is
        // covered by the check.
        bad[i] = bad[i] == '0' ? '1' : '0';
        EXPECT_FALSE(store.check(bad, t0, here)) << i;
    }
    LiveNonceStore other;
    // A fresh store refuses a nonce from this one; below, the empty string, wrong lengths (one
    // extra or one fewer character) and strings of a single repeated character are all refused.
    EXPECT_FALSE(other.check(a, t0, here));
    for (std::string junk : {std::string(), std::string(52, 'z'), a + "0", a.substr(1), std::string(52, '0')})
        EXPECT_FALSE(store.check(junk, t0, here)) << junk;
}

TEST(Digest, UriMustNameWhatTheRequestDoes)
{
    struct Row {
        char const *digestUri, *requestUrl;
        bool ok;
    } rows[] = {
        {"rtsp://h:554/streamA.h264", "rtsp://h:554/streamA.h264", true},
        {"rtsp://h:554/streamA.h264/", "rtsp://h:554/streamA.h264", true},
        {"rtsp://10.0.0.5/streamA.h264", "rtsp://h:554/streamA.h264", true},
        {"/streamA.h264", "rtsp://h/streamA.h264", true},
        {"*", "*", true},
        {"rtsp://h/streamA.h264", "rtsp://h/streamB.h264", false},
        {"rtsp://h/streamA.h264", "rtsp://h/streamA.h264/track1", false},
        {"rtsp://h/streamA.h264/track1", "rtsp://h/streamA.h264", false},
        {"", "rtsp://h/streamA.h264", false},
        {"*", "rtsp://h/streamA.h264", false},
        {"http://h/streamA.h264", "rtsp://h/streamA.h264", false},
    };
    // From the rows: a trailing slash and a different host or port still match, a path-only uri
    // matches, "*" matches only "*", and a track never matches its aggregate in either direction.
    for (auto &r : rows)
        EXPECT_EQ(live_digest_uri_matches(r.digestUri, r.requestUrl), r.ok) << r.digestUri << " " << r.requestUrl;
}

TEST(UserDatabase, LookupAddRemove)
{
    UserAuthenticationDatabase db;
    // A new database already has a non-empty realm.
    EXPECT_STRNE(db.realm(), "");
    db.addUserRecord("a", "1");
    db.addUserRecord("a", "2");
    // A null password is stored and read back as an empty string, which differs from the null
    // pointer returned for an unknown user.
    db.addUserRecord("b", NULL);
    EXPECT_STREQ(db.lookupPassword("a"), "2");
    EXPECT_STREQ(db.lookupPassword("b"), "");
    EXPECT_EQ(db.lookupPassword("c"), nullptr);
    db.removeUserRecord("a");
    EXPECT_EQ(db.lookupPassword("a"), nullptr);
    // After "a" is removed only "b" remains.
    EXPECT_EQ(db.numUsers(), 1u);
}

}  // namespace
