// AMF0 reading and building (see rtmp_amf.h).
#include "streaming/rtmp_amf.h"

#include <cstring>

#include "platform/bytes.h"

namespace {

// Compares n with the bytes left rather than pos + n with the size, so a huge length cannot wrap
// around; pos never passes the end, so the subtraction cannot go below zero.
bool take(AmfReader *r, size_t n, const uint8_t **p)
{
    if (n > r->data.size() - r->pos)
        return false;
    *p = r->data.data() + r->pos;
    r->pos += n;
    return true;
}

bool u16(AmfReader *r, uint32_t *v)
{
    const uint8_t *p;
    if (!take(r, 2, &p))
        return false;
    *v = bytes_rb16(p);
    return true;
}

bool u32(AmfReader *r, uint32_t *v)
{
    const uint8_t *p;
    if (!take(r, 4, &p))
        return false;
    *v = bytes_rb32(p);
    return true;
}

// An AMF0 number is the 8-byte big-endian bit pattern of a double: the bits are read as a u64 and
// copied into the double unchanged, not converted.
bool number(AmfReader *r, double *d)
{
    const uint8_t *p;
    if (!take(r, 8, &p))
        return false;
    uint64_t bits = bytes_rb64(p);
    memcpy(d, &bits, sizeof *d);
    return true;
}

// The view points into the reader's bytes without copying, so it is valid only as long as that
// data is.
bool text(AmfReader *r, uint32_t n, std::string_view *t)
{
    const uint8_t *p;
    if (!take(r, n, &p))
        return false;
    *t = std::string_view(reinterpret_cast<const char *>(p), n);
    return true;
}

bool value(AmfReader *r, AmfValue *v, int depth);

// Properties up to the end marker (00 00 09).
bool properties(AmfReader *r, int depth)
{
    // Each property is a u16 name length, the name and a value; the loop ends only at an empty
    // name followed by the end marker, or at an error.
    for (;;) {
        uint32_t len;
        std::string_view name;
        if (!u16(r, &len) || !text(r, len, &name))
            return false;
        if (len == 0) {
            const uint8_t *p;
            if (!take(r, 1, &p))
                return false;
            if (*p == AMF0_OBJECT_END)
                return true;
            r->pos--; // an empty name with a value: rare, but allowed
        }
        // Property values are only stepped over; depth is passed on unchanged because the caller
        // already added one for this object.
        AmfValue ignored;
        if (!value(r, &ignored, depth))
            return false;
    }
}

bool value(AmfReader *r, AmfValue *v, int depth)
{
    // Depth 0 is the value amf_read asks for and each object or array adds one for its members, so
    // the recursion stops at AMF0_MAX_DEPTH levels.
    if (depth > AMF0_MAX_DEPTH)
        return false;
    const uint8_t *p;
    if (!take(r, 1, &p))
        return false;
    *v = AmfValue{*p, 0, false, {}};
    uint32_t n;
    switch (*p) {
    case AMF0_NUMBER:
        return number(r, &v->number);
    case AMF0_BOOLEAN:
        if (!take(r, 1, &p))
            return false;
        v->boolean = *p != 0;
        return true;
    case AMF0_STRING:
        return u16(r, &n) && text(r, n, &v->text);
    case AMF0_LONG_STRING:
    case AMF0_XML:
        return u32(r, &n) && text(r, n, &v->text);
    case AMF0_NULL:
    case AMF0_UNDEFINED:
    case AMF0_UNSUPPORTED:
        return true;
    // Only the u16 index is read; the reference is not resolved and v carries no payload.
    case AMF0_REFERENCE:
        return u16(r, &n);
    case AMF0_DATE:
        // The two bytes that follow the date's number are skipped.
        return number(r, &v->number) && take(r, 2, &p);
    case AMF0_OBJECT:
        return properties(r, depth + 1);
    case AMF0_ECMA_ARRAY:
        // The entry count is not used: entries run up to the end marker, as in an object.
        return u32(r, &n) && properties(r, depth + 1);
    case AMF0_TYPED_OBJECT: {
        std::string_view cls;
        return u16(r, &n) && text(r, n, &cls) && properties(r, depth + 1);
    }
    case AMF0_STRICT_ARRAY: {
        if (!u32(r, &n))
            return false;
        AmfValue item;
        // Every item takes at least its marker byte, so the count cannot
        // outrun the input.
        for (uint32_t i = 0; i < n; i++)
            if (!value(r, &item, depth + 1))
                return false;
        return true;
    }
    default:
        return false; // movie clip, AMF3 switch and unknown markers
    }
}

// Writes big-endian into the caller's vector; number and string put their type marker first, the
// raw helpers write bytes only.
struct Builder {
    std::vector<uint8_t> &out;
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint32_t v)
    {
        uint8_t b[2];
        bytes_wb16(b, uint16_t(v));
        out.insert(out.end(), b, b + 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4];
        bytes_wb32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    void bytes(const char *s, size_t n) { out.insert(out.end(), s, s + n); }
    void number(double d)
    {
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        u8(AMF0_NUMBER);
        // The high word first, then the low one, gives the same 8 big-endian bytes that number()
        // reads.
        u32(uint32_t(bits >> 32));
        u32(uint32_t(bits));
    }
    void string(const char *s)
    {
        if (!s) {
            u8(AMF0_NULL);
            return;
        }
        size_t n = strlen(s);
        // From 65536 bytes on, the u16 length cannot hold the size: e.g. 70000 bytes give marker
        // 12 and u32 length 00 01 11 70.
        if (n >= 65536) {
            u8(AMF0_LONG_STRING);
            u32(uint32_t(n));
        } else {
            u8(AMF0_STRING);
            u16(uint32_t(n));
        }
        bytes(s, n);
    }
};

} // namespace

