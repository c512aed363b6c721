// The template engine and its generators, through the running daemon and
// small pages written into the fixture's web root: tag reading, values and
// limits filled per form prefix and read level, required levels, includes
// (titles, rows, self-inclusion), escaping of everything that comes from
// outside, and the levels of generated rows fetched directly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/params.h"
#include "tests/web/http_fixture.h"
#include "web/dynbuf.h"
#include "web/template.h"
#include "web/template_parse.h"

namespace {

class TemplateTest : public HttpFixture {
protected:
    // Basic-auth header lines for three fixture users, which the pages test uses for levels 5, 4
    // and 1. Each ends in CRLF so more header lines can follow, as the Referer at the log-out
    // check does.
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string config = "Authorization: " + http_basic("config", "cfg") + "\r\n";
    std::string viewer = "Authorization: " + http_basic("viewer", "view") + "\r\n";

    void SetUp() override
    {
        HttpFixture::SetUp();
        // The header's title "r8126" is what an include's title attribute is joined to. This gives
        // "Users - r8126", or "Unauthorized - r8126" when the page is refused.
        write_file("usr/html/header.htm", "<html><head><title>r8126</title></head><body>\n");
        write_file("usr/html/footer.htm", "</body></html>\n");
    }
    // The page as the user sees it; fails the test unless it answered 200.
    std::string page(const std::string &path, const std::string &who = "")
    {
        // An empty who sends no Authorization line, so the request is served as a guest at
        // whatever GuestPermission allows.
        HttpReply r = http_get(port, path, who);
        EXPECT_EQ(r.status, 200) << path;
        return r.body;
    }
    std::string expand(const std::string &text, const std::string &who)
    {
        // Every call rewrites the same t.htm. Tests that expand several texts in a row depend on
        // the engine noticing the changed file, which KeptPagesFollowTheirFiles checks.
        write_file("usr/html/t.htm", text);
        return page("/t.htm", who);
    }
};

std::string log_text()
{
    // The string is sized to the whole ring and then shrunk to the count log_ring_copy returns, so
    // it holds exactly the logged text from the tail on. Tests search it for the engine's
    // messages.
    std::string text(LOG_RING_SIZE, '\0');
    text.resize(log_ring_copy(log_ring_tail(), text.data(), text.size()));
    return text;
}

// Each text is parsed as one tag and its kind is checked; unless it is TAG_OTHER, its length and
// one unescaped attribute are checked too. The cases show that a quoted '>' does not end a tag and
// a backslash escapes a quote. An unquoted value keeps a trailing slash unless a space comes
// before it. Unclosed quotes, a missing '>' or a longer name such as "inputs" make plain text.
TEST(TemplateParse, TagsAndAttributes)
{
    const struct {
        const char *text;
        int kind;
        const char *attr;
        const char *value; // of attr, unescaped
        // In the "a>b" case, 26 is the length of the tag up to its own '>': the quoted '>' is
        // passed over and "rest" stays outside the tag.
        size_t length;     // 0: the whole text
    } cases[] = {
        {"<input type=\"text\" name='BitRate' value=\"\">", TAG_INPUT, "name", "BitRate", 0},
        {"< INPUT TYPE = number NAME = x >", TAG_INPUT, "name", "x", 0},
        {"<input value='it\\'s' name=a>", TAG_INPUT, "value", "it's", 0},
        {"<input value=\"a>b\" name=a>rest", TAG_INPUT, "value", "a>b", 26},
        {"<input name=a/>", TAG_INPUT, "name", "a/", 0},
        {"<input name=a />", TAG_INPUT, "name", "a", 0},
        {"<form action='controls' require permission='Admin'>", TAG_FORM, "permission", "Admin", 0},
        {"</form>", TAG_FORM_END, nullptr, nullptr, 0},
        {"<option value=3 selected>", TAG_OPTION, "selected", "", 0},
        {"<include src='x.htm' title='A \"B\"'>", TAG_INCLUDE, "title", "A \"B\"", 0},
        {"<format>", TAG_OTHER, nullptr, nullptr, 0},
        {"<inputs name=a>", TAG_OTHER, nullptr, nullptr, 0},
        {"<input name='never closed>", TAG_OTHER, nullptr, nullptr, 0},
        {"<input name=a", TAG_OTHER, nullptr, nullptr, 0},
        {"<b>", TAG_OTHER, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        TemplateTag tag;
        std::string_view text = c.text;
        // text holds the whole case, so a length equal to text.size() means the tag used every
        // byte.
        int kind = template_parse_tag(text, &tag);
        EXPECT_EQ(kind, c.kind) << c.text;
        if (kind == TAG_OTHER)
            continue;
        EXPECT_EQ(tag.length, c.length ? c.length : text.size()) << c.text;
        if (c.attr) {
            EXPECT_EQ(template_attr_value(&tag, c.attr), c.value) << c.text;
        }
    }
    // More attributes than the engine keeps: left alone, not rewritten short.
    std::string many = "<input";
    // The loop runs TEMPLATE_ATTRS_MAX + 1 times, one attribute past what the engine keeps, so the
    // tag must be refused as a whole.
    for (int i = 0; i <= TEMPLATE_ATTRS_MAX; i++)
        many += " a" + std::to_string(i) + "=1";
    TemplateTag tag;
    EXPECT_EQ(template_parse_tag(many + ">", &tag), TAG_OTHER);
    // A tag longer than the limit is text.
    EXPECT_EQ(template_parse_tag("<input value='" + std::string(TEMPLATE_TAG_MAX, 'x') + "'>", &tag),
              TAG_OTHER);
}

TEST(DynBufTest, GrowthFailureCutsThePage)
{
    log_ring_reset();
    DynBuf b;
    // With the limit at two steps, two 3000-byte appends fit and the third gets only 2 *
    // DYNBUF_STEP - 6000 bytes. After that, length and capacity both sit at the limit.
    b.limit = 2 * DYNBUF_STEP;
    std::string chunk(3000, 'a');
    EXPECT_EQ(dynbuf_append(&b, chunk), 3000u);
    EXPECT_EQ(dynbuf_append(&b, chunk), 3000u);
    EXPECT_EQ(dynbuf_append(&b, chunk), 2 * DYNBUF_STEP - 6000u) << "cut to what fits";
    EXPECT_TRUE(b.cut);
    // Once the buffer is cut, an append writes nothing and returns 0, so the page ends where the
    // first cut left it.
    EXPECT_EQ(dynbuf_append(&b, "more"), 0u);
    EXPECT_EQ(b.length, 2u * DYNBUF_STEP);
    EXPECT_EQ(b.capacity, 2u * DYNBUF_STEP);
    std::string log = log_text();
    // The failed growth is logged with the size asked for. A second search that starts past the
    // first hit finds nothing, so one buffer logs its failure only once.
    EXPECT_NE(log.find("dynamic buffer failed to reallocate 12288 bytes"), std::string::npos);
    EXPECT_EQ(log.find("reallocate", log.find("reallocate") + 1), std::string::npos)
        << "logged once per buffer";

    // An expansion into a buffer that cannot grow ends cut, not failed.
    HttpRequest request{};
    // Level 5 would let the trailing input be filled, but the 10000 bytes of text already pass the
    // one-step limit. The expansion must therefore end with exactly DYNBUF_STEP bytes rather than
    // an error.
    request.level = 5;
    DynBuf page;
    page.limit = DYNBUF_STEP;
    TemplateState st{&request};
    template_expand_text(&page, &st, std::string(10000, 'x') + "<input name=a>");
    EXPECT_EQ(page.length, (size_t)DYNBUF_STEP);

    // Borrowed bytes are copied before an append.
    static const char borrowed[] = "abc";
    DynBuf ref;
    // ref points at bytes it does not own, so the append must copy them into its own storage
    // first; the unchanged static array afterwards shows this.
    dynbuf_refer(&ref, borrowed, 3);
    dynbuf_append(&ref, "def");
    EXPECT_EQ(ref.view(), "abcdef");
    EXPECT_STREQ(borrowed, "abc");
}

TEST_F(TemplateTest, InputsTakeValuesAndLimitsOfTheFormPrefix)
{
    // Distinct values per stream show that the same name BitRate resolves through each form's
    // prefix. streamA_controls leads to Video[0] and streamB_controls to Video[1], each with its
    // own max.
    block.Video[0].BitRate = 2500000;
    block.Video[1].BitRate = 1200000;
    block.Audio.AGCLeft = 1;
    // The text is expanded at the config level. The expected lines show value, min, max and step
    // written in double quotes, the template's own min='1' replaced, and checked added or removed
    // to match each setting.
    std::string body = expand(
        "<form action='streamA_controls'><input type='number' name='BitRate' value='9' "
        "min='1'></form>\n"
        "<form action=\"streamB_controls\"><input type=\"range\" name=\"BitRate\" value=\"\"></form>\n"
        "<form action='controls'><input type='checkbox' name='Audio.AGCLeft' value='1'>"
        "<input type='checkbox' name='Audio.AGCRight' value='1' checked>"
        "<input type='text' name='NoSuch.Setting' value='kept'>"
        "<input type='hidden' name='Video[0].BitRate' value='kept too'></form>\n"
        "<input type='number' name='BitRate' value='outside a form'>\n",
        config);
    EXPECT_NE(body.find("<input type='number' name='BitRate' value=\"2500000\" min=\"100000\" "
                        "max=\"20000000\" step=\"100000\">"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<input type=\"range\" name=\"BitRate\" value=\"1200000\" min=\"100000\" "
                        "max=\"6000000\" step=\"100000\">"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<input type='checkbox' name='Audio.AGCLeft' value='1' checked>"),
              std::string::npos);
    EXPECT_NE(body.find("<input type='checkbox' name='Audio.AGCRight' value='1'>"),
              std::string::npos)
        << "an existing checked is dropped when the value differs";
    EXPECT_NE(body.find("name='NoSuch.Setting' value='kept'"), std::string::npos);
    EXPECT_NE(body.find("value='kept too'"), std::string::npos) << "hidden inputs are left alone";
    EXPECT_NE(body.find("value='outside a form'"), std::string::npos)
        << "the prefix ends with the form";
}

TEST_F(TemplateTest, SelectsMarkTheCurrentOption)
{
    // With Recording.Format at 1, option '1' gains selected and the template's selected on '0' is
    // removed. The second select has no name, so its options stay as written and a message is
    // logged.
    block.Recording.Format = 1;
    std::string body = expand("<form action='controls'><select name='Recording.Format'>"
                              "<option value='0' selected>MP4</option><option value='1'>TS</option>"
                              "</select><select><option value='1' selected>x</option></select>"
                              "</form>",
                              config);
    EXPECT_NE(body.find("<option value='0'>MP4</option><option value='1' selected>TS</option>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<option value='1' selected>x</option>"), std::string::npos)
        << "a select without a name leaves its options alone";
    EXPECT_NE(log_text().find("select tag without name property"), std::string::npos);
}

TEST_F(TemplateTest, ValuesAreShownOnlyToLevelsThatMayReadThemAndEscaped)
{
    // param_set_string returns nullptr on success, so these asserts stop the test if the catalogue
    // refuses either value.
    ASSERT_EQ(param_set_string("WIFI.Password", "hunter2"), nullptr);
    ASSERT_EQ(param_set_string("Video[0].OSD.Message", "<b>'Tom' & \"Jerry\""), nullptr);
    std::string text = "<input type='text' name='WIFI.Password' value=''>"
                       "<input type='text' name='Video[0].OSD.Message' value=''>"
                       "<select name='GuestPermission'><option value='1'>1</option></select>";
    // The viewer may not read the password or GuestPermission: the value becomes an empty
    // double-quoted one and no option is marked. The admin gets the stored text, with all five
    // HTML specials escaped.
    std::string as_viewer = expand(text, viewer);
    EXPECT_EQ(as_viewer.find("hunter2"), std::string::npos);
    EXPECT_NE(as_viewer.find("name='WIFI.Password' value=\"\""), std::string::npos);
    EXPECT_EQ(as_viewer.find("selected"), std::string::npos);
    std::string as_admin = expand(text, admin);
    EXPECT_NE(as_admin.find("value=\"hunter2\""), std::string::npos);
    EXPECT_NE(as_admin.find("value=\"&lt;b&gt;&#39;Tom&#39; &amp; &quot;Jerry&quot;\""),
              std::string::npos)
        << as_admin;
    EXPECT_NE(as_admin.find("<option value='1' selected>"), std::string::npos);
}

TEST_F(TemplateTest, FormsRequiringMoreReplaceThePage)
{
    // The include gives the header its title, and the form demands Admin. For a lower level the
    // whole page is replaced by one titled Unauthorized.
    std::string text = "<include src='header.htm' title='Users'>\n"
                       "<form action='controls' require permission='Admin'>secret form</form>\n"
                       "<include src='footer.htm'>";
    std::string as_admin = expand(text, admin);
    EXPECT_NE(as_admin.find("secret form"), std::string::npos);
    // For a permitted user the form is sent without its require and permission attributes.
    EXPECT_NE(as_admin.find("<form action='controls'>"), std::string::npos)
        << "require and permission are not sent: " << as_admin;
    EXPECT_NE(as_admin.find("<title>Users - r8126</title>"), std::string::npos);

    std::string as_config = expand(text, config);
    EXPECT_EQ(as_config.find("secret form"), std::string::npos);
    EXPECT_NE(as_config.find("<title>Unauthorized - r8126</title>"), std::string::npos)
        << as_config;

    // Coming from the log-out, the browser goes home instead.
    HttpReply r = http_get(port, "/t.htm", config + "Referer: http://x/logout.htm\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/index.htm");

    // A level name the system does not know counts as "None".
    EXPECT_NE(expand("<form action=controls require permission=Wizard>open</form>", viewer)
                  .find("open"),
              std::string::npos);
}

// A user is offered only what the level may change: controls of settings
// it may not write are disabled, a form with none it may write is shown
// disabled when it shows values, and left out when it only has buttons.
TEST_F(TemplateTest, ControlsTheUserMayNotChangeAreDisabledOrLeftOut)
{
    // Four forms are separated by '|' so the output can be cut into one piece per form. They are:
    // buttons only; a stream setting with an unnamed submit; a mixed form whose settings need
    // different levels; and a form whose action lies outside the settings.
    const std::string text =
        "<form method='post' action='controls'><fieldset>"
        "<button type='submit' name='Recording.State' value='start'>Start</button>"
        "</fieldset></form>|"
        "<form method='post' action='streamA_controls'><fieldset>"
        "<input type='number' name='BitRate' value=''><button type='submit'>Set</button>"
        "</fieldset></form>|"
        "<form method='post' action='controls'><fieldset>"
        "<select name='GuestPermission'><option value='1'>1</option></select>"
        "<input type='number' name='Video[0].GOPSize' value=''>"
        "</fieldset></form>|"
        "<form action='elsewhere'><input type='text' name='q'></form>";
    // An empty expected string means the form must vanish entirely. Otherwise the piece must
    // contain the given text.
    const struct {
        const std::string &who;
        const char *expected[4];
    } cases[] = {
        // Recording.State needs 3, BitRate and GOPSize 4, GuestPermission 5.
        {viewer,
         {"", "<fieldset disabled><input type='number' name='BitRate'",
          "<fieldset disabled><select name='GuestPermission'",
          "<form action='elsewhere'><input type='text' name='q'></form>"}},
        {config,
         {"<button type='submit' name='Recording.State' value='start'>",
          "<fieldset><input type='number' name='BitRate' value=\"",
          "<select name='GuestPermission' disabled>", "name='q'"}},
        {admin,
         {"name='Recording.State' value='start'>", "<fieldset><input",
          "<select name='GuestPermission'>", "name='q'"}},
    };
    for (const auto &c : cases) {
        std::string out = expand(text, c.who);
        std::vector<std::string> forms;
        // Splitting by hand on '|' keeps empty pieces. A form that was left out still shows as an
        // empty string at its index, and the count stays 4.
        size_t start = 0, bar;
        while ((bar = out.find('|', start)) != std::string::npos) {
            forms.push_back(out.substr(start, bar - start));
            start = bar + 1;
        }
        forms.push_back(out.substr(start));
        ASSERT_EQ(forms.size(), 4u) << out;
        for (int i = 0; i < 4; i++) {
            if (!*c.expected[i])
                EXPECT_EQ(forms[i], "") << "form " << i << ": " << out;
            else
                EXPECT_NE(forms[i].find(c.expected[i]), std::string::npos)
                    << "form " << i << ": " << forms[i];
        }
    }
}

TEST_F(TemplateTest, IncludesNestAndStopAtTheirDepth)
{
    // self.htm includes itself. The page and TEMPLATE_INCLUDE_DEPTH nested copies each write '['
    // and ']' before the next include is refused and logged, giving DEPTH + 1 of each bracket.
    write_file("usr/html/self.htm", "[<include src='self.htm'>]");
    std::string body = page("/self.htm", admin);
    EXPECT_EQ(body, std::string(TEMPLATE_INCLUDE_DEPTH + 1, '[') +
                        std::string(TEMPLATE_INCLUDE_DEPTH + 1, ']'));
    EXPECT_NE(log_text().find("failed to include resource self.htm: includes nested deeper"),
              std::string::npos);

    // A missing file and a path climbing out of the web root both insert nothing.
    // streamA_controls, a URL row holding text, inserts "Video[0].", the same prefix its forms
    // give their inputs.
    body = expand("a<include src='missing.htm'>b<include src='../etc/passwd'>c"
                  "<include src='streamA_controls'>d",
                  admin);
    EXPECT_EQ(body, "abcVideo[0].d") << "a text row inserts its text";
    EXPECT_NE(log_text().find("failed to include resource missing.htm"), std::string::npos);
}

// Pages are split once and kept, and read again when their file changed:
// also when it changed within one tick of the file clock with the same size,
// as a script writing the web root (or a test) does.
TEST_F(TemplateTest, KeptPagesFollowTheirFiles)
{
    // Each round rewrites both files with a different letter of the same size in quick succession.
    // Each fetch must still show the new letter, even though size and modification time may match
    // the kept copy.
    for (char c = 'a'; c <= 'z'; c++) {
        write_file("usr/html/part.htm", std::string(1, c));
        write_file("usr/html/kept.htm", std::string("<p>") + c + "</p><include src='part.htm'>");
        EXPECT_EQ(page("/kept.htm"), std::string("<p>") + c + "</p>" + c);
    }
    // Gone, or a link in its place: no longer a page.
    std::filesystem::remove(root + "/usr/html/kept.htm");
    // A removed page answers 404, and so does a symbolic link put in its place, even one pointing
    // at a real page in the same root.
    EXPECT_EQ(http_get(port, "/kept.htm").status, 404);
    std::filesystem::create_symlink(root + "/usr/html/part.htm", root + "/usr/html/kept.htm");
    EXPECT_EQ(http_get(port, "/kept.htm").status, 404);
}

// A page that has not changed for a while is not read again, but it is
// filled anew for every request: by the user's level and the values of
// the moment.
TEST_F(TemplateTest, UnchangedPagesAreNotReadAgainButFilledPerRequest)
{
    write_file("usr/html/part.htm", "part ");
    write_file("usr/html/kept.htm",
               "<include src='part.htm'><input type=text name=NetworkHostname value=''>"
               "<input type=text name=Video[0].BitRate value=''>");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // older than a clock tick
    // The hostname is set after the sleep, so any change the views show comes from filling the
    // kept page, not from the files.
    ASSERT_EQ(param_set_string("NetworkHostname", "board-one"), nullptr);
    block.Video[0].BitRate = 1000000;
    // The admin may read NetworkHostname. The guest views after it must not show it, though they
    // do show the video bit rate.
    EXPECT_NE(page("/kept.htm", admin).find("board-one"), std::string::npos);
    // A rise of fewer than 5 in other_threads_reads over 20 views means the files were not read
    // again for each view.
    long before = other_threads_reads();
    std::string guest;
    for (int i = 0; i < 20; i++)
        guest = page("/kept.htm");
    EXPECT_LT(other_threads_reads() - before, 5) << "20 views read the files again";
    EXPECT_EQ(guest.find("board-one"), std::string::npos) << "the admin's value shown to a guest";
    EXPECT_NE(guest.find("1000000"), std::string::npos);

    // A new bit rate shows on the next view without any file change. Rewriting part.htm is picked
    // up too, so the body must start with the new include text.
    block.Video[0].BitRate = 2000000;
    EXPECT_NE(page("/kept.htm").find("2000000"), std::string::npos);
    write_file("usr/html/part.htm", "changed ");
    EXPECT_EQ(page("/kept.htm").rfind("changed <input", 0), 0u);
}

TEST_F(TemplateTest, GeneratedRowsNeedTheirPagesLevel)
{
    // GuestPermission 0 makes a request without credentials a guest with no rights, so the guest
    // column tests the lowest level.
    block.GuestPermission = 0;
    const struct {
        const char *path;
        // These are the expected statuses for no credentials, then for viewer, config and admin.
        int guest, viewer, config, admin;
    } rows[] = {
        {"/users_table", 401, 401, 401, 200},   {"/permission_options", 401, 401, 401, 200},
        {"/filelist_int", 401, 200, 200, 200},  {"/rtsp_streams", 401, 200, 200, 200},
        {"/stream_mode_options", 401, 200, 200, 200}, {"/nav_bar", 200, 200, 200, 200},
        {"/username", 200, 200, 200, 200},      {"/log.txt", 401, 401, 401, 200},
        {"/dmesg.txt", 401, 401, 401, 200},     {"/mixer_settings", 401, 401, 200, 200},
        {"/download?s=0&f=a.mp4", 401, 404, 404, 404},
    };
    // Every row is fetched directly four times. The download row answers 401 only to the guest and
    // 404 to the others.
    for (const auto &r : rows) {
        EXPECT_EQ(http_get(port, r.path).status, r.guest) << r.path;
        EXPECT_EQ(http_get(port, r.path, viewer).status, r.viewer) << r.path;
        EXPECT_EQ(http_get(port, r.path, config).status, r.config) << r.path;
        EXPECT_EQ(http_get(port, r.path, admin).status, r.admin) << r.path;
    }
    // Included into a page below its level, a generator writes nothing.
    std::string body = expand("[<include src='users_table'>]", config);
    // Expanded as config, below the users table's admin level, the include writes nothing and the
    // brackets stay together.
    EXPECT_EQ(body, "[]");
}

TEST_F(TemplateTest, UsersTableAndNavigationEscapeUserNames)
{
    // Slot 3 gets a name with markup and a quote at level 3. The escaping of both the table and
    // the navigation bar is then checked with the same user.
    add_user(3, "<i>o'neil&", 3, "pw");
    std::string table = page("/users_table", admin);
    EXPECT_NE(table.find("value='&lt;i&gt;o&#39;neil&amp;'"), std::string::npos) << table;
    EXPECT_EQ(table.find("<i>"), std::string::npos);
    EXPECT_EQ(table.find("s3cret"), std::string::npos) << "passwords never leave";
    // The regex lets any options come first, pinning only the selected "Stream Control" under
    // User[3]. The guest's row is checked by its "Stream View" option. No option of value 2 may
    // appear, matching how the pages test maps level 2 writes onto level 3.
    EXPECT_NE(table.find("name='User[2].Permission'"), std::string::npos);
    // Permission options of user 3 (level 3) and the guest (level 1).
    std::regex user3("name='User\\[3\\]\\.Permission'[^>]*>\\s*(<option[^>]*>[^<]*</option>\\s*)*?"
                     "<option value=\"3\" selected>Stream Control</option>");
    EXPECT_TRUE(std::regex_search(table, user3)) << table;
    EXPECT_NE(table.find("<option value=\"1\" selected>Stream View</option>"), std::string::npos);
    EXPECT_EQ(table.find("<option value=\"2\""), std::string::npos) << "level 2 is not offered";

    // Logged in as that user, the navigation bar escapes the name after "User:&nbsp;" and shows
    // the level-3 menu without the admin pages. Without credentials it names the guest and links
    // to login.
    std::string nav = page("/nav_bar", "Authorization: " + http_basic("<i>o'neil&", "pw") + "\r\n");
    EXPECT_NE(nav.find("User:&nbsp;&lt;i&gt;o&#39;neil&amp;"), std::string::npos) << nav;
    EXPECT_NE(nav.find("Log out"), std::string::npos);
    EXPECT_EQ(nav.find("admin_users.htm"), std::string::npos) << "Admin menu hidden at level 3";
    EXPECT_NE(nav.find("control_recording.htm"), std::string::npos);
    std::string guest = page("/nav_bar");
    EXPECT_NE(guest.find("User:&nbsp;guest"), std::string::npos);
    EXPECT_NE(guest.find("login.htm"), std::string::npos);
    EXPECT_EQ(guest.find("setup_streama.htm"), std::string::npos);
}

TEST_F(TemplateTest, RtspLinksTakeTheHostWithoutItsPortAndEscapeIt)
{
    // The custom name has a space and angle brackets. The link must percent-encode it in the href
    // and HTML-escape it in the visible text.
    ASSERT_EQ(param_set_string("RTSP_CustomStreamName", "my cam<1>"), nullptr);
    block.RTSP_CustomStreamMode = 4;
    std::snprintf(block.NetworkHostname, sizeof block.NetworkHostname, "cam");
    // A raw request lets each call set its own Host header. The links take that host with its port
    // dropped and 554 put in its place.
    auto with_host = [&](const std::string &host) {
        HttpReply r = http_raw(port, "GET /rtsp_streams HTTP/1.1\r\nHost: " + host +
                                         "\r\nConnection: close\r\n" + viewer + "\r\n");
        EXPECT_EQ(r.status, 200) << host;
        return r.body;
    };
    std::string body = with_host("cam.local:8080");
    EXPECT_NE(body.find("href=\"rtsp://cam.local:554/streamA.h264_aac\""), std::string::npos)
        << body;
    EXPECT_NE(body.find("rtsp://cam.local:554/multicastA.h264"), std::string::npos);
    EXPECT_NE(body.find("href=\"rtsp://cam.local:554/my%20cam%3C1%3E\""), std::string::npos)
        << "the custom name replaces multicast B";
    EXPECT_NE(body.find("rtsp://cam.local:554/my cam&lt;1&gt;</a>"), std::string::npos);
    body = with_host("localhost:80");
    EXPECT_NE(body.find("rtsp://localhost:554/streamB.ts"), std::string::npos);
}

TEST_F(TemplateTest, OptionListsFollowTheSettings)
{
    // streamA_controls gives the selects the Video[0]. prefix, which the generated option lists
    // follow.
    const std::string prefix_a = "<form action='streamA_controls'><select name='x'>";
    // Audio.Input takes 0 and 1 here: "Digital" is not offered.
    block.Audio.Input = 1;
    // Audio.Input is 1, so Line is selected and Mic (value 0) is not. Digital must be absent
    // because it lies outside the setting's range.
    std::string audio = expand("<select name='Audio.Input'><include src='audio_input_options'>"
                               "</select>",
                               viewer);
    EXPECT_EQ(audio.find("Digital"), std::string::npos);
    EXPECT_NE(audio.find("<option value=\"1\" selected>Line</option>"), std::string::npos) << audio;
    EXPECT_NE(audio.find("<option value=\"0\">Mic</option>"), std::string::npos);

    // A size set elsewhere stays selected rather than the list's first.
    ASSERT_EQ(param_set_string("Video[0].Resolution", "352x200"), nullptr);
    // 352x200 is not among the list's own sizes, yet it must be listed and selected rather than
    // the first size.
    std::string res = expand(prefix_a + "<include src='resolutionA_options'></select></form>", viewer);
    EXPECT_NE(res.find("<option value=\"352x200\" selected>"), std::string::npos) << res;
    // After "auto" is stored, the option written "Auto" must be the selected one.
    ASSERT_EQ(param_set_string("Video[0].Resolution", "auto"), nullptr);
    res = expand(prefix_a + "<include src='resolutionA_options'></select></form>", viewer);
    EXPECT_NE(res.find("<option value=\"Auto\" selected>"), std::string::npos) << res;

    block.Capture.Standard = 5; // NTSC: 30 frames a second
    block.Video[0].FrameRate = 4;
    // With the NTSC standard set above, FrameRate 4 must select the 7.5 fps option.
    std::string rate = expand(prefix_a + "<include src='frame_rate_options'></select></form>", viewer);
    EXPECT_NE(rate.find("<option value=\"7.5\" selected>7.5 fps</option>"), std::string::npos)
        << rate;

    // Mode 13 must be selected and option 0 must not be, so the list marks the current mode rather
    // than its first. Mode 3 must also carry its name.
    block.Video[0].StreamMode = 13;
    std::string modes = expand(prefix_a + "<include src='stream_mode_options'></select></form>",
                               viewer);
    EXPECT_EQ(modes.find("<option value='0' selected"), std::string::npos);
    EXPECT_NE(modes.find("<option value='13' selected>"), std::string::npos) << modes;
    block.Video[0].StreamMode = 3;
    modes = expand(prefix_a + "<include src='stream_mode_options'></select></form>", viewer);
    EXPECT_NE(modes.find("<option value='3' selected>MJPEG VES</option>"), std::string::npos);

    // Lists of settings the catalogue does not have log and stay empty.
    std::string none = expand("[<include src='capture_input_options'>]", viewer);
    EXPECT_EQ(none, "[]");
    EXPECT_NE(log_text().find("Failed to get param Capture.Input"), std::string::npos);
}

} // namespace
