// The display check before Qt starts, against stand-in servers on local and TCP sockets, the
// platform chosen from it, and the descriptor check.

#include "common/udWindowSystem.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using kestrel::common::TDisplayEnvironment;
using kestrel::common::TDisplayState;
using kestrel::testing::TTempDir;

namespace {

// What a stand-in server does with the one connection it takes: answer an X11 connection
// setup, close it after reading what came (a dead forwarding), or read until the client goes.
enum class TAnswer { XServer, Close, Nothing };

// A listening socket (local at a path, or TCP on 127.0.0.1) that takes one connection on a
// thread of its own and answers it as asked.
class TStandInServer {
public:
    // The path is copied into a zeroed address with one byte kept back, so it stays terminated.
    // The checks are EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    TStandInServer(const std::string& path, TAnswer answer) : m_Answer(answer) {
        m_Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        Start();
    }
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back for Port().
    explicit TStandInServer(TAnswer answer) : m_Answer(answer) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &size);
        m_Port = ntohs(address.sin_port);
        Start();
    }
    // The order matters: shutting down the listening socket wakes a thread still waiting in
    // accept, join waits for it to end, and only then may the descriptor be closed and its number
    // reused. A client already connected must have sent 12 bytes or closed its end, or join keeps
    // waiting.
    ~TStandInServer() {
        ::shutdown(m_Fd, SHUT_RDWR);
        m_Thread.join();
        ::close(m_Fd);
    }
    TStandInServer(const TStandInServer&) = delete;
    TStandInServer& operator=(const TStandInServer&) = delete;

    int Port() const { return m_Port; }

private:
    // Needs a bound socket. Once listen has returned, a client can connect even if the thread has
    // not reached accept, so a test may probe as soon as the constructor is done.
    void Start() {
        EXPECT_EQ(::listen(m_Fd, 1), 0);
        m_Thread = std::thread([this] {
            const int client = ::accept(m_Fd, nullptr, nullptr);
            if (client < 0)
                return;
            char request[12];
            // The fixed part of an X11 setup request is 12 bytes. If fewer arrive, the connection
            // closes without a reply.
            if (m_Answer == TAnswer::XServer && ::recv(client, request, 12, MSG_WAITALL) == 12) {
                const char success = 1; // the first byte of a successful setup reply
                (void)::send(client, &success, 1, MSG_NOSIGNAL);
            }
            // Close and Nothing share this read, which ends after 12 bytes or when the client
            // closes. Reading first matters over TCP: closing with unread bytes sends a reset, and
            // the client would see an error instead of a plain end.
            if (m_Answer != TAnswer::XServer)
                (void)::recv(client, request, 12, MSG_WAITALL);
            ::close(client);
        });
    }

    TAnswer m_Answer;
    int m_Fd = -1;
    int m_Port = 0;
    std::thread m_Thread;
};

} // namespace

