// The recorded files through the web server, on a root with the SD card and
// both USB drives mounted: the lists (one drive each, newest first, names
// escaped), downloads (byte-identical, hostile names and file kinds
// refused without hanging) and deletion (one lease a post, levels, refusals
// reported, a cut post gives its lease back).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/host.h"
#include "platform/storage.h"
#include "recording/filesys.h"
#include "tests/web/http_fixture.h"
#include "web/http_conn.h"

namespace stdfs = std::filesystem;

namespace {

// The fixture holds three Basic header lines: the admin and viewer from HttpFixture, and the
// operator that SetUp adds in slot 3. Demo is added in slot 4 with Permission 6.
class FilePagesTest : public HttpFixture {
protected:
    std::string admin = "Authorization: " + http_basic("admin", "s3cret") + "\r\n";
    std::string viewer = "Authorization: " + http_basic("viewer", "view") + "\r\n";
    std::string stream_control = "Authorization: " + http_basic("operator", "op") + "\r\n";

    // The order matters here. The root is prepared, the storage commands are registered, the file
    // system state is reset and ticked once, and only then are the DCIM folders made under the
    // three device directories.
    void SetUp() override
    {
        HttpFixture::SetUp();
        add_user(3, "operator", 3, "op");
        add_user(4, "demo", 5, "demo");
        block.User[4].Permission = 6;
        ASSERT_EQ(storage_prepare_root(root), 0);
        storage_register_commands();
        filesys_reset();
        fileSysTick();
        for (const char *d : {"sda1", "sdb1", "mmcblk0p1"})
            stdfs::create_directories(root + "/dev/" + d + "/DCIM");
    }
    // The file system state is reset before the base TearDown stops the server.
    void TearDown() override
    {
        filesys_reset();
        HttpFixture::TearDown();
    }
    // Byte i is (char)(i * 131 + n), so the content depends on both position and length. For n =
    // 10 the bytes start 10, 141, 16 (272 wraps to 16). The returned copy is what downloads are
    // compared with.
    std::string make(const std::string &drive, const std::string &name, size_t n)
    {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i++)
            data[i] = (char)(i * 131 + n);
        std::ofstream(root + "/dev/" + drive + "/DCIM/" + name, std::ios::binary) << data;
        return data;
    }
    bool exists(const std::string &drive, const std::string &name)
    {
        return stdfs::exists(root + "/dev/" + drive + "/DCIM/" + name);
    }
    // Counts the host commands containing remount,rw; tests compare the count before and after a
    // request.
    int remounts_rw()
    {
        int n = 0;
        for (const std::string &c : host_command_log())
            n += c.find("remount,rw") != std::string::npos;
        return n;
    }
};

