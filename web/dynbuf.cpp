// The growing page buffer (see dynbuf.h).

#include "web/dynbuf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "web/http_parse.h"

DynBuf::~DynBuf()
{
    // Only an owned buffer is freed; borrowed bytes stay with whoever passed them to dynbuf_refer.
    if (owned)
        std::free(data);
}

namespace {

// Makes room for want more bytes; returns how many of them fit.
size_t make_room(DynBuf *b, size_t want)
{
    // A borrowed buffer becomes owned and empty, then the recursive call allocates from nothing,
    // since realloc of a null pointer allocates. If that copy cannot be made whole, length stays 0
    // and the borrowed bytes are dropped.
    if (!b->owned) {
        // Take a copy of the borrowed bytes before writing.
        const char *borrowed = b->data;
        size_t n = b->length;
        b->data = nullptr;
        b->capacity = 0;
        b->length = 0;
        b->owned = true;
        if (n && make_room(b, n) == n) {
            std::memcpy(b->data, borrowed, n);
            b->length = n;
        }
    }
    if (b->capacity - b->length >= want)
        return want;
    size_t need = b->length + want;
    // Rounding up to a multiple of DYNBUF_STEP means a run of small appends reallocates once per
    // step rather than once per append.
    size_t grown = (need + DYNBUF_STEP - 1) / DYNBUF_STEP * DYNBUF_STEP;
    // Past the limit the buffer still grows up to it, and the rest is cut.
    size_t target = grown <= b->limit ? grown : b->limit;
    // Once capacity has reached the limit, no realloc happens: p stays null and the call falls
    // through to report the room that is left.
    char *p = target > b->capacity ? static_cast<char *>(std::realloc(b->data, target)) : nullptr;
    if (p) {
        b->data = p;
        b->capacity = target;
    }
    // The caller gets the room that remains, so it writes the part that fits. The log line is
    // written only on the first cut until dynbuf_reset clears the flag.
    if (!p || target < grown) {
        if (!b->cut)
            log_printf("dynamic buffer failed to reallocate %zu bytes\n", grown);
        b->cut = true;
        return b->capacity - b->length;
    }
    return want;
}

} // namespace

size_t dynbuf_append(DynBuf *buffer, const char *text, size_t length)
{
    if (!text || !length)
        return 0;
    size_t n = make_room(buffer, length);
    if (n < length)
        buffer->cut = true;
    if (n)
        std::memcpy(buffer->data + buffer->length, text, n);
    buffer->length += n;
    return n;
}

size_t dynbuf_append(DynBuf *buffer, std::string_view text)
{
    return dynbuf_append(buffer, text.data(), text.size());
}

size_t dynbuf_printf(DynBuf *buffer, const char *format, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    // vsnprintf's count leaves out the terminator, so the text fits the stack buffer when it is
    // below 512.
    if ((size_t)n < sizeof small)
        return dynbuf_append(buffer, small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    // The first pass used up ap, so it is started again for the second formatting into the
    // exact-sized string.
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    return dynbuf_append(buffer, big.data(), (size_t)n);
}

size_t dynbuf_append_text(DynBuf *buffer, const char *text)
{
    return text ? dynbuf_append(buffer, text, std::strlen(text)) : 0;
}

size_t dynbuf_append_html(DynBuf *buffer, std::string_view text)
{
    std::string escaped;
    html_escape_append(escaped, text);
    return dynbuf_append(buffer, escaped);
}

size_t dynbuf_append_url(DynBuf *buffer, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Letters, digits and -._~ are kept. Any other byte becomes '%' and two uppercase hex
        // digits, so a space becomes "%20".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return dynbuf_append(buffer, out);
}

void dynbuf_reset(DynBuf *buffer)
{
    // A borrowed pointer is only forgotten. An owned allocation is kept, with its capacity, for
    // the next page.
    if (!buffer->owned) {
        buffer->data = nullptr;
        buffer->capacity = 0;
        buffer->owned = true;
    }
    buffer->length = 0;
    buffer->cut = false;
}

void dynbuf_refer(DynBuf *buffer, const char *data, size_t length)
{
    if (buffer->owned)
        std::free(buffer->data);
    buffer->data = const_cast<char *>(data);
    buffer->length = length;
    // Setting capacity to the length leaves no spare room, so the first append makes make_room
    // copy the bytes into an owned buffer.
    buffer->capacity = length;
    buffer->owned = false;
}

char *dynbuf_release(DynBuf *buffer, size_t *length)
{
    // A borrowed or empty buffer hands nothing over. Otherwise the caller owns the realloc'd block
    // and frees it with free, and the buffer is left owned and empty.
    if (!buffer->owned || !buffer->data) {
        *length = 0;
        return nullptr;
    }
    char *p = buffer->data;
    *length = buffer->length;
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    return p;
}
