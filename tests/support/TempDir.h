#pragma once

#include <filesystem>
#include <string>

namespace linkwell::test {

// The path named by UTF-8 text (the library's file names are UTF-8 on every platform; a narrow
// std::filesystem::path would be read in the ANSI code page on Windows).
std::filesystem::path Utf8Path(const std::string& Text);

// A fresh, empty directory under the system's temporary directory, removed with everything in it
// when the object goes. One per test keeps tests from seeing each other's files. Paths are UTF-8
// text; on Windows in the system's form (backslashes), as the library reports them.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    // Path of Name inside the directory.
    std::string File(const std::string& Name) const;
    // Writes Bytes into the file Name (created or replaced) and returns its path.
    std::string WriteFile(const std::string& Name, const std::string& Bytes) const;
    // The whole content of the file at Path.
    static std::string ReadFile(const std::string& Path);

private:
    std::string FPath;
};

} // namespace linkwell::test
