#pragma once
// The version of Kestrel's programs, as `kestrel --version` and `kestrel-tool --version` print
// it. The build writes it from the CMake project version and, in a git checkout, the git
// description (cmake/KestrelVersion.cmake); link kestrel::version.

namespace kestrel::common {

// The project version alone, "MAJOR.MINOR.PATCH" (the version of the Debian package).
const char* KestrelProjectVersion();
// The project version, followed by " (git DESCRIPTION)" when built from a git checkout, such
// as "0.1.0 (git 6c3453a0b1-dirty)".
const char* KestrelVersion();

} // namespace kestrel::common
