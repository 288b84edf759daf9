#include "common/udWindowSystem.h"

#include "common/udSystem.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestrel::common {

namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Closes a descriptor when it goes.
class TDescriptor {
public:
    explicit TDescriptor(int fd) : m_Fd(fd) {}
    ~TDescriptor() {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

std::string ErrorText(int error) {
    return std::strerror(error);
}

// How long a display server may take to accept a connection and to answer.
constexpr int ServerTimeoutMs = 3000;

// What is asked of a server once the connection is made: empty when it answered as it should,
// else why not. None: the connection is enough.
using TServerCheck = std::string (*)(int fd);

// Opens an X11 connection on fd (the setup request, in little-endian order, without
// authorisation) and waits for the first byte of the server's reply: failed (0), success (1)
// or authenticate (2) all say that an X server answers. A proxy or a dead forwarding that takes
// the connection but never answers is told apart so.
std::string AskX11Server(int fd) {
    const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t sent = 0;
    while (sent < sizeof request) {
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, ServerTimeoutMs) <= 0)
            return "no answer to the connection setup";
        const ssize_t n = ::send(fd, request + sent, sizeof request - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return ErrorText(errno);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, ServerTimeoutMs) <= 0)
        return "no answer to the connection setup";
    unsigned char reply = 0xFF;
    const ssize_t n = ::recv(fd, &reply, 1, 0);
    if (n < 0)
        return ErrorText(errno);
    if (n == 0)
        return "the connection was closed without an answer";
    if (reply > 2)
        return "the answer is not an X server's";
    return {};
}

// Connects to the local stream socket path (abstract: in the abstract namespace) and runs
// check on the connection. Empty when the server answered, else why not.
std::string ConnectLocal(const std::string& path, bool abstract, TServerCheck check = nullptr) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path))
        return path + ": the socket name is too long";
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const TDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.Get() < 0)
        return path + ": " + ErrorText(errno);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A full backlog says that a server listens there, too busy to take one more now.
        if (errno == EAGAIN)
            return {};
        return path + ": " + ErrorText(errno);
    }
    if (check != nullptr)
        if (std::string problem = check(fd.Get()); !problem.empty())
            return path + ": " + problem;
    return {};
}

// Connects to TCP port of host, waiting at most ServerTimeoutMs per address, and runs check on
// the connection. Empty when the server answered, else why not.
std::string ConnectTcp(const std::string& host, int port, TServerCheck check) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = host + " port " + service;
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0)
        return where + ": " + ::gai_strerror(error);
    std::string problem = where + ": no address";
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const TDescriptor fd(
            ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.Get() < 0) {
            problem = where + ": " + ErrorText(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd.Get(), at->ai_addr, at->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd wait{fd.Get(), POLLOUT, 0};
                const int ready = ::poll(&wait, 1, ServerTimeoutMs);
                socklen_t size = sizeof(error);
                if (ready == 0)
                    error = ETIMEDOUT;
                else if (ready < 0 ||
                         ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                    error = errno;
            }
        }
        if (error == 0) {
            std::string checked = check != nullptr ? check(fd.Get()) : std::string();
            if (checked.empty()) {
                ::freeaddrinfo(found);
                return {};
            }
            problem = where + ": " + checked;
            continue;
        }
        problem = where + ": " + ErrorText(error);
    }
    ::freeaddrinfo(found);
    return problem;
}