TEST_F(FilePagesTest, ListsShowOneDriveNewestFirstWithEscapedNames)
{
    // The names sort descending, so the list order is a&b<c>'.jpg, then 20240102-001.ts, then
    // 20240102-000.mp4, then 20240101-000.mp4, since 'a' is above '2' in ASCII.
    make("sda1", "20240101-000.mp4", 10);
    make("sda1", "20240102-000.mp4", 2048);
    make("sda1", "20240102-001.ts", 3 * 1024 * 1024);
    make("sda1", "a&b<c>'.jpg", 1);
    make("sda1", "notes.txt", 5);
    // A directory and a symlink carry listable extensions, so they are left out for being what
    // they are, not for their names.
    stdfs::create_directories(root + "/dev/sda1/DCIM/dir.mp4");
    stdfs::create_symlink("/etc/passwd", root + "/dev/sda1/DCIM/link.mp4");
    // This file is on the SD card only, so it must not show in the internal list.
    make("mmcblk0p1", "20230101-000.jpg", 7);

    std::string list = http_get(port, "/filelist_int", viewer).body;
    size_t newest = list.find("20240102-001.ts"), older = list.find("20240101-000.mp4");
    ASSERT_NE(newest, std::string::npos) << list;
    // All four special characters of the name must arrive as entities; the raw "<c>" must appear
    // nowhere.
    EXPECT_LT(list.find("a&amp;b&lt;c&gt;&#39;.jpg"), newest) << "names sort newest first";
    EXPECT_LT(newest, older);
    EXPECT_EQ(list.find("notes.txt"), std::string::npos);
    EXPECT_EQ(list.find("dir.mp4"), std::string::npos) << "folders are not files";
    EXPECT_EQ(list.find("link.mp4"), std::string::npos) << "links are not listed";
    EXPECT_EQ(list.find("<c>"), std::string::npos);
    // In the href the name is percent-encoded and the & between the parameters is escaped. s=0 is
    // the drive index of the internal list.
    EXPECT_NE(list.find("href=\"/download?s=0&amp;f=a%26b%3Cc%3E%27.jpg\""), std::string::npos);
    // Only a user who may delete is offered the check boxes and the button.
    const struct {
        std::string who;
        bool offered;
    } offers[] = {
        {viewer, false},
        {"Authorization: " + http_basic("demo", "demo") + "\r\n", false},
        {admin, true},
    };
    for (const auto &o : offers) {
        std::string l = http_get(port, "/filelist_int", o.who).body;
        EXPECT_EQ(l.find("action='delete_files_int'") != std::string::npos, o.offered) << o.who;
        EXPECT_EQ(l.find("name=\"delete_file\"") != std::string::npos, o.offered) << o.who;
        EXPECT_NE(l.find("20240102-001.ts"), std::string::npos) << "listed for everyone";
    }
    // The sizes are rounded down to a unit: 10 gives "10 B", 2048 gives "2 KB", and 3 * 1024 *
    // 1024 gives "3 MB".
    EXPECT_NE(list.find(">10 B<"), std::string::npos);
    EXPECT_NE(list.find(">2 KB<"), std::string::npos);
    EXPECT_NE(list.find(">3 MB<"), std::string::npos);

    EXPECT_NE(http_get(port, "/filelist_ext", viewer).body.find("No files to display."),
              std::string::npos);
    // The SD card list uses s=2 in its links and never carries a delete form.
    std::string sd = http_get(port, "/filelist_mmc", viewer).body;
    EXPECT_NE(sd.find("href=\"/download?s=2&amp;f=20230101-000.jpg\""), std::string::npos) << sd;
    EXPECT_EQ(sd.find("delete_file"), std::string::npos) << "the SD card list deletes nothing";
    EXPECT_EQ(sd.find("20240101"), std::string::npos);

    // Without its USB drive a list says so rather than show the SD card.
    ASSERT_EQ(storage_remove("int"), 0);
    // The tick is needed for the file system state to notice the removal; a download through s=0
    // then finds nothing, even for a name that exists on the SD card.
    fileSysTick();
    EXPECT_NE(http_get(port, "/filelist_int", viewer).body.find("No storage device."),
              std::string::npos);
    EXPECT_EQ(http_get(port, "/download?s=0&f=20230101-000.jpg", viewer).status, 404);
}

