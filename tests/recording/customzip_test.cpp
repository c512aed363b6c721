// Custom web content: a zip stored in its flash block and unpacked over the
// web root at every start.  Links, ".." and absolute names refuse the whole
// zip before the block is touched; a link already in the web root is never
// followed; the size bounds of a file from a drive.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/flash.h"
#include "core/root_prepare.h"
#include "platform/host.h"
#include "platform/host_file.h"
#include "recording/firmware.h"
#include "tests/support/temp_root.h"

namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One entry of a built zip: a name ending in "/" with a 040xxx mode is a directory entry, 0120xxx
// a symlink, 020xxx a device node. A non-zero unix_mode goes into the high half of the central
// record's external attributes and marks the creating host as Unix (0x031e); 0 writes the MS-DOS
// form (0x0014) with no mode. deflate selects method 8 with a raw deflate body instead of stored
// bytes.
struct Member {
    std::string name;
    std::string data;
    uint32_t unix_mode = 0100644;   // type and permission bits; 0: not given
    bool deflate = false;
};

// Zip fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}
// Low half first, so put32(b, 0x00010002) writes 02 00 01 00.
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// A negative windowBits makes zlib write a bare deflate stream with no zlib header or checksum,
// which is the form zip method 8 stores. The buffer is deflateBound plus slack, so a single
// Z_FINISH call fits the whole output, and total_out then trims it.
Bytes raw_deflate(const std::string &data)
{
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = (Bytef *)data.data();
    zs.avail_in = (uInt)data.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A zip as archivers write it: local headers, central directory, end record.
Bytes make_zip(const std::vector<Member> &members, size_t comment = 0)
{
    // Central records are built apart from the local data and appended only after every member,
    // because the central directory follows all local headers and bodies.
    Bytes zip, central;
    for (const auto &m : members) {
        uint32_t offset = (uint32_t)zip.size();
        Bytes body = m.deflate ? raw_deflate(m.data) : Bytes(m.data.begin(), m.data.end());
        // The CRC is over the uncompressed data, while the headers carry the compressed size
        // (body) before the uncompressed size (data).
        uint32_t crc = (uint32_t)crc32(0L, (const Bytef *)m.data.data(), (uInt)m.data.size());
        uint16_t method = m.deflate ? 8 : 0;
        put32(zip, 0x04034b50);
        // Version needed 20, general flags 0, the method, then a zero time and date word.
        put16(zip, 20);
        put16(zip, 0);
        put16(zip, method);
        put32(zip, 0);
        put32(zip, crc);
        put32(zip, (uint32_t)body.size());
        put32(zip, (uint32_t)m.data.size());
        put16(zip, (uint16_t)m.name.size());
        put16(zip, 0);
        zip.insert(zip.end(), m.name.begin(), m.name.end());
        zip.insert(zip.end(), body.begin(), body.end());
        put32(central, 0x02014b50);
        // Version made by: the Unix form only when a mode is given, so a member with mode 0 has no
        // Unix attributes to read.
        put16(central, m.unix_mode ? 0x031e : 0x0014);
        put16(central, 20);
        put16(central, 0);
        put16(central, method);
        put32(central, 0);
        put32(central, crc);
        put32(central, (uint32_t)body.size());
        put32(central, (uint32_t)m.data.size());
        put16(central, (uint16_t)m.name.size());
        // Extra-field length, comment length, disk number and internal attributes, all zero.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, m.unix_mode << 16);
        put32(central, offset);
        central.insert(central.end(), m.name.begin(), m.name.end());
    }
    // Taken before the central records are appended, so it points at the first one.
    uint32_t cd_offset = (uint32_t)zip.size();
    zip.insert(zip.end(), central.begin(), central.end());
    // End record: both disk numbers 0, the entry count twice (this disk and total), the central
    // directory's size and offset, then the comment length.
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, (uint16_t)members.size());
    put16(zip, (uint16_t)members.size());
    put32(zip, (uint32_t)central.size());
    put32(zip, cd_offset);
    put16(zip, (uint16_t)comment);
    // The comment bytes follow the end record, so with comment > 0 the record is no longer the
    // file's last 22 bytes.
    zip.resize(zip.size() + comment, 'c');
    return zip;
}

// Prefixes the zip with its length as four little-endian bytes, the form customzip_store and the
// flash block are given in these tests; a 300-byte zip gets 2c 01 00 00.
Bytes record_of(const Bytes &zip)
{
    Bytes r;
    put32(r, (uint32_t)zip.size());
    r.insert(r.end(), zip.begin(), zip.end());
    return r;
}

