#pragma once
// What a program checks before it starts Qt's window system, so that a missing resource ends
// with a message instead of Qt's abort: whether the display the environment names (DISPLAY for
// X11, WAYLAND_DISPLAY for Wayland) has a server that answers, which platform plugin to ask
// for, and whether enough file descriptors are left for the window system's threads and files.
// Qt-free: the choice is handed to Qt through QT_QPA_PLATFORM.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kestrel::common {

// The environment the choice is made from (empty text: the variable is unset or empty).
struct TDisplayEnvironment {
    std::string X11;        // DISPLAY
    std::string Wayland;    // WAYLAND_DISPLAY
    std::string RuntimeDir; // XDG_RUNTIME_DIR, where a relative WAYLAND_DISPLAY lives
    std::string QtPlatform; // QT_QPA_PLATFORM
};
// The variables above of this process.
TDisplayEnvironment CurrentDisplayEnvironment();

// One display server the environment names, and whether a connection to it was accepted.
struct TDisplayServer {
    std::string Name; // the variable's text, e.g. ":0" or "wayland-0"
    bool Reachable = false;
    std::string Problem; // why not, e.g. "/tmp/.X11-unix/X93: No such file or directory"
};

// Tries the servers env names: for X11 the local socket of ":n" (abstract, then
// /tmp/.X11-unix/Xn) or TCP port 6000 + n of "host:n", where the first byte of the answer to
// a connection setup must come within a few seconds (so that a dead forwarding, which takes
// the connection but never answers, counts as unreachable); for Wayland a connection to the
// socket $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY or the absolute path. A server that answers but
// would refuse the client counts as reachable with TX11Check::Socket; with TX11Check::Xcb the
// display is then also opened as Qt's X11 plugin opens it (libxcb, loaded at run time where it
// is installed), so that a server that refuses this client (its authorisation) is unreachable.
struct TDisplayProbe {
    std::optional<TDisplayServer> X11;
    std::optional<TDisplayServer> Wayland;

    bool Configured() const { return X11 || Wayland; }
    bool Reachable() const { return (X11 && X11->Reachable) || (Wayland && Wayland->Reachable); }
    // The displays named, each with its problem: ":93 (…)", ":93 (…) nor wayland-9 (…)".
    std::string Description() const;
};
enum class TX11Check { Socket, Xcb };
TDisplayProbe ProbeDisplay(const TDisplayEnvironment& env, TX11Check check = TX11Check::Xcb);

// What a program does about the platform before it creates its Qt application.
enum class TDisplayState {
    PlatformGiven, // QT_QPA_PLATFORM names the platform: left to Qt
    Reachable,     // a display answers
    NotConfigured, // neither DISPLAY nor WAYLAND_DISPLAY is set
    Unreachable    // a display is named, but none answers
};
struct TPlatformChoice {
    TDisplayState State = TDisplayState::PlatformGiven;
    // The value for QT_QPA_PLATFORM, empty to leave Qt's own choice: "offscreen" without a
    // display that answers; "wayland;offscreen" when only a Wayland server answers, since Qt
    // would otherwise end on the unreachable X server after a missing Wayland plugin.
    std::string Platform;
    std::string Description; // TDisplayProbe::Description of the displays named
};
TPlatformChoice ChoosePlatform(const TDisplayEnvironment& env);
// Sets QT_QPA_PLATFORM to platform (nothing for an empty one).
void SelectPlatform(const std::string& platform);

// For a program that draws but shows nothing (a saved bitmap, a PDF, a PNG): chooses the
// platform as ChoosePlatform does and selects it, so that without a display that answers the
// drawing is made off screen. For a display that is named but does not answer, says so on err
// as "<program>: cannot open the display <description>; drawing off screen". Returns true when
// the offscreen platform was selected.
bool PrepareDrawingPlatform(const char* program, std::FILE* err);

// The soft limit on open file descriptors (RLIMIT_NOFILE); 0 when there is none.
unsigned long FileDescriptorLimit();
// How many more file descriptors the process can open now, up to atMost: counted by creating
// that many (or until it fails) and closing them again.
unsigned SpareFileDescriptors(unsigned atMost);

// The file descriptors the window system needs besides those of its worker threads (the
// wake-up descriptor of the main thread and of the X event reader, plugin, font and
// configuration files, the picture being written) together with those of a run that draws
// (the recording, the results, their lock and log), with a margin: a run that draws the
// histogram needs about 6 and one worker thread, a plot about 3.
inline constexpr unsigned WindowSystemDescriptors = 8;

// The address space the window system needs besides its worker threads' (plugins, fonts, the
// picture and its encoding, the charts) when the address space is limited (ulimit -v), with a
// margin: a plot drawn with one worker thread needs about 65 MB beyond the libraries.
inline constexpr std::uint64_t WindowSystemAddressSpace = std::uint64_t{128} << 20;

// The address space the process may still map (RLIMIT_AS less what it maps now); UINT64_MAX
// when it is not limited.
std::uint64_t AddressSpaceLeft();

// The most worker threads the window system gets: what is drawn (a histogram window, one
// night's picture) is small, and each thread takes a file descriptor and address space.
inline constexpr unsigned MaxWindowSystemThreads = 4;

// Checks that the window system can start without running out of file descriptors or of
// address space, where Qt and GLib end the program (a thread without its wake-up descriptor,
// an allocation that fails inside Qt). Answers how many worker threads the window system may
// use: at most the usable processors and MaxWindowSystemThreads, fewer when the descriptors or the
// address space left do not allow as many, at least 1. Answers 0 after saying on err "<program>:
// too few file descriptors available (limit N, M more needed)" or "<program>: too little memory
// available (…)".
unsigned WindowSystemThreadBudget(const char* program, std::FILE* err);

} // namespace kestrel::common
