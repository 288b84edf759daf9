/*
 * Wraps PCRE2 in an object that compiles its pattern on demand, and builds a selection matcher for
 * annotation texts on top of it. A pattern goes from text to compiled code plus a match data
 * block, and each search overwrites the stored offset and length. The combined matcher strips its
 * own markers from the selection text, cuts the rest into expressions, studies them and then runs
 * them one after another on a given text. Matching changes state inside the expressions, so even a
 * plain test is not a const operation.
 */
#include "combi/uRegExpr.h"

#include "combi/uEDFplus.h"

#include <algorithm>
#include <array>

// Must stand before the include: pcre2.h uses it to map generic names such as pcre2_match to the
// 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kestrel::combi {

namespace {

struct TCodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Serves both kinds of PCRE2 code, the positive ones from compiling and the negative ones from
// matching. A negative length means PCRE2 delivered no complete message, so the number itself is
// reported.
std::string PcreErrorText(int errorCode) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(errorCode, buffer.data(), buffer.size());
    if (length < 0) {
        return "unknown PCRE2 error " + std::to_string(errorCode);
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()),
                       static_cast<std::size_t>(length));
}

// Options of every expression: Perl syntax over UTF-8, case-sensitive. Subjects with invalid
// UTF-8 are allowed; their invalid bytes simply do not match.
constexpr std::uint32_t CompileOptions = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;

} // namespace

ERegExpr::ERegExpr(const std::string& message, int errorCode, std::string pcreMessage,
                   std::ptrdiff_t errorOffset)
    : ERoot(message), m_ErrorCode(errorCode), m_PcreMessage(std::move(pcreMessage)),
      m_ErrorOffset(errorOffset) {}

// Code and MatchData are either both set or both null, because Compile stores them together.
// Studied has a meaning only while Code is set.
struct TRegExpr::TImpl {
    std::unique_ptr<pcre2_code, TCodeDeleter> Code;
    std::unique_ptr<pcre2_match_data, TMatchDataDeleter> MatchData;
    bool Studied = false;
};

TRegExpr::TRegExpr() : m_Impl(std::make_unique<TImpl>()) {}

// Only stores the pattern. A pattern that does not compile raises later, in Compile, Study or
// Match.
TRegExpr::TRegExpr(std::string_view regEx) : TRegExpr() {
    m_RegEx = std::string(regEx);
}

// The destructor and the moves are defined here because unique_ptr needs the complete TImpl, which
// the header only declares.
TRegExpr::~TRegExpr() = default;
TRegExpr::TRegExpr(TRegExpr&&) noexcept = default;
TRegExpr& TRegExpr::operator=(TRegExpr&&) noexcept = default;

void TRegExpr::SetRegEx(std::string_view regEx) {
    if (!m_Impl) {
        m_Impl = std::make_unique<TImpl>(); // a moved-from expression becomes usable again
    }
    m_RegEx = std::string(regEx);
    // Without dropping the code, Compiled() would stay true and Match would go on searching for
    // the earlier pattern.
    m_Impl->Code.reset();
    m_Impl->MatchData.reset();
    m_Impl->Studied = false;
    m_MatchedOffset = 0;
    m_MatchedLength = 0;
}

void TRegExpr::Compile() {
    if (!m_Impl) {
        m_Impl = std::make_unique<TImpl>();
    }
    m_Impl->Code.reset();
    m_Impl->MatchData.reset();
    m_Impl->Studied = false;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // The length is passed explicitly, so a zero byte within the pattern does not end it.
    std::unique_ptr<pcre2_code, TCodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_RegEx.data()), m_RegEx.size(), CompileOptions,
                      &errorCode, &errorOffset, nullptr));
    if (!code) {
        const std::string pcreMessage = PcreErrorText(errorCode);
        throw ERegExpr("Invalid regular expression \"" + m_RegEx + "\": " + pcreMessage +
                           " at offset " + std::to_string(errorOffset),
                       errorCode, pcreMessage, static_cast<std::ptrdiff_t>(errorOffset));
    }
    // Sized from the pattern, so the block has room for the offsets of every capture group.
    std::unique_ptr<pcre2_match_data, TMatchDataDeleter> matchData(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!matchData) {
        throw ERegExpr("Out of memory for the regular expression \"" + m_RegEx + "\"");
    }
    // Handed over only after both allocations succeeded; an exception above leaves the expression
    // uncompiled.
    m_Impl->Code = std::move(code);
    m_Impl->MatchData = std::move(matchData);
}

// Studied() afterwards tells that this ran, not that JIT code exists. pcre2_match picks up JIT
// code by itself, so Match needs no separate path.
void TRegExpr::Study() {
    if (!Compiled()) {
        Compile();
    }
    // A failing JIT compilation (no JIT support, no executable memory) leaves the interpreter,
    // which gives the same results.
    (void)pcre2_jit_compile(m_Impl->Code.get(), PCRE2_JIT_COMPLETE);
    m_Impl->Studied = true;
}

