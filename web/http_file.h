// Answers that are whole files: files of the web root that are not pages,
// and recorded files downloaded from a drive.  The body goes from the page
// cache to the socket (sendfile); the answer carries validators (ETag,
// Last-Modified) with "Cache-Control: no-cache", so a browser asks again each
// time and a copy it still holds is confirmed by a 304 without a body.
// Pages (templates) never get validators: they are filled per request.
//
// The validator parsers are pure functions over bounded views of the
// request's headers (fuzz/http_validators_fuzz.cpp).  Callers:
// serve_html_file (http_router.cpp) and get_download_func (file_pages.cpp),
// in the daemon's thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "web/httpd.h"

// Answers of web root files kept with their descriptors.
#define HTTP_KEPT_FILES 16

// Longest If-None-Match value looked at; a longer one matches nothing.
#define HTTP_VALIDATOR_MAX 2048

// The entity tag of a file's current content: its inode, size and
// modification time, quoted.
std::string http_file_etag(const struct stat &st);
// An HTTP-date (IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT") into out,
// which holds at least 30 bytes.
void http_format_date(time_t t, char *out);
// Parses an HTTP-date in any of its three forms (IMF-fixdate, RFC 850,
// asctime).  0 and *t, or -1 when the text is not one.
int http_parse_date(std::string_view text, time_t *t);
// Whether an If-None-Match value ("*" or a list of entity tags, weak or not)
// names etag under the weak comparison.  A value that does not parse names
// nothing.
bool http_etag_listed(std::string_view header, std::string_view etag);
// Whether a GET of a file with this tag and modification time may be
// answered 304: If-None-Match decides when present (either may be NULL);
// else an If-Modified-Since date at or after the modification time and not
// after now.
bool http_not_modified(const char *if_none_match, const char *if_modified_since,
                       std::string_view etag, time_t modified, time_t now);

// Answers a file of the web root (host path; name gives its content type,
// get_mime_type): 0 when there is no such regular file, else the queue
// result.  The answer of a file asked for often is kept, with its open
// descriptor, while stat() finds the same file (HTTP_KEPT_FILES at most,
// none changed within the last two seconds); queued again, it saves the
// open, the headers and the close of every request.
int http_queue_web_file(MHD_Connection *connection, const std::string &host, const char *name);

// Lets go of every kept answer and its descriptor (a connection still
// sending one keeps it until done); the daemon's stop calls it.
void http_kept_files_release(void);

// Answers 200 with the file fd (owned from here on, closed in every case),
// its content type (none when NULL) and validators, or 304 when the
// request's conditions say the client's copy is current.  disposition: a
// Content-Disposition value, or NULL.
int http_queue_file(MHD_Connection *connection, int fd, const struct stat &st, const char *type,
                    const char *disposition);
