// The file-roles layer: every spelling of a file crossed with every pair of roles, and the
// things that are no regular file given as outputs.

#include "common/udFileRoles.h"

#include "tests/support/TestSupport.h"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::common;
using kestrel::testing::TTempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::array AllRoles = {
    TFileRole::Recording, TFileRole::F0File, TFileRole::Hypnogram, TFileRole::Input,
    TFileRole::Results,   TFileRole::Log,    TFileRole::Bitmap,    TFileRole::Pdf,
    TFileRole::Picture,   TFileRole::Export, TFileRole::Output,    TFileRole::Lock,
    TFileRole::Temporary,
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A folder with the file a/f.edf, the link lnk -> a/b (so that lnk/.. is a, not the folder
// itself), a symbolic and a hard link to the file, and another file f.edf where the text
// "lnk/../f.edf" would lead if ".." were folded as text.
class FileRolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_Dir.File("a/b"));
        std::ofstream(m_Dir.File("a/f.edf")) << "the file";
        std::ofstream(m_Dir.File("f.edf")) << "a decoy";
        fs::create_directory_symlink("a/b", m_Dir.File("lnk"));
        fs::create_symlink("a/f.edf", m_Dir.File("sym.edf"));
        fs::create_hard_link(m_Dir.File("a/f.edf"), m_Dir.File("hard.edf"));
        m_Handle = ::open(m_Dir.File("a/f.edf").c_str(), O_RDONLY | O_CLOEXEC);
    }
    void TearDown() override { ::close(m_Handle); }

    std::string Plain() const { return m_Dir.File("a/f.edf"); }

    // The spellings of a/f.edf that the system resolves to it.
    std::vector<std::pair<std::string, std::string>> Spellings() const {
        return {{"plain", Plain()},
                {"./", m_Dir.File("a/./f.edf")},
                {".. through a link", m_Dir.File("lnk/../f.edf")},
                {"symbolic link", m_Dir.File("sym.edf")},
                {"hard link", m_Dir.File("hard.edf")},
                {"/proc/self/fd", "/proc/self/fd/" + std::to_string(m_Handle)},
                {"doubled slash", m_Dir.Path().string() + "//a//f.edf"}};
    }

    TTempDir m_Dir;
    int m_Handle = -1;
};

} // namespace

TEST_F(FileRolesTest, EveryPairOfRolesOnOneFileIsRefusedUnlessBothAreRead) {
    for (const auto& [spelling, name] : Spellings())
        for (const TFileRole first : AllRoles)
            for (const TFileRole second : AllRoles) {
                SCOPED_TRACE(spelling + ": " + RoleText(first) + " / " + RoleText(second));
                TRunFiles files;
                files.Add(first, Plain());
                files.Add(second, name);
                const auto problems = files.Problems();
                if (IsInputRole(first) && IsInputRole(second)) {
                    EXPECT_TRUE(problems.empty()) << problems.front();
                    continue;
                }
                ASSERT_EQ(problems.size(), 1U);
                // Both roles and the path as the user spelt it.
                std::string lowered = problems[0];
                for (auto& c : lowered)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (const TFileRole role : {first, second}) {
                    std::string text = RoleText(role);
                    for (auto& c : text)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    EXPECT_TRUE(Contains(lowered, text)) << problems[0];
                }
                EXPECT_TRUE(Contains(problems[0], name)) << problems[0];
                EXPECT_TRUE(files.HasProblemWith(first) && files.HasProblemWith(second));
            }
}

TEST_F(FileRolesTest, SpellingsOfOtherFilesAreOtherFiles) {
    // The decoy sits where folding ".." as text would lead; a missing output is where the
    // system would create it.
    const std::pair<std::string, std::string> pairs[] = {
        {m_Dir.File("f.edf"), m_Dir.File("lnk/../f.edf")},
        {m_Dir.File("new.edf"), m_Dir.File("lnk/../new.edf")},
        {m_Dir.File("a/new.edf"), m_Dir.File("a/other.edf")},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first + " / " + second);
        TRunFiles files;
        files.Add(TFileRole::Results, first);
        files.Add(TFileRole::Log, second);
        EXPECT_TRUE(files.Problems().empty());
    }
    // Two outputs that do not exist yet but would be one file.
    TRunFiles files;
    files.Add(TFileRole::Results, m_Dir.File("a/new.edf"));
    files.Add(TFileRole::Log, m_Dir.File("lnk/../new.edf"));
    ASSERT_EQ(files.Problems().size(), 1U);
    EXPECT_EQ(files.Problems()[0],
              "The results file and the log file are one file: " + m_Dir.File("lnk/../new.edf"));
}

TEST_F(FileRolesTest, AnOutputMustBeARegularFileOrNone) {
    fs::create_directory(m_Dir.File("folder"));
    ASSERT_EQ(::mkfifo(m_Dir.File("fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketName = m_Dir.File("socket");
    ASSERT_LT(socketName.size(), sizeof address.sun_path);
    socketName.copy(address.sun_path, socketName.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::pair<std::string, std::string> cases[] = {
        {m_Dir.File("folder"), "is a folder"},
        {m_Dir.File("folder/"), "is a folder"},
        {m_Dir.File("fifo"), "is not a regular file"},
        {m_Dir.File("socket"), "is not a regular file"},
        {"/dev/null", "is not a regular file"},
        {m_Dir.File("a/f.edf/"), "names a folder, not a file"},
        {m_Dir.File("new.edf/"), "names a folder, not a file"},
        {m_Dir.File("a/.."), "is a folder"},
    };
    for (const auto& [name, problem] : cases)
        for (const TFileRole role : AllRoles) {
            SCOPED_TRACE(name + " as " + RoleText(role));
            TRunFiles files;
            files.Add(role, name);
            const auto problems = files.Problems();
            if (IsInputRole(role)) {
                EXPECT_TRUE(problems.empty()); // what may be read is the reader's to say
                continue;
            }
            ASSERT_EQ(problems.size(), 1U);
            std::string expected = RoleText(role) + " " + name + " " + problem;
            expected[0] = static_cast<char>(std::toupper(expected[0]));
            EXPECT_EQ(problems[0], expected);
        }
    ::close(sock);
}

TEST(CompanionFileNameTest, ReplacesTheExtensionOfTheLastPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"out.edf", "out.log"},   {"s.rec", "s.log"},           {"/d/x.y/out", "/d/x.y/out.log"},
        {".night", ".night.log"}, {"d/.night", "d/.night.log"}, {"a.b.edf", "a.b.log"},
        {"night.", "night.log"},
    };
    for (const auto& [results, log] : cases)
        EXPECT_EQ(CompanionFileName(results, ".log"), log) << results;
}