int amf_read(AmfReader *r, AmfValue *v)
{
    // On failure the position goes back to start, but v may already have been overwritten.
    size_t start = r->pos;
    if (!value(r, v, 0)) {
        r->pos = start;
        return -1;
    }
    return 0;
}

int amf_object_get(const AmfReader *from, std::string_view name, AmfValue *v)
{
    // Works on a copy, so the caller's position stays at the object.
    AmfReader r = *from;
    const uint8_t *p;
    uint32_t n;
    if (!take(&r, 1, &p) || (*p != AMF0_OBJECT && *p != AMF0_ECMA_ARRAY))
        return -1;
    if (*p == AMF0_ECMA_ARRAY && !u32(&r, &n))
        return -1;
    for (;;) {
        std::string_view key;
        if (!u16(&r, &n) || !text(&r, n, &key))
            return -1;
        // Peeks at the marker without taking it; an empty name followed by anything else is an
        // ordinary property.
        if (n == 0 && r.pos < r.data.size() && r.data[r.pos] == AMF0_OBJECT_END)
            return -1;
        AmfValue item;
        // The first property whose name matches wins.
        if (!value(&r, &item, 1))
            return -1;
        if (key == name) {
            *v = item;
            return 0;
        }
    }
}

int amf_build(std::vector<uint8_t> &out, const char *format, std::initializer_list<RtmpArg> args)
{
    // Everything appended from here is cut off again if the format and arguments do not match.
    size_t start = out.size();
    Builder b{out};
    const RtmpArg *a = args.begin();
    int depth = 0;
    auto next = [&](const RtmpArg **arg) {
        if (a == args.end())
            return false;
        *arg = a++;
        return true;
    };
    // A double given to 'c', 'x', 'i' or 'n' is truncated toward zero: 2.9 gives 2.
    auto integer = [](const RtmpArg *arg) { return arg->kind == RtmpArg::NUMBER ? int64_t(arg->d) : arg->i; };
    bool ok = true;
    for (const char *f = format; ok && *f; f++) {
        const RtmpArg *arg = nullptr;
        // Inside an object each letter but '}' first takes a text argument as its name: "{s}" with
        // "app", "live" gives the object marker, name app, string live, 00 00 09.
        if (depth > 0 && *f != '}') {
            // Inside an object every value follows its property name.
            const RtmpArg *key;
            if (!next(&key) || key->kind != RtmpArg::TEXT || !key->s) {
                ok = false;
                break;
            }
            size_t n = strlen(key->s);
            // Names longer than 65535 bytes are cut to 65535.
            b.u16(uint32_t(n < 65535 ? n : 65535));
            b.bytes(key->s, n < 65535 ? n : 65535);
        }
        switch (*f) {
        case '0':
            b.u8(AMF0_NULL);
            break;
        case '{':
            b.u8(AMF0_OBJECT);
            depth++;
            break;
        case '}':
            if (depth == 0) {
                ok = false;
                break;
            }
            depth--;
            b.u16(0);
            b.u8(AMF0_OBJECT_END);
            break;
        case 'c':
        case 'x':
        case 'i':
        case 'n':
            if (!next(&arg) || arg->kind == RtmpArg::TEXT) {
                ok = false;
                break;
            }
            if (*f == 'c')
                b.u8(uint8_t(integer(arg)));
            else if (*f == 'x')
                b.u16(uint32_t(integer(arg)) & 0xFFFF);
            else if (*f == 'i')
                b.u32(uint32_t(integer(arg)));
            else
                b.number(double(integer(arg)));
            break;
        case 'd':
            if (!next(&arg) || arg->kind == RtmpArg::TEXT) {
                ok = false;
                break;
            }
            b.number(arg->kind == RtmpArg::NUMBER ? arg->d : double(arg->i));
            break;
        case 's':
            if (!next(&arg) || arg->kind != RtmpArg::TEXT) {
                ok = false;
                break;
            }
            b.string(arg->s);
            break;
        default:
            ok = false;
        }
    }
    // Extra arguments or an unclosed '{' also fail: "{" alone leaves depth at 1.
    if (!ok || depth != 0 || a != args.end()) {
        out.resize(start);
        return -1;
    }
    return 0;
}
