// Users, permission levels, the guest rule and the access log's flash
// format (disabled by default, as the system runs it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/access_log.h"
#include "core/board.h"
#include "core/flash.h"
#include "core/params.h"
#include "core/root_prepare.h"
#include "core/users.h"
#include "platform/host.h"
#include "tests/support/temp_root.h"

namespace {

// Each test gets its own ParamBlock, filled with defaults, and points the parameter code at it, so
// the user and permission calls under test read and change only this block.
class UsersTest : public ::testing::Test {
protected:
    ParamBlock block;
    void SetUp() override
    {
        param_use_block(&block);
        load_default_params();
    }
    // Detaching here keeps later code from reaching the block after the fixture that owns it is
    // destroyed.
    void TearDown() override { param_use_block(nullptr); }
    // snprintf cuts a name or password longer than its field and always terminates it; an empty
    // password is the default.
    void add_user(int n, const char *name, int level, const char *password = "")
    {
        std::snprintf(block.User[n].Name, sizeof block.User[n].Name, "%s", name);
        block.User[n].Permission = (uint32_t)level;
        std::snprintf(block.User[n].Password, sizeof block.User[n].Password, "%s", password);
    }
};

TEST_F(UsersTest, PermissionNames)
{
    // The array index is the numeric level, so names[5] "Admin" is level 5.
    const char *names[] = {"None", "Stream View", "Camera Control", "Stream Control",
                           "Stream Config", "Admin", "Demo"};
    for (int i = 0; i <= 6; i++) {
        EXPECT_STREQ(permission_name(i), names[i]);
        EXPECT_EQ(get_permission(names[i]), i);
    }
    // Levels outside 0..6 give null rather than a name.
    EXPECT_EQ(permission_name(7), nullptr);
    EXPECT_EQ(permission_name(-1), nullptr);
    // Name lookup ignores case ("ADMIN" gives 5), while an unknown name or null maps to level 0,
    // "None".
    EXPECT_EQ(get_permission("ADMIN"), 5);
    EXPECT_EQ(get_permission("stream view"), 1);
    EXPECT_EQ(get_permission("root"), 0);
    EXPECT_EQ(get_permission(nullptr), 0);
}

TEST_F(UsersTest, UserLookupIsExact)
{
    add_user(0, "Admin", 5, "pw0");
    add_user(3, "viewer", 1, "pw3");
    add_user(4, "viewer", 4, "other"); // a later duplicate is never reached
    // Guest level 2 is what an empty or null user name gets in the table below.
    block.GuestPermission = 2;
    // User names match case-sensitively and in full, so "admin" and the prefix "view" get level 0
    // and no password, while "" and null fall back to the guest level, also without a password.
    const struct {
        const char *user;
        int level;
        const char *password;
    } cases[] = {
        {"Admin", 5, "pw0"}, {"admin", 0, nullptr}, {"viewer", 1, "pw3"},
        {"view", 0, nullptr}, {"viewer2", 0, nullptr}, {"", 2, nullptr}, {nullptr, 2, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        EXPECT_EQ(get_user_permission(c.user), c.level);
        const char *pw = get_user_password(c.user);
        if (c.password) {
            ASSERT_NE(pw, nullptr);
            EXPECT_STREQ(pw, c.password);
        } else {
            EXPECT_EQ(pw, nullptr);
        }
    }
    // viewer at level 1 meets "Stream View" (1) but not "Stream Control" (3); the permission name
    // itself matches ignoring case.
    EXPECT_EQ(user_has_permission("viewer", "Stream View"), 1);
    EXPECT_EQ(user_has_permission("viewer", "Stream Control"), 0);
    EXPECT_EQ(user_has_permission("Admin", "admin"), 1);
    // A name that fills all 20 bytes still matches only itself.
    std::string twenty(20, 'z');
    std::memcpy(block.User[9].Name, twenty.data(), 20);
    block.User[9].Permission = 3;
    EXPECT_EQ(get_user_permission(twenty.c_str()), 3);
    // Twenty-one z's begin with the whole stored field, so only a check on the length past the
    // field's end tells them apart.
    EXPECT_EQ(get_user_permission((twenty + "z").c_str()), 0);
}

TEST_F(UsersTest, GuestBecomesAdminWithoutAnAdministrator)
{
    // Record 2 holds the case's user (none when user_level is 0); guest is raised to 5 unless a
    // record with a non-empty name holds level 5, so {5, "boss"} keeps guest at 1.
    const struct {
        int user_level; // 0: no user
        const char *name;
        int guest_before, guest_after;
    } cases[] = {
        {0, "", 1, 5},
        {4, "config", 1, 5},
        {5, "", 1, 5},      // an empty name is a free record
        {5, "boss", 1, 1},
        {0, "", 5, 5},
    };
    for (const auto &c : cases) {
        // The test relies on this reload to clear record 2 from the previous case; {0, "", 5, 5}
        // after "boss" expects no administrator.
        load_default_params();
        if (c.user_level)
            add_user(2, c.name, c.user_level);
        block.GuestPermission = (uint32_t)c.guest_before;
        check_user_permissions();
        EXPECT_EQ((int)block.GuestPermission, c.guest_after) << c.name << " " << c.user_level;
    }
    // The validation applies the same rule.
    load_default_params();
    block.GuestPermission = 1;
    // The defaults hold no administrator, so the validation raises guest from 1 to 5.
    param_validate_all();
    EXPECT_EQ(block.GuestPermission, 5u);
}

// Each test starts from a fresh flash image in a temporary root, reset board state, an opened
// flash device and reset access-log state; TearDown resets the log again before closing the
// device.
class AccessLogTest : public ::testing::Test {
protected:
    TempRoot tmp{"alog"};
    std::string root = tmp.path();
    void SetUp() override
    {
        ASSERT_EQ(root_prepare_flash(root), 0);
        board_reset();
        ASSERT_EQ(mtd_open(), 0);
        access_log_reset();
    }
    void TearDown() override
    {
        access_log_reset();
        mtd_close();
    }
    // Plants a raw 64-byte record at index*64 in a page (index 5 lands 320 bytes in): event in the
    // first 4 bytes in host order, a one-letter name at offset 8, the rest zero.
    void put_record(int page, int index, uint32_t event)
    {
        uint8_t rec[64] = {};
        std::memcpy(rec, &event, 4);
        std::memcpy(rec + 8, "x", 1);
        ASSERT_EQ(mtd_write(rec, (page ? FLASH_ACCESS_LOG1 : FLASH_ACCESS_LOG0) + index * 64, 64), 64);
    }
    // Takes the malloc'd text and frees it; null gives no lines, and text after the last newline
    // is dropped.
    static std::vector<std::string> lines(char *text)
    {
        std::vector<std::string> out;
        if (!text)
            return out;
        std::string all(text);
        std::free(text);
        size_t at = 0, nl;
        while ((nl = all.find('\n', at)) != std::string::npos) {
            out.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
};

TEST_F(AccessLogTest, DisabledUntilScanned)
{
    EXPECT_EQ(access_log_add(ACCESS_EVENT_LOGIN, "Admin", 6), 0);
    uint8_t rec[4];
    ASSERT_EQ(mtd_read(rec, FLASH_ACCESS_LOG0, 4), 4);
    EXPECT_EQ(rec[0], 0xFF); // nothing written
    EXPECT_EQ(get_user_data_log(10, 0xFFFFFFFF), nullptr);
    // Clearing works all the same.
    put_record(1, 0, 64);
    // Page 1 is erased even though the log was never scanned.
    access_log_clear();
    ASSERT_EQ(mtd_read(rec, FLASH_ACCESS_LOG1, 4), 4);
    EXPECT_EQ(rec[0], 0xFF);
}

TEST_F(AccessLogTest, RecordsAndRendering)
{
    EXPECT_EQ(access_log_init(), 0);
    ASSERT_EQ(access_log_add(ACCESS_EVENT_USER_ADMIN, "admin", 5), 0);
    ASSERT_EQ(access_log_add(ACCESS_EVENT_LOGIN, nullptr, 6), 0);
    // The third argument picks the text shown: 5 USER CREATED, 6 LOGIN, 7 LOGOUT, and 99
    // UNDEFINED; a null name shows as Guest.
    ASSERT_EQ(access_log_add(ACCESS_EVENT_LOGIN, "abcdefghijklmnopqrst", 7), 0);
    ASSERT_EQ(access_log_add(ACCESS_EVENT_LOGIN, "x", 99), 0);

    uint8_t rec[64];
    // Offset 64 * 2 is the third record, the one with the 20-character name.
    ASSERT_EQ(mtd_read(rec, FLASH_ACCESS_LOG0 + 64 * 2, 64), 64);
    EXPECT_EQ(std::memcmp(rec + 8, "abcdefghijklmnopqrst", 20), 0); // not terminated
    for (int i = 32; i < 64; i++)
        EXPECT_EQ(rec[i], 0) << i;

    auto all = lines(get_user_data_log(10, 0xFFFFFFFF));
    ASSERT_EQ(all.size(), 4u);
    // Newest first, numbered from 1, names padded or cut to 19.
    EXPECT_EQ(all[0].substr(0, 4), "001 ");
    EXPECT_NE(all[0].find("x                   UNDEFINED"), std::string::npos) << all[0];
    EXPECT_NE(all[1].find(" abcdefghijklmnopqrs LOGOUT"), std::string::npos) << all[1];
    EXPECT_NE(all[2].find(" Guest               LOGIN"), std::string::npos) << all[2];
    EXPECT_NE(all[3].find(" admin               USER CREATED"), std::string::npos) << all[3];
    // The mask selects by category; count limits the records examined.
    EXPECT_EQ(lines(get_user_data_log(10, ACCESS_EVENT_USER_ADMIN)).size(), 1u);
    EXPECT_EQ(lines(get_user_data_log(2, 0xFFFFFFFF)).size(), 2u);
}

TEST_F(AccessLogTest, PagesAlternate)
{
    ASSERT_EQ(access_log_init(), 0);
    // ACCESS_LOG_RECORDS additions fill page 0 exactly, so page 1 becomes active with its next
    // record at 0.
    for (int i = 0; i < ACCESS_LOG_RECORDS; i++)
        ASSERT_EQ(access_log_add(ACCESS_EVENT_LOGIN, "u", 6), 0);
    int next = -1;
    EXPECT_EQ(access_log_active(&next), 1);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(access_log_page_state(0), PAGE_FULL);
    // This record goes to page 1, index 0, and is read back first.
    ASSERT_EQ(access_log_add(ACCESS_EVENT_LOGIN, "v", 7), 0);
    // Reading back crosses from the new page into the full one.
    auto all = lines(get_user_data_log(3, 0xFFFFFFFF));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[0].find("LOGOUT"), std::string::npos);
    EXPECT_NE(all[1].find("LOGIN"), std::string::npos);

    // A restart finds page 1 in use at record 1 and page 0 full.
    access_log_reset();
    EXPECT_EQ(access_log_init(), 0);
    EXPECT_EQ(access_log_active(&next), 1);
    EXPECT_EQ(next, 1);
}

TEST_F(AccessLogTest, DamagedPagesAreErasedByTheScan)
{
    put_record(0, 5, 64); // records must start at 0
    put_record(1, 0, 64);
    put_record(1, 2, 64); // a hole before record 2
    // init returns 1 here after finding both pages damaged and erasing them, so logging restarts
    // on page 0 at record 0.
    EXPECT_EQ(access_log_init(), 1);
    EXPECT_EQ(access_log_page_state(0), PAGE_EMPTY);
    EXPECT_EQ(access_log_page_state(1), PAGE_EMPTY);
    int next = -1;
    EXPECT_EQ(access_log_active(&next), 0);
    EXPECT_EQ(next, 0);
}

} // namespace
