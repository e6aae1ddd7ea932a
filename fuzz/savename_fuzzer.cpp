// Fuzz target: the name checker of linkwell-cli's --save-dir.
//
// Input: the first byte picks the save directory's spelling, the rest is the file name a peer
// offers. Checked: an accepted name yields a path whose parent is the save directory itself and
// whose last component is a plain file name; creating that file really puts it inside the
// directory (the file is removed again); a refusal's message holds no control characters (it is
// printed to a terminal).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/CliLogic.h"
#include "support/FuzzCheck.h"

namespace fs = std::filesystem;

namespace {

// A private directory for the run, removed at exit (the name lives on the heap so that it is
// still there when the exit handler runs).
const std::string& SaveDir() {
    static const std::string* Dir = [] {
        std::string Template = (fs::temp_directory_path() / "linkwell-savename-XXXXXX").string();
        LW_FUZZ_CHECK(::mkdtemp(Template.data()) != nullptr);
        auto* Made = new std::string(Template);
        std::atexit([] {
            std::error_code Ignored;
            fs::remove_all(SaveDir(), Ignored);
        });
        return Made;
    }();
    return *Dir;
}

// A path in normal form without trailing separators.
std::string Normal(const fs::path& Path) {
    std::string Text = Path.lexically_normal().string();
    while (Text.size() > 1 && Text.back() == '/')
        Text.pop_back();
    return Text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
    if (Size < 1)
        return 0;
    const std::string& Real = SaveDir();
    const std::string Dirs[] = {Real, Real + "/", Real + "//", "relative/dir", "/"};
    const std::string& Dir = Dirs[Data[0] % 5];
    const bool OnDisk = Data[0] % 5 < 3;
    std::string_view Offered(reinterpret_cast<const char*>(Data) + 1, Size - 1);

    linkwell::cli::TSaveTarget Target = linkwell::cli::SaveTarget(Dir, Offered);
    if (!Target.Error.empty()) {
        LW_FUZZ_CHECK(Target.Path.empty());
        for (char C : Target.Error)
            LW_FUZZ_CHECK(static_cast<unsigned char>(C) >= 0x20 && C != 0x7F);
        return 0;
    }
    const fs::path Path(Target.Path);
    const std::string Name = Path.filename().string();
    LW_FUZZ_CHECK(!Name.empty() && Name != "." && Name != "..");
    LW_FUZZ_CHECK(Name.find('/') == std::string::npos && Name.find('\0') == std::string::npos);
    LW_FUZZ_CHECK(Name.size() <= 255);
    LW_FUZZ_CHECK(Normal(Path.parent_path()) == Normal(Dir));
    if (OnDisk) {
        // The file really lands in the directory, and nothing outside it is touched.
        std::string Error = linkwell::cli::CreateNewFile(Target.Path);
        if (Error.empty()) {
            LW_FUZZ_CHECK(fs::canonical(Path).parent_path() == fs::canonical(Real));
            fs::remove(Path);
        }
    }
    return 0;
}
