/*
 * Pins how a single regular expression is compiled, matched and reported as faulty, and how
 * TRegExprAnd builds a selection from several of them. TRegExpr compiles when first needed and
 * drops the compiled form when its pattern changes. TRegExprAnd::SetPattern reads a small notation
 * around the expressions: "@@" for the whole text, "!(...)" for negation and ")&(" for a
 * conjunction. Matches then combines the results of the pieces, and MatchesAnnotationText first
 * cuts the comment off unless the whole text is asked for.
 */
#include "combi/uRegExpr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::combi;

TEST(TRegExprTest, SearchesAnywhereAndReportsTheMatch) {
    TRegExpr expression("pn(e)a");
    EXPECT_FALSE(expression.Compiled());
    expression.SetSubject("Central Apnea");
    ASSERT_TRUE(expression.Match()); // compiles on demand
    EXPECT_TRUE(expression.Compiled());
    // "Central " takes positions 0 to 7 and the capital A takes 8, so "pnea" starts at 9. The
    // group "(e)" has no influence, as the whole match is reported.
    EXPECT_EQ(expression.MatchedOffset(), 9u);
    EXPECT_EQ(expression.MatchedLength(), 4u);

    expression.SetSubject("Arousal");
    EXPECT_FALSE(expression.Match());

    expression.SetRegEx("^Arou");
    // A new pattern makes the old compiled form useless, so the expression counts as uncompiled
    // until Study or Match builds it again.
    EXPECT_FALSE(expression.Compiled());
    expression.Study();
    EXPECT_TRUE(expression.Studied());
    EXPECT_TRUE(expression.Match());
}