TEST_F(FilePagesTest, DownloadsAreByteIdenticalAndRefuseEverythingElse)
{
    // The file is 100000 bytes on sdb1, which the download query addresses as s=1.
    std::string data = make("sdb1", "20240101-007.mp4", 100000);
    make("sdb1", "name with \"quote\".ts", 3);
    HttpReply r = http_get(port, "/download?s=1&f=20240101-007.mp4", viewer);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == data) << "byte-identical";
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment;filename=20240101-007.mp4");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    // A copy the browser holds is confirmed without sending the file again,
    // until the recording grows.
    std::string etag = r.header("ETag");
    HttpReply again =
        http_get(port, "/download?s=1&f=20240101-007.mp4", viewer + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    std::ofstream(root + "/dev/sdb1/DCIM/20240101-007.mp4", std::ios::app) << "more";
    again = http_get(port, "/download?s=1&f=20240101-007.mp4", viewer + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == data + "more");
    // A name with spaces and quotes gets a plain filename with _ in place of each quote, plus a
    // filename* parameter in UTF-8 carrying the percent-encoded original.
    r = http_get(port, "/download?s=1&f=name%20with%20%22quote%22.ts", viewer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment;filename=\"name with _quote_.ts\";filename*=UTF-8''name%20with%20%22quote%22.ts");

    // Things around the drive a download must never reach.
    std::ofstream(root + "/secret.mp4") << "secret";
    stdfs::create_symlink(root + "/secret.mp4", root + "/dev/sdb1/DCIM/link.mp4");
    stdfs::create_directories(root + "/dev/sdb1/DCIM/folder.mp4");
    ASSERT_EQ(mkfifo((root + "/dev/sdb1/DCIM/fifo.mp4").c_str(), 0600), 0);
    // Malformed requests get 400: path separators, "..", empty or missing names, CR LF in the
    // name, and a drive index that is out of range, empty or absent. Well-formed names that are
    // not a regular file on that drive get 404, including a file that exists only on another
    // drive.
    const struct {
        const char *query;
        int status;
    } refused[] = {
        {"s=1&f=..%2F..%2F..%2Fsecret.mp4", 400},
        {"s=1&f=../secret.mp4", 400},
        {"s=1&f=%2Fetc%2Fpasswd", 400},
        {"s=1&f=..", 400},
        {"s=1&f=", 400},
        {"s=1", 400},
        {"s=1&f=a%0D%0ASet-Cookie:%20x.mp4", 400},
        {"s=3&f=20240101-007.mp4", 400},
        {"s=&f=20240101-007.mp4", 400},
        {"f=20240101-007.mp4", 400},
        {"s=1&f=link.mp4", 404},
        {"s=1&f=folder.mp4", 404},
        {"s=1&f=fifo.mp4", 404},
        {"s=1&f=missing.mp4", 404},
        {"s=0&f=20240101-007.mp4", 404},
    };
    for (const auto &c : refused) {
        auto t0 = std::chrono::steady_clock::now();
        HttpReply reply = http_get(port, std::string("/download?") + c.query, viewer);
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.query;
        // Each refusal must come within 4 seconds; opening the FIFO for reading would block until
        // a writer appeared.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << c.query;
    }
    // The server kept serving after the FIFO.
    EXPECT_EQ(http_get(port, "/download?s=1&f=20240101-007.mp4", viewer).status, 200);
}

