// The tag reader of the template engine: finds the tags the engine acts on
// in page text and splits them into attributes, without allocating.
//
// Page text comes from the web root, which the custom web content upload can
// fill, so it is outside input: every scan is bounded by the view and by
// TEMPLATE_TAG_MAX, and a tag that does not close within that many bytes is
// plain text.  Attribute syntax: white space around '=', values in double
// or single quotes (a backslash before the quote character escapes it) or
// unquoted up to a blank or the tag's end.  A page is split into its tags
// once (template_split) and kept so by the page cache.  Pure functions;
// fuzzed by fuzz/template_fuzz.cpp.  Used by web/template.cpp and
// web/template_cache.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define TEMPLATE_TAG_MAX 4096
#define TEMPLATE_ATTRS_MAX 32

// The tags the engine acts on.
enum TemplateTagKind {
    TAG_OTHER = 0,
    TAG_TITLE,
    TAG_FORM,
    TAG_FORM_END,
    TAG_INPUT,
    TAG_SELECT,
    TAG_SELECT_END,
    TAG_OPTION,
    TAG_INCLUDE,
    TAG_BUTTON,
};

struct TemplateAttr {
    std::string_view name;
    std::string_view raw;   // the value as written, without its quotes
    char quote;             // '"', '\'' or 0 (unquoted or no value)
    bool has_value;
    size_t start;           // span of the attribute in the tag text,
    size_t end;             // from the blanks before it to its last byte
};

struct TemplateTag {
    int kind;               // TemplateTagKind
    size_t length;          // bytes from '<' to '>' inclusive
    size_t name_end;        // end of "<name" (attributes follow)
    size_t attrs_end;       // where a closing "/" or ">" starts
    int count;              // attributes read (at most TEMPLATE_ATTRS_MAX)
    TemplateAttr attrs[TEMPLATE_ATTRS_MAX];
};

// Reads the tag that starts at text[0] == '<'.  Returns its kind, with *tag
// filled for every kind but TAG_OTHER; TAG_OTHER when the tag is none the
// engine acts on or does not close within TEMPLATE_TAG_MAX bytes.
int template_parse_tag(std::string_view text, TemplateTag *tag);

// A page's text split once into what the engine goes through per request:
// runs of text copied as they are, and the tags it acts on with their
// attributes (views into the text that was split, which must outlive them).
struct TemplatePiece {
    size_t start;           // in the text
    size_t length;
    int kind;               // TAG_OTHER: text copied as it is
    size_t name_end;        // of the tag, as in TemplateTag
    size_t attrs_end;
    uint32_t first_attr;    // in TemplatePieces::attrs
    int count;
};

struct TemplatePieces {
    std::vector<TemplatePiece> pieces;
    std::vector<TemplateAttr> attrs;
};

// Splits text as the engine reads it: a tag at each '<' that
// template_parse_tag takes, text in between.  The pieces cover the text
// from its start to its end, in order.
void template_split(std::string_view text, TemplatePieces *out);
// The tag of a piece that is one, as template_parse_tag read it.
void template_piece_tag(const TemplatePieces &pieces, const TemplatePiece &piece,
                        TemplateTag *tag);

// The attribute of that name (ignoring case), else NULL.
const TemplateAttr *template_attr(const TemplateTag *tag, std::string_view name);
// The attribute's value with the escaping backslashes removed ("" when the
// attribute is absent or has no value).
std::string template_attr_value(const TemplateTag *tag, std::string_view name);