TEST(udWindowSystemTest, ProbeTriesTheServerTheEnvironmentNames) {
    TTempDir dir;
    const std::string socket = dir.File("display.socket");
    enum class TServe { None, Local, Tcp };
    const struct TRow {
        const char* Name;
        TServe Serve;
        TAnswer Answer;
        bool Wayland;
        std::string Value; // empty: the stand-in's socket path, or 127.0.0.1:N for its port
        bool Reachable;
        std::string Problem; // in the problem text
    } rows[] = {
        {"X server at a socket path", TServe::Local, TAnswer::XServer, false, "", true, ""},
        {"X server over TCP", TServe::Tcp, TAnswer::XServer, false, "", true, ""},
        {"a socket that closes without an answer", TServe::Local, TAnswer::Close, false, "", false,
         "closed without an answer"},
        {"TCP that closes without an answer", TServe::Tcp, TAnswer::Close, false, "", false,
         "closed without an answer"},
        {"no socket there", TServe::None, TAnswer::Nothing, false, dir.File("none"), false,
         "No such file or directory"},
        {"not a display name", TServe::None, TAnswer::Nothing, false, "nothing", false,
         "not a display name"},
        {"Wayland socket by path", TServe::Local, TAnswer::Nothing, true, "", true, ""},
        {"Wayland socket in the runtime folder", TServe::Local, TAnswer::Nothing, true,
         "display.socket", true, ""},
        {"missing Wayland socket", TServe::None, TAnswer::Nothing, true, dir.File("none"), false,
         "No such file or directory"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        ::unlink(socket.c_str());
        // A server takes one connection, so each row that needs one gets its own, gone at the end
        // of the row. The path is unlinked first because closing a local socket leaves its name
        // behind, and bind fails on an existing name.
        std::optional<TStandInServer> server;
        std::string value = row.Value;
        if (row.Serve == TServe::Tcp) {
            server.emplace(row.Answer);
            value = "127.0.0.1:" + std::to_string(server->Port() - 6000);
        } else if (row.Serve == TServe::Local) {
            server.emplace(socket, row.Answer);
            if (value.empty())
                value = socket;
        }
        TDisplayEnvironment env;
        (row.Wayland ? env.Wayland : env.X11) = value;
        env.RuntimeDir = dir.Path().string();
        // The socket's answer alone: the stand-ins speak no more of X11 than its first byte.
        const auto probe = kestrel::common::ProbeDisplay(env, kestrel::common::TX11Check::Socket);
        const auto& found = row.Wayland ? probe.Wayland : probe.X11;
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE((row.Wayland ? probe.X11 : probe.Wayland).has_value());
        EXPECT_EQ(found->Name, value);
        EXPECT_EQ(found->Reachable, row.Reachable) << found->Problem;
        EXPECT_NE(found->Problem.find(row.Problem), std::string::npos) << found->Problem;
        EXPECT_EQ(probe.Reachable(), row.Reachable);
    }
}

TEST(udWindowSystemTest, ChoosesThePlatformFromWhatAnswers) {
    TTempDir dir;
    const std::string socket = dir.File("w.socket");
    const std::string missing = dir.File("none");
    const TStandInServer wayland(socket, TAnswer::Nothing);
    // Env starts with the X11 and Wayland names and ends with the platform the user set. If that
    // is set, platform and description come back empty, even with a missing X11 socket named;
    // otherwise offscreen is the fallback.
    const struct TRow {
        const char* Name;
        TDisplayEnvironment Env;
        TDisplayState State;
        std::string Platform;
        std::string Description;
    } rows[] = {
        {"the user's platform",
         {missing, "", "", "offscreen"},
         TDisplayState::PlatformGiven,
         "",
         ""},
        {"no display", {"", "", "", ""}, TDisplayState::NotConfigured, "offscreen", ""},
        {"none answers",
         {missing, missing, "", ""},
         TDisplayState::Unreachable,
         "offscreen",
         missing + " (" + missing + ": No such file or directory) nor " + missing + " (" + missing +
             ": No such file or directory)"},
        {"only Wayland answers",
         {missing, socket, "", ""},
         TDisplayState::Reachable,
         "wayland;offscreen",
         missing + " (" + missing + ": No such file or directory) nor " + socket},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto choice = kestrel::common::ChoosePlatform(row.Env);
        EXPECT_EQ(choice.State, row.State);
        EXPECT_EQ(choice.Platform, row.Platform);
        EXPECT_EQ(choice.Description, row.Description);
    }
}

TEST(udWindowSystemTest, RefusesWithTooFewFileDescriptors) {
    EXPECT_EQ(kestrel::common::SpareFileDescriptors(5), 5u);
    // Opened before the limit is lowered, as it takes a descriptor itself.
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(err);
    EXPECT_GE(kestrel::common::WindowSystemThreadBudget("test", err), 1u);
    // The lowest descriptor free now, and a limit that leaves two more.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // If the lowest free number is 5, the limit becomes 7 and at most 5 and 6 can still be opened.
    // Only the soft limit changes, so it can be raised again without privileges.
    low.rlim_cur = static_cast<rlim_t>(lowest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const unsigned spare = kestrel::common::SpareFileDescriptors(5);
    const unsigned threads = kestrel::common::WindowSystemThreadBudget("test", err);
    // Restored before the results are checked, so that a failed check does not leave the process
    // at the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LE(spare, 2u);
    EXPECT_EQ(threads, 0u);
    std::rewind(err);
    char text[256] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, err);
    std::fclose(err);
    // Searching back from 0 matches only at the start, so this also shows that the first call,
    // with descriptors to spare, wrote nothing.
    EXPECT_EQ(std::string(text, n).rfind("test: too few file descriptors available (limit " +
                                             std::to_string(lowest + 2) + ", ",
                                         0),
              0u)
        << text;
}