bool TRegExpr::Compiled() const {
    return m_Impl && m_Impl->Code != nullptr;
}

bool TRegExpr::Studied() const {
    return Compiled() && m_Impl->Studied;
}

void TRegExpr::SetSubject(std::string_view subject) {
    m_Subject = std::string(subject);
    // The offsets refer to the earlier subject and mean nothing for the new one.
    m_MatchedOffset = 0;
    m_MatchedLength = 0;
}

bool TRegExpr::Match() {
    if (!Compiled()) {
        Compile();
    }
    // Cleared before the search, so a miss or an exception leaves 0 and 0. An empty match at the
    // start gives the same pair; only the return value tells them apart.
    m_MatchedOffset = 0;
    m_MatchedLength = 0;
    const int rc = pcre2_match(m_Impl->Code.get(), reinterpret_cast<PCRE2_SPTR>(m_Subject.data()),
                               m_Subject.size(), 0, 0, m_Impl->MatchData.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    if (rc < 0) {
        const std::string pcreMessage = PcreErrorText(rc);
        throw ERegExpr("Matching the regular expression \"" + m_RegEx + "\" failed: " + pcreMessage,
                       rc, pcreMessage, -1);
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m_Impl->MatchData.get());
    // The first offset pair spans the whole match: "Central" in "Apnea Central" gives 6 and 13, so
    // offset 6 and length 7.
    m_MatchedOffset = ovector[0];
    // With \K in a lookahead the end can lie before the start; report an empty match then.
    m_MatchedLength = ovector[1] > ovector[0] ? ovector[1] - ovector[0] : 0;
    return true;
}

// Works on locals until the end. "@@(!(Apnea))" first loses its "@@(" and ")", then its "!(" and
// ")", and leaves "Apnea" with both flags set. The order matters: a negation inside the "@@" form
// is seen only after the outer form is gone.
void TRegExprAnd::SetPattern(std::string_view text) {
    bool wholeText = false;
    if (text.size() >= 4 && text.starts_with("@@(") && text.ends_with(')')) {
        text = text.substr(3, text.size() - 4);
        wholeText = true;
    }
    if (detail::ContainsText(text, "@@", true)) {
        wholeText = true;
    }
    bool negate = false;
    if (text.size() >= 3 && text.starts_with("!(") && text.ends_with(')')) {
        text = text.substr(2, text.size() - 3);
        negate = true;
    }
    std::string pattern(text);
    // "(((Apnea)))" shrinks to "((Apnea))" and then to "(Apnea)"; one pair stays.
    while (pattern.size() >= 4 && pattern.starts_with("((") && pattern.ends_with("))")) {
        pattern = pattern.substr(1, pattern.size() - 2);
    }

    std::vector<TRegExpr> expressions;
    if (!pattern.empty()) {
        if (pattern.find(")&(") == std::string::npos) {
            expressions.emplace_back(pattern);
        } else {
            std::size_t start = 0;
            while (true) {
                const std::size_t amp = pattern.find('&', start);
                const std::string_view piece = std::string_view(pattern).substr(
                    start, amp == std::string::npos ? std::string::npos : amp - start);
                // Only the counts are compared. An empty piece, as after a trailing "&", balances
                // too and becomes an expression that matches every text.
                if (std::count(piece.begin(), piece.end(), '(') ==
                    std::count(piece.begin(), piece.end(), ')')) {
                    expressions.emplace_back(piece);
                }
                if (amp == std::string::npos) {
                    break;
                }
                start = amp + 1;
            }
        }
        for (auto& expression : expressions) {
            expression.Study(); // compiles; raises on a pattern that does not compile
        }
    }

    // Nothing below compiles any more, so a pattern that raised above has left the members as they
    // were.
    m_Expressions = std::move(expressions);
    m_WholeText = wholeText;
    m_Negate = negate;
    m_Pattern = std::move(pattern);
}

// Stops at the first expression that is not found. Negation applies to the combined result: with
// two expressions, one missing is enough to make the negated selection true.
bool TRegExprAnd::Matches(std::string_view text) {
    bool all = true;
    for (auto& expression : m_Expressions) {
        expression.SetSubject(text);
        if (!expression.Match()) {
            all = false;
            break;
        }
    }
    return m_Negate ? !all : all;
}

bool TRegExprAnd::MatchesAnnotationText(std::string_view annotationText) {
    if (m_WholeText) {
        return Matches(annotationText);
    }
    return Matches(CutAtDoubleAt(annotationText));
}

} // namespace kestrel::combi
