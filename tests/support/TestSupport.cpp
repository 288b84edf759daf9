#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kestrel::testing {

TTempDir::TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    m_Path = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}

std::string DataFile(const std::string& name) {
    return std::string(KESTREL_SOURCE_DIR) + "/tests/data/" + name;
}

std::string CorpusFile(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(KESTREL_CORPUS_DIR) / name;
    return std::filesystem::exists(path) ? path.string() : std::string();
}

} // namespace kestrel::testing
