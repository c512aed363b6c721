// The web server's connection layer: the listening socket, the accept loop
// and the thread that runs libmicrohttpd, and what the library itself does
// not bound.
//
// libmicrohttpd runs in external-epoll mode without a listener of its own:
// http_daemon.cpp accepts each connection and hands it over with
// MHD_add_connection, so that it can
//   - refuse an address that already holds HTTP_PER_ADDRESS_MAX connections;
//   - cap the connections at the web server's share of the descriptor budget
//     (core/fd_budget.h), making room for a new connection by fair share:
//     the connection closed is one of the address holding the most (the new
//     one's own included), never one of an address under its fair share
//     (the cap over the addresses holding connections) while another holds
//     more, nor one of an address holding fewer than the newcomer's would;
//     of that address the oldest connection only waiting for a request,
//     else its request body that came slowest.  A connection waiting for
//     its first request (or for the next one after an answer) is left alone
//     for HTTP_NEW_GRACE_MS, so that a client's request line gets in before
//     anyone's reconnect can take its place.  A newcomer for whom nothing
//     may be closed is refused; with nothing that could ever be closed,
//     accepting pauses until a connection ends;
//   - pause accepting when the process runs out of descriptors, logging once
//     when the pause starts and once when it ends (the library's own accept
//     busy-loops and logs every attempt);
//   - close a connection whose request headers are not complete within
//     HTTP_HEADER_DEADLINE_MS of its start (or of its previous request's end),
//     however steadily it trickles bytes, a form post whose body is not
//     in within HTTP_FORM_DEADLINE_MS, and any other request body that
//     falls behind HTTP_BODY_MIN_RATE bytes a second after a grace of
//     HTTP_BODY_GRACE_MS (counted from the body's start, as nginx's
//     client_body_timeout and Apache's mod_reqtimeout hold bodies to a rate);
//   - never close an answer being sent (media streams above all) for room.
// One thread polls the listener, the library's epoll descriptor and a wake-up
// descriptor, and calls MHD_run; every request handler runs in it.  The
// per-connection records are created and freed by the library's connection
// notifications in that thread; other threads only read the counters.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <string>

#define HTTP_PER_ADDRESS_MAX 32
#define HTTP_HEADER_DEADLINE_MS 10000u
#define HTTP_FORM_DEADLINE_MS 30000u
#define HTTP_BODY_GRACE_MS 10000u
#define HTTP_BODY_MIN_RATE 2048u // bytes a second
// A connection is not closed to make room this soon after it was accepted
// or after its previous answer.
#define HTTP_NEW_GRACE_MS 1000u
// Idle time after which the library closes a connection that moves no bytes.
#define HTTP_IDLE_TIMEOUT_S 30u
// The library's memory for one connection (request head, header lines,
// answer head).  It fills most of it for every answer with a large body,
// so it is what each connection costs however little it reads: at the cap
// the connections hold the cap times this.  16 KiB holds any request head
// a browser or a script sends here; a larger one is refused.
#define HTTP_CONNECTION_MEMORY (16u * 1024u)
// How long the listener is left alone after accept() found no descriptor.
#define HTTP_ACCEPT_PAUSE_MS 100u

// What the connection layer enforces; tests shrink it.
struct HttpLimits {
    unsigned connections;   // 0: the web share of the descriptor budget
    unsigned per_address;
    uint32_t header_deadline_ms;
    uint32_t form_deadline_ms;
};
// NULL restores the defaults; takes effect at the next httpd_start.
void httpd_set_limits(const HttpLimits *limits);

struct HttpConnStats {
    unsigned open;              // connections the library holds now
    unsigned cap;               // the connection cap in force
    uint64_t accepted;
    uint64_t refused_address;   // over the per-address limit
    uint64_t evicted;           // closed to make room at the cap
    uint64_t evicted_bodies;    // of them, request bodies in the middle
    uint64_t refused_cap;       // at the cap with nothing fair to close
    uint64_t deadline_closed;   // headers or form body too late, body too slow
    uint64_t accept_pauses;     // times accept() ran out of descriptors
};
HttpConnStats http_conn_stats(void);

// The request target of the connection's current request exactly as the
// client sent it (path and query, not unescaped); "" when unknown.
const std::string &http_request_target(MHD_Connection *connection);
// The local address (text) the client's connection reached; "" when
// unknown.
const std::string &http_conn_local_address(MHD_Connection *connection);
// The method of the connection's current request; "" before its headers.
const std::string &http_request_method(MHD_Connection *connection);
// The access handler saw the request's headers: the header deadline ends.
// form: the body must follow within the form deadline.
void http_conn_request_started(MHD_Connection *connection, const char *method, bool form);
// Body bytes came in: the body's deadline moves on with them.  done: the
// whole body is in; the request is no longer held to a rate.
void http_conn_body_received(MHD_Connection *connection, size_t bytes, bool done);
// The request ended; the next one's headers are due within the deadline.
void http_conn_request_ended(MHD_Connection *connection);

// The web server's clock: monotonic milliseconds, plus what tests add.
uint64_t http_now_ms(void);
void http_clock_advance(uint64_t ms);
