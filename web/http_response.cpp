// Response helpers of the web server: headers, redirects, text answers, the
// 404 page, and the request's headers, query arguments and client address.
// Every handler answers through these so that no-cache, content types and
// the release of each response are done in one place.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/log_peer.h"
#include "core/net_utils.h"
#include "core/params.h"
#include "web/http_conn.h"
#include "web/http_parse.h"
#include "web/httpd.h"

// Builds and queues the web server's answers: each helper creates an MHD response, adds its
// headers, then hands it to http_queue_and_release, which queues it and drops this code's
// reference in one step. Text and status answers copy their body, so callers may free their
// strings on return. The request readers (headers, query arguments, client address, Host check)
// give null or zero instead of failing when a value is absent.
static const char not_found_body[] =
    "<html><head><title>Not found</title></head><body>The requested resource could not be "
    "found.</body></html>";

int http_add_header(MHD_Response *response, const char *name, const char *value)
{
    // Callers here ignore the -1, so a header that could not be added is only logged and the
    // response is still sent without it.
    if (MHD_add_response_header(response, name, value) != MHD_YES) {
        log_printf("failed to add header %s = %s\n", name, value);
        return -1;
    }
    return 0;
}

void http_add_no_cache(MHD_Response *response)
{
    http_add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
}

int http_queue_and_release(MHD_Connection *connection, unsigned status, MHD_Response *response)
{
    // A failed create upstream arrives here as null, so callers may pass the result of create
    // straight in.
    if (!response)
        return MHD_NO;
    int r = MHD_queue_response(connection, status, response);
    // The library holds its own reference once the response is queued, so destroying it here does
    // not cancel the answer.
    MHD_destroy_response(response);
    return r;
}

int queue_redirect(MHD_Connection *connection, const char *location)
{
    // The empty literal lives for the whole program, so the persistent mode needs no copy.
    MHD_Response *response = MHD_create_response_from_buffer(0, (void *)"", MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    // A location that would split the header is left out rather than sent.
    if (location && http_header_value_safe(location))
        http_add_header(response, MHD_HTTP_HEADER_LOCATION, location);
    // 303 makes the browser follow the Location with a GET, even after a POST.
    return http_queue_and_release(connection, MHD_HTTP_SEE_OTHER, response);
}

int http_queue_text(MHD_Connection *connection, const std::string &text, const char *content_type)
{
    // Must copy: the std::string belongs to the caller and may be gone before the library sends
    // it.
    MHD_Response *response = MHD_create_response_from_buffer(text.size(), (void *)text.data(),
                                                              MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    http_add_no_cache(response);
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                    content_type ? content_type : "text/html");
    return http_queue_and_release(connection, MHD_HTTP_OK, response);
}

int http_queue_status(MHD_Connection *connection, unsigned status, const char *body)
{
    // body must not be null, because strlen is taken on it; the copy lets callers pass a temporary
    // such as page.c_str().
    MHD_Response *response = MHD_create_response_from_buffer(
        std::strlen(body), (void *)body, MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    http_add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    return http_queue_and_release(connection, status, response);
}

int http_queue_not_found(MHD_Connection *connection, const char *url)
{
    log_peer_v4(http_client_address(connection), "resource %s not found\n", url ? url : "");
    return http_queue_status(connection, MHD_HTTP_NOT_FOUND, not_found_body);
}

int http_queue_confirm(MHD_Connection *connection, const char *action, const char *button,
                       const char *redirect)
{
    // Every value put into the form is HTML-escaped, and the redirect field is added only when
    // http_local_target accepts it.
    std::string page = "<html><head><title>Confirm</title></head><body>\n"
                       "<p>This request did not come from a page of this device.</p>\n"
                       "<form method=\"post\" action=\"";
    html_escape_append(page, action);
    page += "\">\n";
    if (redirect && http_local_target(redirect)) {
        page += "<input type=\"hidden\" name=\"redirect\" value=\"";
        html_escape_append(page, redirect);
        page += "\">\n";
    }
    page += "<input type=\"submit\" value=\"";
    html_escape_append(page, button);
    page += "\">\n</form>\n</body></html>\n";
    return http_queue_status(connection, MHD_HTTP_FORBIDDEN, page.c_str());
}

int http_request_origin(MHD_Connection *connection)
{
    // The router treats 1 as a request from this device's own pages and a negative value as a post
    // from another site.
    return http_request_origin_state(http_header(connection, "Origin"),
                                     http_header(connection, "Sec-Fetch-Site"),
                                     http_header(connection, MHD_HTTP_HEADER_REFERER),
                                     http_header(connection, MHD_HTTP_HEADER_HOST));
}

bool http_host_names_device(MHD_Connection *connection)
{
    const char *host = http_header(connection, MHD_HTTP_HEADER_HOST);
    // With no Host header there is no name to compare, so the request is accepted.
    if (!host)
        return true;
    // The names a browser uses most first: the cheapest to check.
    static constexpr std::string_view localhost[] = {"localhost"};
    if (http_host_is_device(host, localhost, 1))
        return true;
    const std::string_view reached[] = {http_conn_local_address(connection)};
    if (http_host_is_device(host, reached, 1))
        return true;
    const ParamBlock *p = get_params();
    char net[2][16];
    for (int i = 0; i < 2; i++) {
        const uint8_t *a = p->Net[i].Addr;
        net[i][0] = 0;
        // An all-zero address stays an empty string rather than being printed as a dotted quad.
        if (a[0] | a[1] | a[2] | a[3])
            std::snprintf(net[i], sizeof net[i], "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    }
    // strnlen bounds the read, so a name that fills the whole field without a NUL still gives a
    // proper string.
    std::string name(p->NetworkHostname, strnlen(p->NetworkHostname, sizeof p->NetworkHostname));
    // An empty hostname gives an empty mDNS name, not ".local".
    std::string mdns = name.empty() ? std::string() : name + ".local";
    const char *wlan = get_wlan0_address();
    const std::string_view names[] = {net[0], net[1], name, mdns, wlan ? wlan : ""};
    return http_host_is_device(host, names, sizeof names / sizeof names[0]);
}

// A request without a connection (pages expanded outside the daemon) has
// no headers and no arguments.
const char *http_header(MHD_Connection *connection, const char *name)
{
    return connection ? MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) : nullptr;
}

const char *http_query(MHD_Connection *connection, const char *name)
{
    return connection ? MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name)
                      : nullptr;
}

uint32_t http_client_address(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // Only IPv4 peers give an address; an IPv6 peer or missing info gives 0.
    if (!info || !info->client_addr || info->client_addr->sa_family != AF_INET)
        return 0;
    sockaddr_in in;
    // Copying into a sockaddr_in reads the address without casting the generic sockaddr pointer;
    // the result stays in network byte order.
    std::memcpy(&in, info->client_addr, sizeof in);
    return in.sin_addr.s_addr;
}
