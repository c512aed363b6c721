// DynBuf: the growing text buffer that web pages are built in.  The template
// engine, the generators of generated rows and the file and log pages append
// to one, and the web server answers it whole.
//
// It grows in steps of 4096 bytes up to its limit.  A growth that fails (or
// would pass the limit) is logged once per buffer, keeps the old capacity and
// cuts the append to what still fits, so that a page that grew too large is
// sent cut instead of failing the request.  The limit bounds what one page
// may take from memory whatever a template or a drive holds.
//
// The buffer owns its bytes (freed with it) unless it was pointed at bytes
// of someone else with dynbuf_refer; the first append then takes a copy.
#pragma once

#include <cstddef>
#include <string_view>

#define DYNBUF_STEP 4096
// Largest page the web server builds in memory.
#define DYNBUF_LIMIT (8u << 20)

struct DynBuf {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    const char *content_type = nullptr; // NULL: "text/html"
    bool owned = true;
    size_t limit = DYNBUF_LIMIT;        // tests lower it to make growth fail
    bool cut = false;                   // an append did not fit

    DynBuf() = default;
    ~DynBuf();
    DynBuf(const DynBuf &) = delete;
    DynBuf &operator=(const DynBuf &) = delete;

    std::string_view view() const { return {data ? data : "", length}; }
};

// Each returns the number of bytes appended (fewer than asked when cut).
size_t dynbuf_append(DynBuf *buffer, const char *text, size_t length);
size_t dynbuf_append(DynBuf *buffer, std::string_view text);
size_t dynbuf_printf(DynBuf *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// A NULL text is skipped.
size_t dynbuf_append_text(DynBuf *buffer, const char *text);
// Appends with ' < > " & written as entities.
size_t dynbuf_append_html(DynBuf *buffer, std::string_view text);
// Appends with every byte outside [A-Za-z0-9-._~] written as %XX, for a
// name inside a URL.
size_t dynbuf_append_url(DynBuf *buffer, std::string_view text);
// Empties the buffer, keeping its memory.
void dynbuf_reset(DynBuf *buffer);
// Points the buffer at bytes it does not own (they must outlive the answer).
void dynbuf_refer(DynBuf *buffer, const char *data, size_t length);
// Hands the bytes over to the caller, who frees them with free(); the buffer
// is empty afterwards.  NULL when it holds nothing of its own.
char *dynbuf_release(DynBuf *buffer, size_t *length);
