// The fuzz target without libFuzzer: runs it on given inputs (files, or every file in given
// folders), so any compiler and sanitizer can replay the seed corpus and the crashes found.
// With --write-seeds FOLDER it writes the seed corpus instead (seeds.cpp).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Only the token target writes its seeds; the others have theirs in the tree as files.
int WriteSeeds(const std::filesystem::path& folder) __attribute__((weak));

namespace {

bool Replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        if (WriteSeeds == nullptr) {
            std::fprintf(stderr, "this target writes no seeds\n");
            return 2;
        }
        return WriteSeeds(argv[2]);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|FOLDER... | --write-seeds FOLDER\n", argv[0]);
        return 2;
    }
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            if (!Replay(file)) return 1;
            ++runs;
        }
    }
    std::printf("%zu inputs replayed, every rule held\n", runs);
    return runs > 0 ? 0 : 1;
}
