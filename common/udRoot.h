#pragma once
// Shared ground of every unit: the extended-precision real type, the root of all exception
// families, the error-message collector and the boundary helper that turns exceptions into
// collected messages. Each unit derives its own family from ERoot and inherits its constructors:
//
//     class EDataFile : public kestrel::common::ERoot { public: using ERoot::ERoot; };
//
// Exceptions are for misuse and programming-level errors; failures a user must read are
// reported through a bool result and the owner's TErrorMessage.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

// A text could not be converted or formatted: a format placeholder that does not match its
// argument, a number that does not fit its field.
class EConvertError : public ERoot {
public:
    using ERoot::ERoot;
};

// ---------------------------------------------------------------------------------------------
// printf-like formatting that ignores the process locale

// One argument of Format. Built implicitly from integers, reals, characters and texts, so that
// calls read Format("%s: %d", {name, count}). Texts are referred to, not copied: an argument
// list lives only for the call it is written in.
class TFormatArg {
public:
    enum class TKind { Signed, Unsigned, Real, Text, Char };

    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
        TFormatArg(T value) {
        if constexpr (std::is_signed_v<T>) {
            m_Kind = TKind::Signed;
            m_Signed = value;
        } else {
            m_Kind = TKind::Unsigned;
            m_Unsigned = value;
        }
    }
    TFormatArg(bool value) : m_Kind(TKind::Signed), m_Signed(value ? 1 : 0) {}
    TFormatArg(char value) : m_Kind(TKind::Char), m_Char(value) {}
    TFormatArg(float value) : m_Kind(TKind::Real), m_Real(value) {}
    TFormatArg(double value) : m_Kind(TKind::Real), m_Real(value) {}
    TFormatArg(long double value) : m_Kind(TKind::Real), m_Real(value) {}
    TFormatArg(const char* value) : m_Kind(TKind::Text), m_Text(value ? value : "") {}
    TFormatArg(const std::string& value) : m_Kind(TKind::Text), m_Text(value) {}
    TFormatArg(std::string_view value) : m_Kind(TKind::Text), m_Text(value) {}

    TKind Kind() const { return m_Kind; }
    long long SignedValue() const { return m_Signed; }
    unsigned long long UnsignedValue() const { return m_Unsigned; }
    long double RealValue() const { return m_Real; }
    std::string_view TextValue() const { return m_Text; }
    char CharValue() const { return m_Char; }

private:
    TKind m_Kind = TKind::Signed;
    long long m_Signed = 0;
    unsigned long long m_Unsigned = 0;
    long double m_Real = 0;
    std::string_view m_Text;
    char m_Char = 0;
};

// The general number format: value with at most precision (1 to 40) significant digits,
// trailing zeros and a trailing separator dropped; fixed notation when the decimal exponent e
// (value = 0.d1d2... * 10^e) satisfies -3 <= e <= precision, else scientific notation with "E",
// "-" for a negative exponent and no leading zeros (1.2346E8, 1.234E-5). Throws EConvertError for
// not-a-number and infinity.
std::string FloatToGeneralText(long double value, int precision = 15, char decimalSeparator = '.');

// The system's text for an error number, in English whatever the user's locale, like every
// other message of the program ("No such file or directory").
std::string ErrorText(int error);

// Formats like the C printf family under the "C" locale, whatever locale the process runs in:
// reals always use "." as decimal separator. "%g" is the general number format above with 15
// significant digits unless a precision is given ("%.3g"), so 0.5 gives 0.5 and 1e20 gives
// 1E20; infinity and not-a-number give inf and nan. Supported: %d %i %u %x %X %o %e %E %f %F %g %G
// %s %c %%, with the flags "-+ 0#", a width and a precision ("*" takes them from the arguments);
// length modifiers (h, l, ll, L, z, j, t) are accepted and ignored. Integers are accepted for
// real placeholders. Throws EConvertError for an unknown placeholder, a missing argument or an
// argument of the wrong kind.
std::string Format(std::string_view format, std::initializer_list<TFormatArg> args);

// ---------------------------------------------------------------------------------------------
// Error-message collector

struct TErrorMessageEntry {
    std::string Message;
    std::int32_t Code = 0;

    bool operator==(const TErrorMessageEntry&) const = default;
};

// An ordered list of messages for the user, each with an integer code (0 = no particular code).
// A fallible operation clears its owner's collector when it starts, adds one entry per problem
// and returns false when anything was added; the caller then shows Text().
//
// Copyable. Every operation takes an internal lock, so a background reader may add messages
// while the owning thread reads them.
class TErrorMessage {
public:
    TErrorMessage() = default;
    TErrorMessage(const TErrorMessage& other);
    TErrorMessage& operator=(const TErrorMessage& other);

    // Appends an entry (an empty message is an entry too) and sets HasErrors.
    void Add(std::string_view message, std::int32_t code = 0);
    // Formats the message with Format (placeholders "%s", "%d", "%g", ...) and adds it.
    // Throws EConvertError when the placeholders do not match the arguments.
    void AddFmt(std::string_view format, std::initializer_list<TFormatArg> args,
                std::int32_t code = 0);
    // Adds the message with code 0 and sets success to false; never sets it to true.
    void AddAndFail(std::string_view message, bool& success);
    // Removes every entry and resets HasErrors.
    void Clear();
    // Replaces the entries (texts and codes) and HasErrors by those of source.
    void Assign(const TErrorMessage& source);

    // The messages in order, each followed by CR LF; empty when there are none.
    std::string Text() const;
    bool HasErrors() const;
    std::size_t Count() const;
    // A copy of the entries, in the order they were added.
    std::vector<TErrorMessageEntry> Entries() const;

private:
    mutable std::mutex m_Lock;
    std::vector<TErrorMessageEntry> m_Entries;
    bool m_HasErrors = false;
};

// ---------------------------------------------------------------------------------------------
// Exception boundary

inline constexpr std::string_view ExceptionMessageFormat = "EXCEPTION: %s";

// Writes the message of ExitCodeOf for the exception being handled (only inside a catch block).
void ReportFailureAtExit(const char* program) noexcept;

// The exit code of a program's body at its outermost boundary: body's own, or 2 when an exception
// leaves it, reported on stderr as "<program>: out of memory" (std::bad_alloc), "<program>:
// <what>" or "<program>: unexpected failure", so that no failure ends the program by a signal.
template <typename TBody> int ExitCodeOf(const char* program, TBody&& body) noexcept {
    try {
        return body();
    } catch (...) {
        ReportFailureAtExit(program);
        return 2;
    }
}
// Adds the exception that is being handled (call it only inside a catch block) to errors,
// formatted with format ("%s" takes the exception's text), with the given code. Exceptions that
// do not derive from std::exception are reported as "Unknown exception".
void AddCurrentException(TErrorMessage& errors, std::string_view format = ExceptionMessageFormat,
                         std::int32_t code = 0);

// Runs body at an error boundary: an exception escaping from it is caught and recorded in
// errors as AddCurrentException does, and the result is false. Otherwise the result is body's
// own bool result, or true when body returns nothing.
//
//     bool ok = CallGuarded(m_Errors, [&] { return RunPass(); });
template <typename TBody>
[[nodiscard]] bool CallGuarded(TErrorMessage& errors, TBody&& body,
                               std::string_view format = ExceptionMessageFormat,
                               std::int32_t code = 0) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<TBody&>>) {
            body();
            return true;
        } else {
            return static_cast<bool>(body());
        }
    } catch (...) {
        AddCurrentException(errors, format, code);
        return false;
    }
}

} // namespace common
} // namespace kestrel
