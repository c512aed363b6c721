// AMF0, as RTMP commands carry it: a bounded reader of what players send
// and the builder of the server's replies from a format string.
//
// The reader takes one value at a time from a byte span; objects and arrays
// are stepped over whole (nesting at most AMF0_MAX_DEPTH deep), every
// length is checked against the bytes left, and a value that does not fit
// is an error, never a read past the end.
//
// The builder's format letters: '0' null, 'c' one raw byte, 'd' number from
// a double, 'i' raw u32 big-endian, 'n' number from an integer, 's' string
// (long string from 65536 bytes on; a null text gives null), 'x' raw u16
// big-endian, '{' an object whose values each take their property name from
// the argument before them, '}' its end.
//
// Used by the RTMP event loop (rtmp_server.cpp), the tests and the fuzz
// target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

enum {
    AMF0_NUMBER = 0,
    AMF0_BOOLEAN = 1,
    AMF0_STRING = 2,
    AMF0_OBJECT = 3,
    AMF0_NULL = 5,
    AMF0_UNDEFINED = 6,
    AMF0_REFERENCE = 7,
    AMF0_ECMA_ARRAY = 8,
    AMF0_OBJECT_END = 9,
    AMF0_STRICT_ARRAY = 10,
    AMF0_DATE = 11,
    AMF0_LONG_STRING = 12,
    AMF0_UNSUPPORTED = 13,
    AMF0_XML = 15,
    AMF0_TYPED_OBJECT = 16,
};
#define AMF0_MAX_DEPTH 16

struct AmfValue {
    uint8_t type;
    double number;          // AMF0_NUMBER, AMF0_DATE
    bool boolean;           // AMF0_BOOLEAN
    std::string_view text;  // AMF0_STRING, AMF0_LONG_STRING, AMF0_XML; points into the input
};

struct AmfReader {
    std::span<const uint8_t> data;
    size_t pos = 0;
    bool at_end() const { return pos >= data.size(); }
};

// The next value.  0, or -1 (the reader then stays where it was) when the
// bytes end early, the marker is unknown or objects nest too deep.
int amf_read(AmfReader *r, AmfValue *v);
// The property `name` of the object or ECMA array at the reader's position
// (left there): 0 with its value when found, -1 otherwise.
int amf_object_get(const AmfReader *r, std::string_view name, AmfValue *v);

// An argument of the builder.
struct RtmpArg {
    enum Kind { NUMBER, INTEGER, TEXT } kind;
    double d = 0;
    int64_t i = 0;
    const char *s = nullptr;
    RtmpArg(double v) : kind(NUMBER), d(v) {}
    RtmpArg(int v) : kind(INTEGER), i(v) {}
    RtmpArg(unsigned v) : kind(INTEGER), i(v) {}
    RtmpArg(long v) : kind(INTEGER), i(v) {}
    RtmpArg(const char *v) : kind(TEXT), s(v) {}
    RtmpArg(std::nullptr_t) : kind(TEXT) {}
};

// Appends the values of `format` to `out`.  0, or -1 (out unchanged) when
// the arguments do not match the letters or the braces do not pair.
int amf_build(std::vector<uint8_t> &out, const char *format, std::initializer_list<RtmpArg> args);