// Opens the display name as Qt's X11 plugin does, with libxcb, loaded now: an X server that
// answers may still refuse the client (its authorisation, XAUTHORITY). Empty when the
// connection was accepted, else why not; nothing when libxcb cannot be loaded (then neither can
// Qt's X11 plugin, and the socket's answer stands).
std::optional<std::string> ConnectWithXcb(const std::string& name) {
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return std::nullopt;
    using TConnect = void* (*)(const char*, int*);
    using THasError = int (*)(void*);
    using TDisconnect = void (*)(void*);
    const auto connect = reinterpret_cast<TConnect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<THasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<TDisconnect>(::dlsym(library, "xcb_disconnect"));
    std::optional<std::string> problem;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        void* connection = connect(name.c_str(), nullptr);
        const int error = hasError(connection);
        disconnect(connection);
        // The error codes of xcb_connection_has_error.
        problem = error == 0   ? std::string()
                  : error == 1 ? std::string("the X server refused the connection or closed it, "
                                             "perhaps for want of authorisation (XAUTHORITY)")
                  : error == 3 ? std::string("out of memory")
                  : error == 5 ? std::string("not a display name (\"host:number\")")
                  : error == 6 ? std::string("the X server has no such screen")
                               : "the connection failed (xcb error " + std::to_string(error) + ")";
    }
    ::dlclose(library);
    return problem;
}

// The X server of a DISPLAY text "[protocol/][host]:number[.screen]" (or a socket path).
TDisplayServer ProbeX11(const std::string& name, TX11Check check) {
    TDisplayServer server{name, false, {}};
    auto result = [&](std::string problem) {
        if (problem.empty() && check == TX11Check::Xcb)
            problem = ConnectWithXcb(name).value_or(std::string());
        server.Reachable = problem.empty();
        server.Problem = std::move(problem);
        return server;
    };
    // A socket path, as some systems name a display ("/private/tmp/…/org.x:0").
    if (name[0] == '/') {
        std::string problem = ConnectLocal(name, false, AskX11Server);
        if (!problem.empty() && name.rfind(':') != std::string::npos)
            if (ConnectLocal(name.substr(0, name.rfind(':')), false, AskX11Server).empty())
                problem.clear();
        return result(problem);
    }
    const std::size_t colon = name.rfind(':');
    if (colon == std::string::npos)
        return result("not a display name (\"host:number\")");
    std::string host = name.substr(0, colon);
    std::string protocol;
    if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    const std::string rest = name.substr(colon + 1);
    const std::string digits = rest.substr(0, rest.find('.'));
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return result("not a display name (\"host:number\")");
    if (!host.empty() && host.back() == ':')
        return result("DECnet displays are not supported");
    const int number = std::stoi(digits);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (protocol == "unix" || host.empty() || host == "unix") {
        const std::string socket = "/tmp/.X11-unix/X" + digits;
        if (ConnectLocal(socket, true, AskX11Server).empty())
            return result({});
        return result(ConnectLocal(socket, false, AskX11Server));
    }
    return result(ConnectTcp(host, 6000 + number, AskX11Server));
}

// The Wayland compositor of a WAYLAND_DISPLAY text (a name in runtimeDir, or a path).
TDisplayServer ProbeWayland(const std::string& name, const std::string& runtimeDir) {
    TDisplayServer server{name, false, {}};
    if (name[0] != '/' && runtimeDir.empty()) {
        server.Problem = "XDG_RUNTIME_DIR is not set";
        return server;
    }
    server.Problem = ConnectLocal(name[0] == '/' ? name : runtimeDir + "/" + name, false);
    server.Reachable = server.Problem.empty();
    return server;
}

} // namespace

TDisplayEnvironment CurrentDisplayEnvironment() {
    return {Variable("DISPLAY"), Variable("WAYLAND_DISPLAY"), Variable("XDG_RUNTIME_DIR"),
            Variable("QT_QPA_PLATFORM")};
}

std::string TDisplayProbe::Description() const {
    std::string text;
    for (const auto* server : {&X11, &Wayland}) {
        if (!*server)
            continue;
        if (!text.empty())
            text += " nor ";
        text += (*server)->Name;
        if (!(*server)->Reachable)
            text += " (" + (*server)->Problem + ")";
    }
    return text;
}

TDisplayProbe ProbeDisplay(const TDisplayEnvironment& env, TX11Check check) {
    TDisplayProbe probe;
    if (!env.X11.empty())
        probe.X11 = ProbeX11(env.X11, check);
    if (!env.Wayland.empty())
        probe.Wayland = ProbeWayland(env.Wayland, env.RuntimeDir);
    return probe;
}

