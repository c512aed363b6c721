// Replays files through a fuzz target without libFuzzer: each argument is a
// file or a folder of files; every file is handed to LLVMFuzzerTestOneInput
// once.  A missing folder is not an error (a target may have no seeds yet).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

int main(int argc, char **argv)
{
    int n = 0;
    // The empty input is always worth one run.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int i = 1; i < argc; i++) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (auto &e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file())
                    n += replay_file(e.path());
        } else if (std::filesystem::exists(p, ec)) {
            n += replay_file(p);
        }
    }
    std::printf("replayed %d inputs\n", n);
    return 0;
}
