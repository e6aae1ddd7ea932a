/*
 * Gives a test its own directory on disk and takes it away again. The constructor makes the
 * directory and keeps its path as text; names are joined to that text, which becomes a filesystem
 * path only where a file is opened or the directory is removed. The Windows and POSIX branches
 * differ in how they make the directory and join names; the rest is shared.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace linkwell::test {

std::filesystem::path Utf8Path(const std::string& Text) {
    return std::filesystem::path(std::u8string(Text.begin(), Text.end()));
}

#ifdef _WIN32
namespace {
std::string Utf8Text(const std::filesystem::path& Path) {
    const std::u8string Text = Path.u8string();
    return std::string(Text.begin(), Text.end());
}
} // namespace

TTempDir::TTempDir() {
    const std::filesystem::path Base = std::filesystem::temp_directory_path();
    std::random_device Source;
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        const std::filesystem::path Candidate = Base / ("linkwell-test-" + std::to_string(Source()));
        // False means a directory of that name already exists, so the loop draws another number;
        // other errors throw at once.
        if (std::filesystem::create_directory(Candidate)) {
            FPath = Utf8Text(Candidate.lexically_normal());
            return;
        }
    }
    throw std::runtime_error("Cannot make a temporary directory under " + Utf8Text(Base));
}

// Joined as text, so that a test can name a file with bytes that are not UTF-8.
std::string TTempDir::File(const std::string& Name) const {
    std::string Path = FPath + "\\" + Name;
    // Only the part after FPath is rewritten: "a/b" becomes "a\b".
    std::replace(Path.begin() + static_cast<std::ptrdiff_t>(FPath.size()), Path.end(), '/', '\\');
    return Path;
}
#else
TTempDir::TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "linkwell-test-XXXXXX").string();
    std::vector<char> Buffer(Pattern.begin(), Pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    Buffer.push_back('\0');
    if (::mkdtemp(Buffer.data()) == nullptr)
        throw std::runtime_error("Cannot make a temporary directory from " + Pattern);
    FPath = Buffer.data();
}

std::string TTempDir::File(const std::string& Name) const {
    return FPath + "/" + Name;
}
#endif

TTempDir::~TTempDir() {
    std::error_code Ignored;
    // With the error_code, a failed removal is not thrown out of the destructor.
    std::filesystem::remove_all(Utf8Path(FPath), Ignored);
}

std::string TTempDir::WriteFile(const std::string& Name, const std::string& Bytes) const {
    const std::string Path = File(Name);
    std::ofstream Out(Utf8Path(Path), std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out)
        throw std::runtime_error("Cannot write the test file " + Path);
    return Path;
}

std::string TTempDir::ReadFile(const std::string& Path) {
    std::ifstream In(Utf8Path(Path), std::ios::binary);
    if (!In)
        throw std::runtime_error("Cannot read the test file " + Path);
    std::ostringstream Bytes;
    // An empty file sets failbit on Bytes here, but str() still returns an empty string.
    Bytes << In.rdbuf();
    return Bytes.str();
}

} // namespace linkwell::test
