#pragma once
// Small helpers for the test programs.

#include <filesystem>
#include <string>

namespace kestrel::testing {

// A fresh, empty folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

private:
    std::filesystem::path m_Path;
};

// Path of a file in tests/data.
std::string DataFile(const std::string& name);

// Path of a file in the shared corpus of real recordings; empty when the corpus is absent.
std::string CorpusFile(const std::string& name);

} // namespace kestrel::testing