TPlatformChoice ChoosePlatform(const TDisplayEnvironment& env) {
    TPlatformChoice choice;
    if (!env.QtPlatform.empty())
        return choice;
    const TDisplayProbe probe = ProbeDisplay(env);
    choice.Description = probe.Description();
    if (!probe.Configured()) {
        choice.State = TDisplayState::NotConfigured;
        choice.Platform = "offscreen";
    } else if (!probe.Reachable()) {
        choice.State = TDisplayState::Unreachable;
        choice.Platform = "offscreen";
    } else {
        choice.State = TDisplayState::Reachable;
        if (!(probe.X11 && probe.X11->Reachable))
            choice.Platform = "wayland;offscreen";
    }
    return choice;
}

void SelectPlatform(const std::string& platform) {
    if (!platform.empty())
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

bool PrepareDrawingPlatform(const char* program, std::FILE* err) {
    const TPlatformChoice choice = ChoosePlatform(CurrentDisplayEnvironment());
    if (choice.State == TDisplayState::Unreachable)
        std::fprintf(err, "%s: cannot open the display %s; drawing off screen\n", program,
                     choice.Description.c_str());
    SelectPlatform(choice.Platform);
    return choice.Platform == "offscreen";
}

unsigned long FileDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned SpareFileDescriptors(unsigned atMost) {
    std::vector<int> opened;
    opened.reserve(atMost);
    while (opened.size() < atMost) {
        const int fd = ::eventfd(0, EFD_CLOEXEC);
        if (fd < 0)
            break;
        opened.push_back(fd);
    }
    for (const int fd : opened)
        ::close(fd);
    return static_cast<unsigned>(opened.size());
}

std::uint64_t AddressSpaceLeft() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    // The first number of statm: the pages of the address space in use.
    std::uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%" SCNu64, &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t used = pages * static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

namespace {
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The address space one worker thread takes: its stack (the stack limit, as threads get it)
// and the malloc arena it reserves.
std::uint64_t ThreadAddressSpace() {
    rlimit stack{};
    std::uint64_t stackBytes = 8 * MiB;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        stackBytes = std::max<std::uint64_t>(stack.rlim_cur, MiB);
    return stackBytes + 64 * MiB;
}
} // namespace

unsigned WindowSystemThreadBudget(const char* program, std::FILE* err) {
    const unsigned processors = std::min(UsableProcessorCount(), MaxWindowSystemThreads);
    const unsigned spare = SpareFileDescriptors(WindowSystemDescriptors + processors);
    if (spare <= WindowSystemDescriptors) {
        const unsigned long limit = FileDescriptorLimit();
        const std::string limitText = limit > 0 ? "limit " + std::to_string(limit) + ", " : "";
        std::fprintf(err, "%s: too few file descriptors available (%s%u more needed)\n", program,
                     limitText.c_str(), WindowSystemDescriptors + 1 - spare);
        return 0;
    }
    unsigned threads = std::min(processors, spare - WindowSystemDescriptors);
    const std::uint64_t left = AddressSpaceLeft();
    if (left == UINT64_MAX)
        return threads;
    const std::uint64_t perThread = ThreadAddressSpace();
    const std::uint64_t fitting =
        left > WindowSystemAddressSpace ? (left - WindowSystemAddressSpace) / perThread : 0;
    if (fitting == 0) {
        rlimit limit{};
        (void)::getrlimit(RLIMIT_AS, &limit);
        std::fprintf(err,
                     "%s: too little memory available (address space limit %llu MB, %llu MB "
                     "left, %llu MB needed)\n",
                     program, static_cast<unsigned long long>(limit.rlim_cur / MiB),
                     static_cast<unsigned long long>(left / MiB),
                     static_cast<unsigned long long>((WindowSystemAddressSpace + perThread) / MiB));
        return 0;
    }
    return static_cast<unsigned>(std::min<std::uint64_t>(threads, fitting));
}

} // namespace kestrel::common