TEST_F(FilePagesTest, DeletionTakesOneLeaseAndReportsWhatFailed)
{
    // The same name 1.mp4 also exists on sdb1, to show that a post deletes only on its own drive.
    for (const char *n : {"1.mp4", "2.mp4", "3.jpg"})
        make("sda1", n, 10);
    make("sdb1", "1.mp4", 10);
    int before = remounts_rw();
    // The extra field x=1 is ignored. With the Referer present, the 303 leads back to that page.
    HttpReply r = http_post(port, "/delete_files_int",
                            "delete_file=1.mp4&delete_file=2.mp4&delete_file=3.jpg&x=1",
                            stream_control + "Referer: http://127.0.0.1/download.htm\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "http://127.0.0.1/download.htm");
    EXPECT_FALSE(exists("sda1", "1.mp4") || exists("sda1", "2.mp4") || exists("sda1", "3.jpg"));
    EXPECT_TRUE(exists("sdb1", "1.mp4")) << "only the posted drive";
    // Three deletions cost exactly one remount,rw command.
    EXPECT_EQ(remounts_rw() - before, 1) << "one read-write lease for the whole post";
    // A result of 0 here is what the test takes as the lease having been returned.
    EXPECT_EQ(storage_mount_rw("/media/int"), 0) << "given back";

    // Bad and missing names are refused with an error; good ones still go.
    make("sda1", "4.mp4", 10);
    // One traversal name, one missing name and one good name: the answer is 400 listing a reason
    // for each bad name, and 4.mp4 is still deleted.
    r = http_post(port, "/delete_files_int",
                  "delete_file=..%2F..%2Fsecret&delete_file=missing.mp4&delete_file=4.mp4", admin);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Bad file name: ../../secret"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("missing.mp4: no such file"), std::string::npos) << r.body;
    EXPECT_FALSE(exists("sda1", "4.mp4"));

    // Levels: a guest is asked to log in, a viewer, the demo user and the SD
    // card refused.
    make("sdb1", "5.mp4", 10);
    // The guest gets 401; the viewer and demo get 403 on the external drive, and even the
    // administrator gets 403 on the SD card row.
    const struct {
        const char *row;
        std::string who;
        int status;
    } refused[] = {
        {"/delete_files_ext", viewer, 403},
        {"/delete_files_ext", "", 401},
        {"/delete_files_ext", "Authorization: " + http_basic("demo", "demo") + "\r\n", 403},
        {"/delete_files_mmc", admin, 403},
    };
    for (const auto &c : refused)
        EXPECT_EQ(http_post(port, c.row, "delete_file=5.mp4", c.who).status, c.status) << c.row;
    EXPECT_TRUE(exists("sdb1", "5.mp4"));
    // An unauthenticated GET on a delete row only redirects, and deletes nothing.
    EXPECT_EQ(http_get(port, "/delete_files_ext").status, 303) << "the GET only shows the list";
}

TEST_F(FilePagesTest, CutDeletionGivesItsLeaseBack)
{
    // A form body must be in within the form deadline; a short one here.
    httpd_stop();
    // Only the last field differs from the defaults here, set to 300; the server is restarted so
    // the limits apply, and the port is read again because the restart may bind a new one.
    HttpLimits limits{0, HTTP_PER_ADDRESS_MAX, HTTP_HEADER_DEADLINE_MS, 300};
    httpd_set_limits(&limits);
    ASSERT_EQ(httpd_start(0), 0);
    port = httpd_port();
    // The destructor puts back the default limits on any exit from this point on, including a
    // failed EXPECT.
    struct Restore {
        ~Restore() { httpd_set_limits(nullptr); }
    } restore;
    make("sda1", "1.mp4", 10);
    std::string body = "delete_file=1.mp4&delete_file=2.mp4";
    // Content-Length claims 100 bytes more than are sent, so the server waits for a body that
    // never arrives and has to give up at the deadline.
    std::string head = "POST /delete_files_int HTTP/1.1\r\nHost: 127.0.0.1\r\n" + admin +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size() + 100) + "\r\n\r\n" + body;
    // The client sends part of its body and goes away.
    http_raw(port, head, nullptr, 500);
    bool released = false;
    // The loop polls up to 50 times at 100 ms, about 5 seconds in all, until the lease is free and
    // filesys_multi_device reports -1.
    for (int i = 0; i < 50 && !released; i++) {
        released = storage_mount_rw("/media/int") == 0 && filesys_multi_device() == -1;
        if (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(released);
}

} // namespace

namespace {

TEST_F(FilePagesTest, SavedLogIsServedFromTheDrive)
{
    // Before filesys_save_log has run, there is no saved file and the answer is 404.
    EXPECT_EQ(http_get(port, "/debuglog.txt", admin).status, 404) << "nothing saved yet";
    log_printf("marker of the saved log\n");
    ASSERT_EQ(filesys_save_log(), 0);
    HttpReply r = http_get(port, "/debuglog.txt", admin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_NE(r.body.find("marker of the saved log"), std::string::npos);
    // The viewer may not read the saved log and gets 401.
    EXPECT_EQ(http_get(port, "/debuglog.txt", viewer).status, 401);
}

} // namespace

namespace {

TEST_F(FilePagesTest, DownloadsThatAreNotReadHoldNobodyElseUp)
{
    // 32 << 20 is 33554432 bytes, far more than the socket buffers can hold, so each send to a
    // stalled client fills up and stops.
    make("sdb1", "big.mp4", 32 << 20);
    make("sdb1", "small.mp4", 1000);
    // Clients that ask for a large file and never read it.
    std::vector<int> stalled;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int small = 4096;
        // The 4096-byte receive buffer is set before connect, so the small window applies from the
        // start of the connection.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        std::string req = "GET /download?s=1&f=big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + viewer +
                          "\r\n";
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
        stalled.push_back(fd);
    }
    // The pause gives the server time to accept all four requests and start sending before the
    // timed rounds begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Five rounds each fetch the small file and the list. Each round must finish within 3 seconds
    // while the four stalled downloads are still open.
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        HttpReply r = http_get(port, "/download?s=1&f=small.mp4", viewer);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 1000u);
        EXPECT_EQ(http_get(port, "/filelist_ext", viewer).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    }
    // Closing the sockets lets the server drop the four stalled downloads.
    for (int fd : stalled)
        close(fd);
}

} // namespace
