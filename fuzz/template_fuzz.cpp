// Feeds arbitrary bytes to the template engine as the text of a page: the
// tag reader at every '<' (a tag's length and every attribute lie inside
// the text), the split into pieces that pages are kept as, then the whole
// expansion for a request of the level the first
// byte chooses (includes of rows and files, forms, inputs, options), into a
// buffer with a small limit.  Also the Content-Disposition of a download
// name, which must never hold a control character.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/dynbuf.h"
#include "web/http_parse.h"
#include "web/template.h"
#include "web/template_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text((const char *)data + 1, size - 1);
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        TemplateTag tag;
        std::string_view rest = text.substr(at);
        if (template_parse_tag(rest, &tag) == TAG_OTHER)
            continue;
        if (tag.length > rest.size() || tag.length > TEMPLATE_TAG_MAX || tag.attrs_end > tag.length ||
            tag.count > TEMPLATE_ATTRS_MAX)
            abort();
        for (int i = 0; i < tag.count; i++) {
            const TemplateAttr &a = tag.attrs[i];
            if (a.start > a.end || a.end > tag.attrs_end || a.name.data() < rest.data() ||
                a.raw.data() + a.raw.size() > rest.data() + tag.length)
                abort();
        }
    }

    // The split a page is kept as: pieces cover the text in order, and each
    // tag piece is what the tag reader finds at its place.
    TemplatePieces pieces;
    template_split(text, &pieces);
    size_t covered = 0;
    for (const TemplatePiece &p : pieces.pieces) {
        if (p.start != covered || p.length == 0 || p.start + p.length > text.size() ||
            p.first_attr + (size_t)p.count > pieces.attrs.size())
            abort();
        covered += p.length;
        if (p.kind == TAG_OTHER)
            continue;
        TemplateTag tag;
        if (template_parse_tag(text.substr(p.start), &tag) != p.kind || tag.length != p.length)
            abort();
    }
    if (covered != text.size())
        abort();

    HttpRequest request{};
    request.url = "/fuzz.htm";
    request.level = data[0] % 7;
    DynBuf out;
    out.limit = 1 << 16;
    TemplateState state{&request};
    template_expand_text(&out, &state, text);
    if (out.length > out.limit)
        abort();

    std::string header = http_attachment_header(text);
    for (unsigned char c : header)
        if (c < 0x20 || c == 0x7f)
            abort();
    return 0;
}
