// Stand-in for the template engine until it lands: pages of the web root
// and the inline template rows are sent as they are, as text/html.  The
// engine's module deletes this file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/host.h"
#include "web/http_parse.h"
#include "web/httpd.h"

int http_serve_template(HttpRequest *request, const char *inline_text)
{
    if (inline_text)
        return http_queue_text(request->connection, inline_text, "text/html");
    std::string path = request->url[0] == '/' ? std::string(request->url)
                                              : "/" + std::string(request->url);
    int fd = open(host_path("/usr/html" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    std::string text;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= (1 << 20))
        return 0;
    text.resize((size_t)st.st_size);
    ssize_t n = read(fd, text.data(), text.size());
    text.resize(n > 0 ? (size_t)n : 0);
    return http_queue_text(request->connection, text, "text/html");
}
