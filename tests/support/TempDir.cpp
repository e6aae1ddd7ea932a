/*
 * Makes a uniquely named directory for a test, reads and writes whole files as raw bytes, and
 * removes the tree again in the destructor.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace linkwell::test {

TTempDir::TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "linkwell-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy of the pattern.
    std::vector<char> Buffer(Pattern.begin(), Pattern.end());
    Buffer.push_back('\0');
    if (::mkdtemp(Buffer.data()) == nullptr)
        throw std::runtime_error("Cannot make a temporary directory from " + Pattern);
    FPath = Buffer.data();
}

TTempDir::~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
}

std::string TTempDir::WriteFile(const std::string& Name, const std::string& Bytes) const {
    const std::string Path = File(Name);
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out)
        throw std::runtime_error("Cannot write the test file " + Path);
    return Path;
}

std::string TTempDir::ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In)
        throw std::runtime_error("Cannot read the test file " + Path);
    std::ostringstream Bytes;
    // For an empty file this sets the fail bit on Bytes, yet str() still returns an empty string.
    Bytes << In.rdbuf();
    return Bytes.str();
}

} // namespace linkwell::test
