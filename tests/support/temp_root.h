// A root folder of its own for one test: made under /tmp, set as the host
// root, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host.h"

class TempRoot {
public:
    explicit TempRoot(const char *tag = "root")
    {
        std::string tmpl = std::string("/tmp/r8126-") + tag + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
        host_options.root = path_;
    }
    ~TempRoot()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