// The subject is handed over with its length, so it may contain NUL, be empty or hold invalid
// UTF-8. The pattern "^.{3}$" matches six bytes here because they form three characters. "$" does
// not match before a line break inside the subject, so "Apnea$" fails on "Apnea\nx".
TEST(TRegExprTest, DefaultOptionsAreCaseSensitiveUtf8) {
    struct Row {
        const char* Pattern;
        std::string Subject;
        bool Expected;
    };
    const Row rows[] = {
        {"apnea", "Apnea", false},
        {"(?i)apnea", "Apnea", true},
        {"Schlaf.stadium", "Schlaf\xc3\x9fstadium", true}, // "." is one character, not one byte
        {"^.{3}$", "\xc3\xa4\xc3\xb6\xc3\xbc", true},
        {"\xc3\x96",
         "EEG \xc3\x96"
         "1",
         true},
        {"Apnea", "\xff\xfe Apnea", true}, // invalid bytes in the subject are no error
        {"^.$", "\xff", false},            // ... and never match
        {"", "anything", true},
        {"a", "", false},
        {"^$", "", true},
        {"b", std::string("a\0b", 3), true}, // the subject's length counts, not a terminator
        {"Apnea$", "Apnea\nx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Pattern);
        TRegExpr expression(row.Pattern);
        expression.Study();
        expression.SetSubject(row.Subject);
        EXPECT_EQ(expression.Match(), row.Expected);
    }
}

// The offset tells where compiling stopped. For a missing bracket that is the end of the pattern,
// 6 for "(Apnea"; for a surplus one it is the bracket itself, 5 in "Apnea)". Only part of PCRE's
// message is compared, and what() has to contain both message and offset.
TEST(TRegExprTest, CompileErrorCarriesMessageAndOffset) {
    struct Row {
        std::string Pattern;
        std::ptrdiff_t Offset;
        const char* MessagePart;
    };
    const Row rows[] = {
        {"(Apnea", 6, "missing closing parenthesis"},
        {"*a", 0, "quantifier does not follow a repeatable item"},
        {"ab[cd", 5, "missing terminating ]"},
        {"Apnea)", 5, "unmatched closing parenthesis"},
        {"\xff", 0, "UTF-8 error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Pattern);
        TRegExpr expression(row.Pattern);
        try {
            expression.Compile();
            ADD_FAILURE() << "compiled";
        } catch (const ERegExpr& e) {
            EXPECT_EQ(e.ErrorOffset(), row.Offset);
            EXPECT_NE(e.ErrorCode(), 0);
            EXPECT_NE(e.PcreMessage().find(row.MessagePart), std::string::npos) << e.PcreMessage();
            const std::string what = e.what();
            EXPECT_NE(what.find(e.PcreMessage()), std::string::npos) << what;
            EXPECT_NE(what.find("at offset " + std::to_string(row.Offset)), std::string::npos)
                << what;
        }
        EXPECT_FALSE(expression.Compiled());
        expression.SetSubject("x");
        // After a failed Compile nothing usable is left, so Match tries to compile again and
        // raises the same kind of error instead of reporting "no match".
        EXPECT_THROW((void)expression.Match(), ERegExpr);
    }
}

// Code that catches only the common base class must also get errors in patterns.
TEST(TRegExprTest, ErrorsBelongToTheCommonFamily) {
    TRegExpr expression("(");
    EXPECT_THROW(expression.Compile(), kestrel::common::ERoot);
}

TEST(TRegExprTest, MovedExpressionKeepsWorking) {
    TRegExpr first("Apnea");
    first.Study();
    TRegExpr second(std::move(first));
    second.SetSubject("Central Apnea");
    EXPECT_TRUE(second.Match());
    // A moved-from expression can be given a new pattern.
    first.SetRegEx("x"); // NOLINT(bugprone-use-after-move): what this test is about
    first.SetSubject("xyz");
    EXPECT_TRUE(first.Match());
}

// The wrappers are taken off from the outside in: "@@(...)", then "!(...)", then surplus
// parentheses until one pair is left. A wrapper counts only if its parenthesis closes at the very
// end, so "!(Arousal)x" is an ordinary expression. "@@" anywhere in the text switches WholeText
// on, even where it stays part of the pattern.
TEST(TRegExprAndTest, SetPatternReadsTheSelection) {
    struct Row {
        const char* Name;
        const char* Text;
        std::string Pattern;
        bool Negate;
        bool WholeText;
        std::vector<std::string> Expressions;
    };
    // Only a pattern containing ")&(" is split, but then at every ampersand. "(a&b)&(c)" falls
    // into "(a", "b)" and "(c)", and the unbalanced pieces are dropped. An empty piece is balanced
    // and stays. "(a)&&(b)" has no ")&(" and remains one expression.
    const Row rows[] = {
        {"and", "(Apnea)&(Central)", "(Apnea)&(Central)", false, false, {"(Apnea)", "(Central)"}},
        {"not", "!(Arousal)", "Arousal", true, false, {"Arousal"}},
        {"whole text", "@@(Apnea)", "Apnea", false, true, {"Apnea"}},
        {"whole text and not", "@@(!(Apnea))", "Apnea", true, true, {"Apnea"}},
        {"double at inside", "Apnea@@note", "Apnea@@note", false, true, {"Apnea@@note"}},
        {"double parentheses", "((Apnea))", "(Apnea)", false, false, {"(Apnea)"}},
        {"triple parentheses", "(((x)))", "(x)", false, false, {"(x)"}},
        {"not with doubled parentheses", "!((a))", "(a)", true, false, {"(a)"}},
        {"ampersand inside drops the piece", "(a&b)&(c)", "(a&b)&(c)", false, false, {"(c)"}},
        {"plain ampersand", "a&b", "a&b", false, false, {"a&b"}},
        {"unbalanced last piece", "(a)&(b)&(c", "(a)&(b)&(c", false, false, {"(a)", "(b)"}},
        {"empty piece", "(a)&(b)&&(c)", "(a)&(b)&&(c)", false, false, {"(a)", "(b)", "", "(c)"}},
        {"double ampersand only", "(a)&&(b)", "(a)&&(b)", false, false, {"(a)&&(b)"}},
        {"three", "(a)&(b)&(c)", "(a)&(b)&(c)", false, false, {"(a)", "(b)", "(c)"}},
        {"empty", "", "", false, false, {}},
        {"empty negated", "!()", "", true, false, {}},
        {"empty whole text", "@@()", "", false, true, {}},
        {"double at only", "@@", "@@", false, true, {"@@"}},
        {"not at both ends", "!(Arousal)x", "!(Arousal)x", false, false, {"!(Arousal)x"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TRegExprAnd matcher;
        matcher.SetPattern(row.Text);
        EXPECT_EQ(matcher.Pattern(), row.Pattern);
        EXPECT_EQ(matcher.Negate(), row.Negate);
        EXPECT_EQ(matcher.WholeText(), row.WholeText);
        std::vector<std::string> expressions;
        for (std::size_t i = 0; i < matcher.ExpressionCount(); ++i) {
            // SetPattern has to leave every piece studied, so the first match does not pay for
            // compiling.
            EXPECT_TRUE(matcher.Expression(i).Studied());
            expressions.push_back(matcher.Expression(i).RegEx());
        }
        EXPECT_EQ(expressions, row.Expressions);
    }
}

// Negation applies to the combined result and not to each piece: "!((Apnea)&(Central))" accepts
// "Obstructive Apnea" because one piece fails. With no pieces every text matches, and with "!()"
// none does.
TEST(TRegExprAndTest, MatchesCombinesWithAndAndNot) {
    struct Row {
        const char* Pattern;
        const char* Text;
        bool Expected;
    };
    // An inline option reaches only to the end of its own piece. "(?i)" covers "(apnea)" but not
    // "(Central)", so "CENTRAL APNEA" fails on the second piece.
    const Row rows[] = {
        {"(Apnea)&(Central)", "Central Apnea", true},
        {"(Apnea)&(Central)", "Apnea, central", false},
        {"(Apnea)&(Central)", "Obstructive Apnea", false},
        {"(Apnea)&(Central)&(Long)", "Long Central Apnea", true},
        {"(Apnea)&(Central)&(Long)", "Central Apnea", false},
        {"!(Arousal)", "Arousal", false},
        {"!(Arousal)", "Apnea", true},
        {"!((Apnea)&(Central))", "Central Apnea", false},
        {"!((Apnea)&(Central))", "Obstructive Apnea", true},
        {"(a&b)&(c)", "c", true}, // only (c) is left
        {"a&b", "a&b", true},
        {"a&b", "ab", false},
        {"", "anything", true},
        {"!()", "anything", false},
        {"(?i)(apnea)&(Central)", "Central APNEA", true}, // options hold per piece
        {"(?i)(apnea)&(Central)", "CENTRAL APNEA", false},
        {"(Schlaf)&(Stadium \\d)", "Schlafstadium", false},
        {"(Schlaf)&(Stadium \\d)", "Schlaf: Stadium 2", true},
        {"(\xc3\x9f)&(^.{4}$)",
         "Ma\xc3\x9f"
         "e",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Pattern) + " / " + row.Text);
        TRegExprAnd matcher;
        matcher.SetPattern(row.Pattern);
        EXPECT_EQ(matcher.Matches(row.Text), row.Expected);
    }
}

TEST(TRegExprAndTest, AnnotationTextsAreCutAtTheCommentUnlessWholeTextIsAsked) {
    TRegExprAnd matcher;
    matcher.SetPattern("Apnea");
    // The text is cut to "Hypopnea", which does not contain "Apnea" in this case.
    EXPECT_FALSE(matcher.MatchesAnnotationText("Hypopnea@@Apnea follows"));
    EXPECT_TRUE(matcher.MatchesAnnotationText("Apnea@@note"));

    matcher.SetPattern("@@(Apnea)");
    EXPECT_TRUE(matcher.MatchesAnnotationText("Hypopnea@@Apnea follows"));

    matcher.SetPattern("!(Apnea)");
    // Negation works on the cut text too, so the "Apnea" in the comment does not spoil the match.
    EXPECT_TRUE(matcher.MatchesAnnotationText("Hypopnea@@Apnea follows"));

    // A text cut at "@@" can never contain it, so such a pattern could not match unless "@@" also
    // switched to the whole text.
    matcher.SetPattern("Apnea@@");
    EXPECT_TRUE(matcher.WholeText());
    EXPECT_TRUE(matcher.MatchesAnnotationText("Apnea@@ x"));
    EXPECT_FALSE(matcher.MatchesAnnotationText("Apnea"));
}

// SetPattern either takes over the new selection completely or changes nothing. Here "(Apnea)" is
// a good piece and "(b[)" fails, so pieces and flags must not be stored before all have compiled.
TEST(TRegExprAndTest, InvalidPatternRaisesAndKeepsThePreviousSelection) {
    TRegExprAnd matcher;
    matcher.SetPattern("!(Arousal)");
    try {
        matcher.SetPattern("@@((Apnea)&(b[))");
        ADD_FAILURE() << "compiled";
    } catch (const ERegExpr& e) {
        // The "[" takes the ")" as a member of its class, so compiling runs to the end of the four
        // characters. The offset counts within the piece, not within the text given to SetPattern.
        EXPECT_EQ(e.ErrorOffset(), 4); // in "(b[)", where compiling stopped
        EXPECT_NE(e.PcreMessage().find("missing terminating ]"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("(b[)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(matcher.Pattern(), "Arousal");
    EXPECT_TRUE(matcher.Negate());
    // The rejected text began with "@@", so this would be true if the flag had been set before
    // compiling.
    EXPECT_FALSE(matcher.WholeText());
    ASSERT_EQ(matcher.ExpressionCount(), 1u);
    EXPECT_TRUE(matcher.Matches("Apnea"));
    EXPECT_FALSE(matcher.Matches("Arousal"));

    EXPECT_THROW(matcher.SetPattern("(Apnea"), ERegExpr);
    EXPECT_THROW(matcher.SetPattern("!(*)"), ERegExpr);
    EXPECT_EQ(matcher.Pattern(), "Arousal");
}
