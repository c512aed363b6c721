// The pages of the web root (www/) through the template engine, for users
// of every level: every page answers and leaves no template tag behind;
// every setting that can be written is reachable from a form of some page
// for a user at the level that may write it; and a settings form saved as
// it was shown is accepted and changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/params.h"
#include "tests/web/http_fixture.h"
#include "web/httpd.h"
#include "web/template.h"

namespace stdfs = std::filesystem;

namespace {

// One control of a form as the browser would post it.
struct Control {
    std::string tag, type, name, value;
    bool checked = false;
    std::vector<std::pair<std::string, bool>> options; // value, selected
};
struct Form {
    std::string action;
    std::vector<Control> controls;
};

std::string attr(const std::string &tag, const char *name)
{
    std::smatch m;
    std::regex re(std::string("\\s") + name + "\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))",
                  std::regex::icase);
    if (!std::regex_search(tag, m, re))
        return "";
    return m[2].matched ? m[2].str() : m[3].matched ? m[3].str() : m[4].str();
}

bool has_attr(const std::string &tag, const char *name)
{
    return std::regex_search(tag, std::regex(std::string("\\s") + name + "(\\s|=|>|/)",
                                             std::regex::icase));
}

std::string unescape(std::string s)
{
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
            s.replace(at, std::strlen(from), to);
    return s;
}

// The forms of a page, read with a few patterns: enough for the pages of
// this system, which the template engine wrote.
std::vector<Form> forms_of(const std::string &html)
{
    std::vector<Form> forms;
    std::regex tags("<(/?form|input|select|/select|option|button)\\b[^>]*>", std::regex::icase);
    bool in_form = false;
    Control *select = nullptr;
    for (std::sregex_iterator it(html.begin(), html.end(), tags), end; it != end; ++it) {
        std::string tag = it->str(), kind = (*it)[1];
        for (char &c : kind)
            c = (char)std::tolower((unsigned char)c);
        if (kind == "form") {
            forms.push_back({attr(tag, "action"), {}});
            in_form = true;
        } else if (kind == "/form") {
            in_form = false;
        } else if (!in_form) {
            continue;
        } else if (kind == "select") {
            forms.back().controls.push_back({"select", "", attr(tag, "name"), "", false, {}});
            select = &forms.back().controls.back();
        } else if (kind == "/select") {
            select = nullptr;
        } else if (kind == "option" && select) {
            select->options.push_back({unescape(attr(tag, "value")), has_attr(tag, "selected")});
        } else if (kind == "input" || kind == "button") {
            Control c{kind, attr(tag, "type"), attr(tag, "name"), unescape(attr(tag, "value")),
                      has_attr(tag, "checked"), {}};
            forms.back().controls.push_back(c);
            select = nullptr;
        }
    }
    return forms;
}

std::string url_encode(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class PagesTest : public HttpFixture {
protected:
    std::map<int, std::string> as_level;
    std::vector<std::string> pages;

    void SetUp() override
    {
        HttpFixture::SetUp();
        stdfs::copy(std::string(R8126_SOURCE_DIR) + "/www", root + "/usr/html",
                    stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
        add_user(3, "operator", 3, "op");
        // Every slot named, so that the users table names every user row.
        for (int i = 4; i < 10; i++)
            add_user(i, ("user" + std::to_string(i)).c_str(), 1, "pw");
        restart_mask_take();
        as_level[1] = "Authorization: " + http_basic("viewer", "view") + "\r\n";
        as_level[3] = "Authorization: " + http_basic("operator", "op") + "\r\n";
        as_level[4] = "Authorization: " + http_basic("config", "cfg") + "\r\n";
        as_level[5] = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
        for (const auto &e : stdfs::directory_iterator(root + "/usr/html")) {
            std::string name = e.path().filename();
            // Rows of the URL table (the update status page) are answered by
            // their handlers, not as files.
            if (name.ends_with(".htm") && name != "header.htm" && name != "footer.htm" &&
                !find_url_entry(name.c_str()))
                pages.push_back(name);
        }
        std::sort(pages.begin(), pages.end());
        ASSERT_GT(pages.size(), 20u);
    }
    std::string fetch(const std::string &page, int level)
    {
        int saved = block.GuestPermission;
        if (level == 0)
            block.GuestPermission = 0;
        HttpReply r = http_get(port, "/" + page, level ? as_level.at(level) : "");
        block.GuestPermission = saved;
        EXPECT_EQ(r.status, 200) << page << " at level " << level;
        return r.body;
    }
    const char *prefix_of(const std::string &action)
    {
        const UrlEntry *row = find_url_entry(action.c_str());
        if (!row || row->post != post_processor_func)
            return nullptr;
        return row->arg_kind == URL_ARG_TEXT ? row->text : "";
    }
};

TEST_F(PagesTest, EveryPageAnswersForEveryLevelWithItsTagsExpanded)
{
    for (const std::string &page : pages) {
        for (int level : {0, 1, 3, 4, 5}) {
            std::string body = fetch(page, level);
            for (const char *left : {"<include", " require ", "permission="})
                EXPECT_EQ(body.find(left), std::string::npos) << page << " " << level << ": " << left;
            EXPECT_NE(body.find("</html>"), std::string::npos) << page << " " << level;
            EXPECT_NE(body.find("<title>"), std::string::npos) << page;
        }
        // A guest below a page's forms sees the refusal, an administrator the page.
        EXPECT_EQ(fetch(page, 5).find("<h1>Unauthorized</h1>"), std::string::npos) << page;
    }
    EXPECT_NE(fetch("admin_users.htm", 4).find("<h1>Unauthorized</h1>"), std::string::npos);
    EXPECT_NE(fetch("setup_streama.htm", 1).find("<h1>Unauthorized</h1>"), std::string::npos);
    EXPECT_NE(fetch("setup_streama.htm", 4).find("name=\"BitRate\""), std::string::npos);
    EXPECT_EQ(fetch("control_recording.htm", 1).find("<h1>Unauthorized</h1>"), std::string::npos);
}

TEST_F(PagesTest, EveryWritableSettingHasAFormAtItsLevel)
{
    // What each level finds in the forms of all the pages.
    std::map<int, std::set<std::string>> reachable;
    for (int level : {0, 1, 3, 4, 5}) {
        for (const std::string &page : pages) {
            for (const Form &f : forms_of(fetch(page, level))) {
                const char *prefix = prefix_of(f.action);
                if (!prefix)
                    continue;
                for (const Control &c : f.controls)
                    if (!c.name.empty() && c.type != "hidden")
                        reachable[level].insert(prefix + c.name);
            }
        }
    }
    int checked = 0;
    for (int row = 0; row < PARAM_COUNT; row++) {
        const ParamDef &d = param_table[row];
        bool writable = d.type != PARAM_ACTION || d.parse;
        if (!writable)
            continue;
        checked++;
        int level = d.write_level == 2 ? 3 : (int)d.write_level;
        ASSERT_TRUE(reachable.count(level)) << d.name << " level " << d.write_level;
        EXPECT_TRUE(reachable[level].count(d.name))
            << d.name << " has no form for level " << d.write_level;
    }
    EXPECT_GT(checked, 250);
}

// A setting whose numbers stand for named choices is offered as a select of
// exactly those choices (within its range) wherever a page shows it, and
// every family of named values is offered on some page.
TEST_F(PagesTest, SettingsWithNamedValuesAreChoicesOnEveryPage)
{
    const SettingChoices *families;
    int count = setting_choice_families(&families);
    std::set<std::string> offered;
    for (const std::string &page : pages) {
        for (const Form &f : forms_of(fetch(page, 5))) {
            const char *prefix = prefix_of(f.action);
            if (!prefix)
                continue;
            for (const Control &c : f.controls) {
                std::string full = prefix + c.name;
                const SettingChoices *named = setting_choices(full.c_str());
                if (!named || c.type == "hidden")
                    continue;
                offered.insert(named->family);
                ASSERT_EQ(c.tag, "select") << page << ": " << full << " is a bare " << c.type;
                int lo = 0, hi = 0;
                param_get_limits(full.c_str(), &lo, &hi, nullptr);
                std::set<std::string> want, have;
                for (int i = 0; i < named->count; i++)
                    if (named->choices[i].value >= lo && named->choices[i].value <= hi)
                        want.insert(std::to_string(named->choices[i].value));
                int selected = 0;
                for (const auto &[value, on] : c.options) {
                    have.insert(value);
                    selected += on;
                }
                EXPECT_EQ(have, want) << page << ": " << full;
                EXPECT_EQ(selected, 1) << page << ": " << full << " shows its value";
            }
        }
    }
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(offered.count(families[i].family)) << families[i].family << " on no page";
    // The playback format is offered by the names of the stream modes.
    std::string output = fetch("setup_output.htm", 5);
    EXPECT_TRUE(std::regex_search(output, std::regex("<select name=\"StreamFormat\"><option "
                                                     "value=\"0\"[^>]*>[A-Za-z]")))
        << output;
}

// The settings that hold still: the clocks, counters and loads move by
// themselves.
std::string steady_settings()
{
    std::string text = http_config_text(5), out;
    std::regex moving("^(Clock|Timestamp|CPULoad|latency_[a-z_]+) = ");
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        std::string line = text.substr(start, end + 1 - start);
        if (!std::regex_search(line, moving))
            out += line;
        start = end + 1;
    }
    return out;
}

TEST_F(PagesTest, SavingAFormAsShownChangesNothing)
{
    std::string before = steady_settings();
    for (const std::string &page : pages) {
        for (const Form &f : forms_of(fetch(page, 5))) {
            if (!prefix_of(f.action))
                continue;
            // Forms of buttons act (start, stop, reboot) and forms of
            // one-shot values (clock, counters) set what is typed: both are
            // left to the browser test.
            bool acts = false;
            std::string body;
            for (const Control &c : f.controls) {
                if ((c.tag == "button" && !c.name.empty()) || c.name.starts_with("create_user"))
                    acts = true;
                if (c.name.empty() || c.tag == "button" || c.type == "submit")
                    continue;
                std::string full = std::string(prefix_of(f.action)) + c.name;
                int r = param_find(full.c_str());
                if (r >= 0 && param_table[r].type == PARAM_ACTION &&
                    full.find(".Password") == std::string::npos &&
                    full.find(".Delete") == std::string::npos)
                    acts = true;
                std::string value = c.value;
                if (c.tag == "select") {
                    value = c.options.empty() ? "" : c.options.front().first;
                    for (const auto &[v, selected] : c.options)
                        if (selected)
                            value = v;
                } else if (c.type == "checkbox" && !c.checked) {
                    continue;
                }
                body += (body.empty() ? "" : "&") + url_encode(c.name) + "=" + url_encode(value);
            }
            if (acts || body.empty())
                continue;
            HttpReply r = http_post(port, "/" + f.action, body, as_level[5]);
            EXPECT_EQ(r.status, 303) << page << " " << f.action << ": " << body << "\n" << r.body;
        }
    }
    EXPECT_EQ(steady_settings(), before);
    // The users table posts each password as "password", which keeps it
    // but marks the users for a reload, as every password write does.
    EXPECT_EQ(restart_mask_take() & ~(1u << RESTART_USERS), 0u) << "nothing else restarts";
}

} // namespace