// A missing file gives an empty string, because the failed stream yields no characters; the tests
// use this when they compare files that may be absent.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh temporary root with a prepared flash image and an empty web root, and the
// flash stays open from SetUp to TearDown.
class CustomZip : public ::testing::Test {
protected:
    TempRoot tmp{"czip"};
    std::string root = tmp.path();
    std::string web = root + "/usr/html";
    void SetUp() override
    {
        ASSERT_EQ(root_prepare_flash(root), 0);
        board_reset();
        stdfs::create_directories(web);
        ASSERT_EQ(mtd_open(), 0);
    }
    void TearDown() override { mtd_close(); }
    // The whole custom web block as it is in flash, so a test can compare it byte for byte before
    // and after a refused store.
    Bytes block()
    {
        Bytes b(CUSTOMZIP_BLOCK);
        EXPECT_EQ(mtd_read(b.data(), FLASH_CUSTOM_WEB, b.size()), (ssize_t)b.size());
        return b;
    }
};

// The members cover a stored page, a directory entry, a deflated file with mode 0600 and a member
// with no Unix mode, which must still be unpacked.
TEST_F(CustomZip, StoredZipIsUnpackedAtEveryStart)
{
    Bytes zip = make_zip({{"mine.htm", "<p>my page</p>"},
                          {"img/", "", 040755},
                          {"img/big.txt", std::string(20000, 'q'), 0100600, true},
                          {"plain.txt", "no unix mode", 0}});
    Bytes record = record_of(zip);
    ASSERT_EQ(customzip_store(record.data(), record.size()), nullptr);
    EXPECT_EQ(slurp(web + "/mine.htm"), "<p>my page</p>");
    EXPECT_EQ(slurp(web + "/img/big.txt"), std::string(20000, 'q'));
    // Mode 0100600 must leave owner read and write only.
    EXPECT_EQ(stdfs::status(web + "/img/big.txt").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(slurp(web + "/plain.txt"), "no unix mode");
    // customzip.txt lists the unpacked names.
    EXPECT_NE(slurp(web + "/customzip.txt").find("img/big.txt"), std::string::npos);

    // The next start unpacks it again from flash.
    stdfs::remove_all(web);
    stdfs::create_directories(web);
    EXPECT_EQ(customzip_load(), 0);
    EXPECT_EQ(slurp(web + "/mine.htm"), "<p>my page</p>");

    // Cleared: the block is erased and nothing comes back.
    EXPECT_EQ(customzip_clear(), 0);
    EXPECT_FALSE(stdfs::exists(web + "/customzip.txt"));
    stdfs::remove_all(web);
    stdfs::create_directories(web);
    EXPECT_EQ(customzip_load(), 0);
    EXPECT_FALSE(stdfs::exists(web + "/mine.htm"));
}

// The disk full while the pages are unpacked again: every page stays as it
// was and nothing half-written lies beside them.
TEST_F(CustomZip, AFailedUnpackLeavesTheOldPagesAndNoTemporaryFiles)
{
    Bytes record = record_of(make_zip({{"mine.htm", "<p>my page</p>"}, {"img/", "", 040755},
                                       {"img/big.txt", std::string(20000, 'q'), 0100644, true}}));
    ASSERT_EQ(customzip_store(record.data(), record.size()), nullptr);
    // A local change to a zip page shows whether the failed unpack touched it.
    std::ofstream(web + "/mine.htm") << "as it was";
    std::string listing = slurp(web + "/customzip.txt");
    // Every write step fails with ENOSPC and every other step succeeds; the hook is cleared right
    // after the call so it affects only customzip_load.
    host_file_set_test_hook([](HostFileStep s) { return s == HOST_FILE_STEP_WRITE ? ENOSPC : 0; });
    int rc = customzip_load();
    host_file_set_test_hook(nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(slurp(web + "/mine.htm"), "as it was");
    EXPECT_EQ(slurp(web + "/img/big.txt"), std::string(20000, 'q'));
    EXPECT_EQ(slurp(web + "/customzip.txt"), listing);
    // No ".tmp" name may be left anywhere in the tree.
    for (const auto &e : stdfs::recursive_directory_iterator(web))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(CustomZip, ClearTakesItsPagesOutOfTheWebRoot)
{
    // index.htm is a stock page: the zip replaces it and clearing puts the
    // stock one back; the pages the zip added go, with their folder.
    std::string stock = slurp(std::string(R8126_SOURCE_DIR) + "/www/index.htm");
    ASSERT_FALSE(stock.empty());
    Bytes zip = make_zip({{"index.htm", "<p>custom index</p>"},
                          {"extra/", "", 040755},
                          {"extra/page.htm", "added"},
                          {"added.htm", "added too"}});
    Bytes record = record_of(zip);
    ASSERT_EQ(customzip_store(record.data(), record.size()), nullptr);
    EXPECT_EQ(slurp(web + "/index.htm"), "<p>custom index</p>");
    // A file the zip did not bring, in the zip's folder, keeps that folder from being removed.
    std::ofstream(web + "/extra/user.txt") << "not from the zip";

    EXPECT_EQ(customzip_clear(), 0);
    EXPECT_EQ(slurp(web + "/index.htm"), stock);
    EXPECT_FALSE(stdfs::exists(web + "/added.htm"));
    EXPECT_FALSE(stdfs::exists(web + "/extra/page.htm"));
    // A folder still holding other files stays.
    EXPECT_TRUE(stdfs::exists(web + "/extra/user.txt"));

    // A link put in the web root in place of a folder is not followed.
    ASSERT_EQ(customzip_store(record.data(), record.size()), nullptr);
    std::string outside = root + "/outside";
    stdfs::create_directories(outside);
    std::ofstream(outside + "/page.htm") << "outside";
    // The folder is replaced by a link to a directory that holds a page of the same name the zip
    // listed, and clearing must leave that page alone.
    stdfs::remove_all(web + "/extra");
    stdfs::create_directory_symlink(outside, web + "/extra");
    EXPECT_EQ(customzip_clear(), 0);
    EXPECT_EQ(slurp(outside + "/page.htm"), "outside");
}

// Zip A replaces a stock page and adds one, zip B adds another: storing B
// takes A's pages out first, so after clearing (and after a start, which
// unpacks whatever the block holds) only stock pages are left.
TEST_F(CustomZip, ANewZipTakesThePagesOfTheOneBeforeOut)
{
    std::string stock = slurp(std::string(R8126_SOURCE_DIR) + "/www/index.htm");
    ASSERT_FALSE(stock.empty());
    Bytes a = record_of(make_zip({{"index.htm", "<p>index of A</p>"}, {"a.htm", "page of A"}}));
    Bytes b = record_of(make_zip({{"b.htm", "page of B"}}));
    ASSERT_EQ(customzip_store(a.data(), a.size()), nullptr);
    EXPECT_EQ(slurp(web + "/index.htm"), "<p>index of A</p>");
    ASSERT_EQ(customzip_store(b.data(), b.size()), nullptr);
    EXPECT_EQ(slurp(web + "/index.htm"), stock) << "the stock page is back with B";
    EXPECT_FALSE(stdfs::exists(web + "/a.htm"));
    EXPECT_EQ(slurp(web + "/b.htm"), "page of B");
    EXPECT_EQ(customzip_clear(), 0);
    EXPECT_EQ(customzip_load(), 0);
    EXPECT_EQ(slurp(web + "/index.htm"), stock);
    EXPECT_FALSE(stdfs::exists(web + "/a.htm"));
    EXPECT_FALSE(stdfs::exists(web + "/b.htm"));
}

TEST_F(CustomZip, HostileZipsAreRefusedBeforeTheBlockIsTouched)
{
    // A good zip is stored first so the block has known contents for every refusal to be checked
    // against.
    Bytes good = record_of(make_zip({{"keep.htm", "kept"}}));
    ASSERT_EQ(customzip_store(good.data(), good.size()), nullptr);
    Bytes before = block();
    Bytes damaged = make_zip({{"x.htm", "data"}});
    damaged[40] ^= 0xff;   // a byte of the member's data: CRC mismatch
    struct Case {
        const char *what;
        Bytes zip;
    } cases[] = {
        {"symlink", make_zip({{"ok.htm", "fine"}, {"link", "/etc/passwd", 0120777}})},
        {"dot-dot", make_zip({{"../escape.htm", "x"}})},
        {"dot-dot inside", make_zip({{"a/../../escape.htm", "x"}})},
        {"absolute", make_zip({{"/etc/escape.htm", "x"}})},
        {"backslash", make_zip({{"..\\escape.htm", "x"}})},
        {"device node", make_zip({{"dev", "", 020644}})},
        {"damaged data", damaged},
        {"not a zip", Bytes(300, 'z')},
        {"cut short", [] { Bytes z = make_zip({{"a.htm", std::string(500, 'a')}}); z.erase(z.begin() + 100, z.begin() + 300); return z; }()},
    };
    // Each case must be refused and must leave the flash block exactly as it was.
    for (const auto &c : cases) {
        Bytes record = record_of(c.zip);
        EXPECT_NE(customzip_store(record.data(), record.size()), nullptr) << c.what;
        EXPECT_TRUE(block() == before) << c.what << ": the flash block changed";
    }
    // The web root is root/usr/html, so "../escape.htm" would land in root/usr.
    EXPECT_FALSE(stdfs::exists(root + "/usr/escape.htm"));
    EXPECT_FALSE(stdfs::exists(root + "/etc/escape.htm"));
    EXPECT_FALSE(stdfs::exists(web + "/link"));
    // ok.htm came in the same zip as the symlink, so its absence shows the whole zip is refused,
    // not only the bad member.
    EXPECT_FALSE(stdfs::exists(web + "/ok.htm")) << "nothing of a refused zip is unpacked";
    EXPECT_EQ(slurp(web + "/keep.htm"), "kept");
}

TEST_F(CustomZip, ALinkAlreadyInTheWebRootIsNotFollowed)
{
    std::string outside = root + "/outside";
    stdfs::create_directories(outside);
    stdfs::create_directory_symlink(outside, web + "/evil");
    // A dangling link whose target lies outside the web root.
    stdfs::create_symlink(outside + "/target.htm", web + "/page.htm");
    Bytes record = record_of(make_zip({{"evil/x.htm", "through a link"}, {"page.htm", "replaced"}}));
    // The result is not checked; the test cares only that nothing is written through either link.
    customzip_store(record.data(), record.size());
    EXPECT_FALSE(stdfs::exists(outside + "/x.htm"));
    EXPECT_FALSE(stdfs::exists(outside + "/target.htm"));
    // The link itself is replaced by the page, not written through.
    EXPECT_FALSE(stdfs::is_symlink(web + "/page.htm"));
    EXPECT_EQ(slurp(web + "/page.htm"), "replaced");
}

TEST_F(CustomZip, FilesFromADriveHonourTheBlockSize)
{
    // A zip padded by a stored member to an exact size.
    auto sized = [](size_t size) {
        // Built once with an empty pad to learn the overhead, then rebuilt with pad.bin filling
        // the rest; the stored pad's length changes no header's size, so the result has exactly
        // size bytes.
        Bytes z = make_zip({{"drive.htm", "from a drive"}, {"pad.bin", ""}});
        return make_zip({{"drive.htm", "from a drive"}, {"pad.bin", std::string(size - z.size(), 'p')}});
    };
    auto write = [&](const Bytes &b) {
        std::string path = root + "/rescue_custom.zip";
        std::ofstream(path, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
        return path;
    };
    // A settings file in the web root shows which results clear it.
    std::ofstream(web + "/config.txt") << "Video[0].BitRate = 1\n";
    // Return codes as these calls show: 2 for a zip one byte over the limit, 3 for a refused zip,
    // a null path or a missing file, 0 for a loaded zip, and 1 for an empty file.
    EXPECT_EQ(customzip_load_file(write(sized(0x1FFFC)).c_str()), 2);
    EXPECT_TRUE(stdfs::exists(web + "/config.txt"));
    EXPECT_EQ(customzip_load_file(write(make_zip({{"../x", "y"}})).c_str()), 3);
    EXPECT_TRUE(stdfs::exists(web + "/config.txt")) << "a refused zip leaves the settings file";
    // One byte smaller than the refused size loads, and only a load removes config.txt.
    EXPECT_EQ(customzip_load_file(write(sized(0x1FFFB)).c_str()), 0);
    EXPECT_EQ(slurp(web + "/drive.htm"), "from a drive");
    EXPECT_FALSE(stdfs::exists(web + "/config.txt"));
    EXPECT_EQ(customzip_load_file(write({}).c_str()), 1);
    // After an empty file the block reads as erased flash, all 0xff.
    EXPECT_EQ(block(), Bytes(CUSTOMZIP_BLOCK, 0xff));
    EXPECT_EQ(customzip_load_file(nullptr), 3);
    EXPECT_EQ(customzip_load_file((root + "/missing.zip").c_str()), 3);
}

} // namespace
