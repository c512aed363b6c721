// The language table: 413 texts by number, the built-in English ones and
// those a language file puts over them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/log.h"
#include "platform/host.h"
#include "recording/filesys.h"
#include "ui/ui.h"

namespace {

const char *const kDefaultTexts[UI_TEXT_COUNT] = {
#include "ui/ui_text_table.inc"
};

// Live texts: a pointer equal to the default entry is never freed.  Only the
// overlay thread changes the table; readers on other threads (the keypad's
// action names) see whole pointers.
std::atomic<const char *> live_texts[UI_TEXT_COUNT];
std::once_flag live_once;
std::mutex live_lock;
std::vector<std::unique_ptr<char, decltype(&free)>> retired_texts;

void live_init(void)
{
    std::call_once(live_once, [] {
        for (int n = 0; n < UI_TEXT_COUNT; n++)
            live_texts[n] = kDefaultTexts[n];
    });
}

void set_text(int n, const char *text)
{
    const char *old = live_texts[n].exchange(text);
    // A reader on another thread (the keypad's action names, the web) may
    // still hold a replaced text, so replaced texts are kept, not freed; a
    // language change is rare and its texts are small.
    if (old != kDefaultTexts[n] && old != text)
        retired_texts.emplace_back(const_cast<char *>(old), &free);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The printf conversions of a text ("%8.2f" -> "%8.2f"), in order, with
// "%%" left out.  Two texts can stand for each other as formats when these
// are equal.
std::string conversions(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        const char *q = p + 1;
        while (*q && strchr("-+ #0123456789.*hlLqjzt", *q))
            q++;
        out.append(p, (size_t)(q - p) + (*q ? 1 : 0));
        out.push_back('|');
        if (!*q)
            break;
        p = q;
    }
    return out;
}

} // namespace

const char *ui_text(int n)
{
    live_init();
    if (n < 0 || n >= UI_TEXT_COUNT)
        return "";
    return live_texts[n].load();
}

const char *ui_default_text(int n) { return n >= 0 && n < UI_TEXT_COUNT ? kDefaultTexts[n] : ""; }

void ui_reset_language(void)
{
    live_init();
    std::lock_guard<std::mutex> lock(live_lock);
    for (int n = 0; n < UI_TEXT_COUNT; n++)
        set_text(n, kDefaultTexts[n]);
}

int ui_parse_language(const char *data, size_t length)
{
    live_init();
    std::lock_guard<std::mutex> lock(live_lock);
    int n = 0;
    size_t pos = 0;
    while (pos < length && n < UI_TEXT_COUNT) {
        // One read of at most 79 characters: a longer line goes on as the
        // next read, as a line-limited reader would give it.
        size_t end = pos;
        while (end < length && end - pos < 79 && data[end] != '\n')
            end++;
        if (end < length && data[end] == '\n')
            end++;
        size_t a = pos, b = end;
        pos = end;
        while (a < b && is_space(data[a]))
            a++;
        while (b > a && is_space(data[b - 1]))
            b--;
        if (a == b || data[a] == '#')
            continue;
        if (memchr(data + a, '\0', b - a) != nullptr) {
            n++;
            continue; // a NUL inside a line: the text keeps its default
        }
        std::string text(data + a, b - a);
        if (conversions(text.c_str()) != conversions(kDefaultTexts[n])) {
            log_printf("%s: text %d \"%s\" does not match the format of \"%s\"\n", "load_language_file", n,
                       text.c_str(), kDefaultTexts[n]);
            set_text(n, kDefaultTexts[n]);
            n++;
            continue;
        }
        char *copy = strdup(text.c_str());
        if (copy == nullptr) {
            log_printf("%s: Failed to allocate string\n", "load_language_file");
            break;
        }
        set_text(n, copy);
        n++;
    }
    int taken = n;
    for (; n < UI_TEXT_COUNT; n++)
        set_text(n, kDefaultTexts[n]);
    return taken;
}

int load_language_file(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr || strlen(name) > 40) {
        log_printf("%s: refused language name %s\n", "load_language_file", name);
        return -1;
    }
    char path[64];
    if (snprintf(path, sizeof path, "/usr/html/lang/%s.txt", name) >= 58)
        return -1;
    FILE *f = fopen(host_path(path).c_str(), "rb");
    if (f == nullptr)
        return -1;
    // A language file is small (413 lines of at most 79 characters).
    std::string data;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && data.size() < 256 * 1024)
        data.append(chunk, got);
    fclose(f);
    int n = ui_parse_language(data.data(), data.size());
    log_printf("%s: %s %d texts\n", "load_language_file", path, n);
    return 0;
}

std::string ui_english_text(void)
{
    std::string text;
    for (int n = 0; n < UI_TEXT_COUNT; n++)
        text.append(kDefaultTexts[n]).append("\r\n");
    return text;
}

int ui_write_english_file(void)
{
    // At the root of the external drive, else the internal one, where a
    // user takes it from to translate it.
    int device = filesys_present(1) ? 1 : filesys_present(0) ? 0 : -1;
    if (device < 0)
        return -1;
    std::string text = ui_english_text();
    if (filesys_write_file(device, "English.txt", text.data(), text.size()) != 0)
        return -1;
    log_printf("%s: English.txt written to the %s drive\n", "ui_write_english_file", device ? "external" : "internal");
    return device;
}
