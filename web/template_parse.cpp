// The tag reader of the template engine (see template_parse.h).  Every index
// is checked against the view and against TEMPLATE_TAG_MAX.

#include "web/template_parse.h"

#include <cctype>

#include "web/http_parse.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool name_char(char c)
{
    return std::isalnum((unsigned char)c) || c == '/' || c == '-' || c == '_' || c == ':' ||
           c == '!';
}

const struct {
    const char *name;
    int kind;
} known_tags[] = {
    {"title", TAG_TITLE},   {"form", TAG_FORM},       {"/form", TAG_FORM_END},
    {"input", TAG_INPUT},   {"select", TAG_SELECT},   {"/select", TAG_SELECT_END},
    {"option", TAG_OPTION}, {"include", TAG_INCLUDE}, {"button", TAG_BUTTON},
};

} // namespace

int template_parse_tag(std::string_view text, TemplateTag *tag)
{
    if (text.size() > TEMPLATE_TAG_MAX)
        text = text.substr(0, TEMPLATE_TAG_MAX);
    if (text.empty() || text[0] != '<')
        return TAG_OTHER;
    size_t i = 1;
    while (i < text.size() && blank(text[i]))
        i++;
    size_t name_start = i;
    while (i < text.size() && name_char(text[i]) && !(i > name_start && text[i] == '/'))
        i++;
    std::string_view name = text.substr(name_start, i - name_start);
    int kind = TAG_OTHER;
    for (const auto &k : known_tags)
        if (http_equal_nocase(name, k.name))
            kind = k.kind;
    // The name must end the tag's first word: "<format>" is not "<form".
    if (kind == TAG_OTHER || i >= text.size() ||
        !(blank(text[i]) || text[i] == '>' || text[i] == '/'))
        return TAG_OTHER;

    tag->kind = kind;
    tag->name_end = i;
    tag->count = 0;
    while (true) {
        size_t attr_start = i;
        while (i < text.size() && blank(text[i]))
            i++;
        if (i >= text.size())
            return TAG_OTHER; // no '>' within reach
        if (text[i] == '>') {
            tag->attrs_end = attr_start;
            tag->length = i + 1;
            return kind;
        }
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>') {
            tag->attrs_end = attr_start;
            tag->length = i + 2;
            return kind;
        }
        size_t n0 = i;
        while (i < text.size() && !blank(text[i]) && text[i] != '=' && text[i] != '>' &&
               text[i] != '"' && text[i] != '\'' &&
               !(text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>'))
            i++;
        if (i == n0) {
            i++; // a stray '=' or quote: skipped, it belongs to no attribute
            continue;
        }
        TemplateAttr a{};
        a.name = text.substr(n0, i - n0);
        a.start = attr_start;
        a.end = i;
        size_t j = i;
        while (j < text.size() && blank(text[j]))
            j++;
        if (j < text.size() && text[j] == '=') {
            j++;
            while (j < text.size() && blank(text[j]))
                j++;
            if (j >= text.size())
                return TAG_OTHER;
            a.has_value = true;
            if (text[j] == '"' || text[j] == '\'') {
                char q = text[j++];
                size_t v0 = j;
                while (j < text.size() && text[j] != q)
                    j += text[j] == '\\' && j + 1 < text.size() && text[j + 1] == q ? 2 : 1;
                if (j >= text.size())
                    return TAG_OTHER; // unterminated value
                a.raw = text.substr(v0, j - v0);
                a.quote = q;
                j++;
            } else {
                size_t v0 = j;
                while (j < text.size() && !blank(text[j]) && text[j] != '>')
                    j++;
                a.raw = text.substr(v0, j - v0);
            }
            i = j;
            a.end = j;
        }
        // A tag with more attributes than the engine keeps is left as it is
        // rather than rewritten without some of them.
        if (tag->count >= TEMPLATE_ATTRS_MAX)
            return TAG_OTHER;
        tag->attrs[tag->count++] = a;
    }
}

void template_split(std::string_view text, TemplatePieces *out)
{
    out->pieces.clear();
    out->attrs.clear();
    size_t plain = 0; // where the text not yet in a piece starts
    TemplateTag tag;
    for (size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
        int kind = template_parse_tag(text.substr(lt), &tag);
        if (kind == TAG_OTHER)
            continue;
        if (lt > plain)
            out->pieces.push_back({plain, lt - plain, TAG_OTHER, 0, 0, 0, 0});
        out->pieces.push_back({lt, tag.length, kind, tag.name_end, tag.attrs_end,
                               (uint32_t)out->attrs.size(), tag.count});
        out->attrs.insert(out->attrs.end(), tag.attrs, tag.attrs + tag.count);
        plain = lt + tag.length;
        lt = plain - 1;
    }
    if (plain < text.size())
        out->pieces.push_back({plain, text.size() - plain, TAG_OTHER, 0, 0, 0, 0});
}

void template_piece_tag(const TemplatePieces &pieces, const TemplatePiece &piece,
                        TemplateTag *tag)
{
    tag->kind = piece.kind;
    tag->length = piece.length;
    tag->name_end = piece.name_end;
    tag->attrs_end = piece.attrs_end;
    tag->count = piece.count;
    for (int i = 0; i < piece.count; i++)
        tag->attrs[i] = pieces.attrs[piece.first_attr + i];
}

const TemplateAttr *template_attr(const TemplateTag *tag, std::string_view name)
{
    for (int i = 0; i < tag->count; i++)
        if (http_equal_nocase(tag->attrs[i].name, name))
            return &tag->attrs[i];
    return nullptr;
}

std::string template_attr_value(const TemplateTag *tag, std::string_view name)
{
    const TemplateAttr *a = template_attr(tag, name);
    std::string out;
    if (!a || !a->has_value)
        return out;
    for (size_t i = 0; i < a->raw.size(); i++) {
        if (a->quote && a->raw[i] == '\\' && i + 1 < a->raw.size() && a->raw[i + 1] == a->quote)
            continue;
        out += a->raw[i];
    }
    return out;
}
