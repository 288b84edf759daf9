#pragma once
// Regular expressions for selecting EDF+ annotations by their text.
//
// TRegExpr is a small wrapper of the PCRE2 library (8-bit code units, UTF-8 patterns and
// subjects, Perl syntax, case-sensitive, no other options): set the pattern, compile and study
// it, set the subject and search it. A subject that is not valid UTF-8 is searched safely; its
// invalid bytes never match. TRegExprAnd combines several expressions with AND and an optional
// NOT, as annotation combination signals use it: "(Apnea)&(Central)", "!(Arousal)",
// "@@(Apnea)".
//
// Failures: a pattern that does not compile and a search that PCRE2 gives up (for instance a
// pattern that backtracks beyond PCRE2's match limit) raise ERegExpr.

#include "common/udRoot.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::combi {

// The exception family of this unit. For compile errors it carries PCRE2's error code, its
// message and the offset in the pattern (in bytes of the UTF-8 text) where compiling stopped.
class ERegExpr : public common::ERoot {
public:
    using ERoot::ERoot;
    ERegExpr(const std::string& message, int errorCode, std::string pcreMessage,
             std::ptrdiff_t errorOffset);

    // PCRE2's error code; 0 when the error does not come from PCRE2.
    int ErrorCode() const { return m_ErrorCode; }
    // PCRE2's text for the error code; empty when the error does not come from PCRE2.
    const std::string& PcreMessage() const { return m_PcreMessage; }
    // Byte offset in the pattern for compile errors; -1 otherwise.
    std::ptrdiff_t ErrorOffset() const { return m_ErrorOffset; }

private:
    int m_ErrorCode = 0;
    std::string m_PcreMessage;
    std::ptrdiff_t m_ErrorOffset = -1;
};

// One regular expression with its subject. Not shareable between threads while matching.
class TRegExpr {
public:
    TRegExpr();
    explicit TRegExpr(std::string_view regEx);
    ~TRegExpr();
    TRegExpr(TRegExpr&&) noexcept;
    TRegExpr& operator=(TRegExpr&&) noexcept;
    TRegExpr(const TRegExpr&) = delete;
    TRegExpr& operator=(const TRegExpr&) = delete;

    const std::string& RegEx() const { return m_RegEx; }
    // Sets the pattern text; a compiled form of an earlier pattern is dropped.
    void SetRegEx(std::string_view regEx);

    // Compiles the pattern. Raises ERegExpr with PCRE2's message and offset when it does not
    // compile; the expression then stays uncompiled.
    void Compile();
    // Prepares the compiled pattern for fast matching (JIT compilation where the platform
    // allows it; where it does not, matching works unchanged). Compiles first when needed.
    void Study();
    bool Compiled() const;
    bool Studied() const;

    const std::string& Subject() const { return m_Subject; }
    void SetSubject(std::string_view subject);

    // Searches the subject anywhere for the pattern; compiles first when needed. After a match,
    // MatchedOffset and MatchedLength give the matched part (bytes of the subject). Raises
    // ERegExpr when PCRE2 cannot complete the search.
    [[nodiscard]] bool Match();
    std::size_t MatchedOffset() const { return m_MatchedOffset; }
    std::size_t MatchedLength() const { return m_MatchedLength; }

private:
    struct TImpl;
    std::unique_ptr<TImpl> m_Impl;
    std::string m_RegEx;
    std::string m_Subject;
    std::size_t m_MatchedOffset = 0;
    std::size_t m_MatchedLength = 0;
};

// Regular expressions combined with AND and an optional NOT.
class TRegExprAnd {
public:
    // Reads a selection pattern:
    // 1. "@@(x)" selects by whole annotation texts (WholeText) and continues with x; a "@@"
    //    anywhere in the pattern also sets WholeText.
    // 2. "!(x)" negates the selection (Negate) and continues with x, which becomes Pattern.
    // 3. Doubled outer parentheses are reduced: "((x))" is read as "(x)".
    // 4. Without ")&(" the pattern is one expression; otherwise it is cut at every "&" and each
    //    piece with as many "(" as ")" becomes an expression (others are dropped, so
    //    "(a&b)&(c)" keeps only "(c)").
    // 5. Every expression is compiled and studied. An empty Pattern gives no expressions.
    // Raises ERegExpr when an expression does not compile; the matcher then keeps its previous
    // pattern and expressions.
    void SetPattern(std::string_view text);

    // Whether every expression is found in the text (inverted with Negate). Without
    // expressions: true, or false when negated. Raises ERegExpr as TRegExpr::Match does.
    [[nodiscard]] bool Matches(std::string_view text);

    // Matches applied to an annotation text: the whole text when WholeText is set, otherwise
    // the part before its first "@@".
    [[nodiscard]] bool MatchesAnnotationText(std::string_view annotationText);

    const std::string& Pattern() const { return m_Pattern; }
    bool Negate() const { return m_Negate; }
    bool WholeText() const { return m_WholeText; }
    std::size_t ExpressionCount() const { return m_Expressions.size(); }
    const TRegExpr& Expression(std::size_t index) const { return m_Expressions.at(index); }

private:
    std::vector<TRegExpr> m_Expressions;
    bool m_Negate = false;
    bool m_WholeText = false;
    std::string m_Pattern;
};

} // namespace kestrel::combi
