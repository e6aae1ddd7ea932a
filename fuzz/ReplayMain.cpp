// A plain program around a fuzz target, for the test suite: feeds every file of the directories
// (and every file) named on the command line to LLVMFuzzerTestOneInput, in name order, so that
// the committed corpora and the kept crashing inputs run as regression tests in every build.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> Inputs;
    for (int I = 1; I < argc; ++I) {
        fs::path Arg(argv[I]);
        if (fs::is_directory(Arg)) {
            for (const fs::directory_entry& Entry : fs::directory_iterator(Arg))
                if (Entry.is_regular_file())
                    Inputs.push_back(Entry.path());
        } else if (fs::is_regular_file(Arg)) {
            Inputs.push_back(Arg);
        } else {
            std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[I]);
            return 2;
        }
    }
    std::sort(Inputs.begin(), Inputs.end());
    for (const fs::path& Path : Inputs) {
        std::ifstream In(Path, std::ios::binary);
        std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", Path.c_str(), Bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    }
    std::printf("replay: %zu inputs, no failure\n", Inputs.size());
    return Inputs.empty() ? 1 : 0;
}
