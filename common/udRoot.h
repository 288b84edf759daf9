#pragma once
// Shared ground of every unit: the extended-precision real type and the root of all exception
// families. Each unit derives its own family from ERoot and inherits its constructors:
//
//     class EDataFile : public kestrel::common::ERoot { public: using ERoot::ERoot; };
//
// Exceptions are for misuse and programming-level errors; failures a user must read are
// reported through a bool result and the owner's TErrorMessage.

#include <stdexcept>
#include <string>

namespace kestrel {

// 80-bit extended precision on x86-64 Linux. Every computation that must be done in extended
// precision uses this alias and nothing else.
using TExtended = long double;
static_assert(sizeof(TExtended) >= 10, "TExtended must be the x87 80-bit extended type");

namespace common {

class ERoot : public std::runtime_error {
public:
    explicit ERoot(const std::string& message) : std::runtime_error(message) {}
    explicit ERoot(const char* message) : std::runtime_error(message) {}
};

// Floating-point errors that must not pass silently as infinity or not-a-number.
class EMathError : public ERoot {
public:
    using ERoot::ERoot;
};
class EZeroDivide : public EMathError {
public:
    using EMathError::EMathError;
};
class EOverflow : public EMathError {
public:
    using EMathError::EMathError;
};
class EInvalidOp : public EMathError {
public:
    using EMathError::EMathError;
};

} // namespace common
} // namespace kestrel
