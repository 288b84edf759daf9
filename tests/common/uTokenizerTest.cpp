/*
 * Exercises helpers that take text apart. The cutting functions shorten their text argument in
 * place and hand the part back through an output string, so repeated calls walk through a line;
 * ReadDelimited leaves the text alone and advances a position instead. Where a result is checked,
 * false means that a delimiter was missing, yet the output may still hold text.
 */
#include "common/uTokenizer.h"

#include <gtest/gtest.h>

using namespace kestrel::common;

TEST(CutAtFirstOfTest, CutsTheTrimmedHead) {
    std::string text = " MCH-0234567 F 02-MAY-1951 Haagse_Harry";
    std::string head;
    EXPECT_TRUE(CutAtFirstOf(text, " ", true, head));
    EXPECT_EQ(head, "");
    EXPECT_EQ(text, "MCH-0234567 F 02-MAY-1951 Haagse_Harry");
    EXPECT_TRUE(CutAtFirstOf(text, " ", true, head));
    EXPECT_EQ(head, "MCH-0234567");
    EXPECT_TRUE(CutAtFirstOf(text, " ", true, head));
    EXPECT_EQ(head, "F");
    EXPECT_TRUE(CutAtFirstOf(text, " ", true, head));
    EXPECT_EQ(head, "02-MAY-1951");
    // No delimiter is left, so the call reports false, but the last field is still delivered and
    // text emptied. A loop that stops on false without using head would lose it.
    EXPECT_FALSE(CutAtFirstOf(text, " ", true, head));
    EXPECT_EQ(head, "Haagse_Harry");
    EXPECT_EQ(text, "");
}

TEST(CutAtFirstOfTest, KeepsTheDelimiterWhenAsked) {
    std::string text = "+0.5\x15text";
    std::string head;
    EXPECT_TRUE(CutAtFirstOf(text, "\x14\x15", false, head));
    EXPECT_EQ(head, "+0.5"); // the control character is trimmed away again
    EXPECT_EQ(text, "text");
    text = "a:b;c";
    EXPECT_TRUE(CutAtFirstOf(text, ";:", false, head));
    EXPECT_EQ(head, "a:");
    EXPECT_EQ(text, "b;c");
}

TEST(CutAtLastOfTest, CutsTheTrimmedTail) {
    std::string text = "dir/sub/ file.edf ";
    std::string tail;
    EXPECT_TRUE(CutAtLastOf(text, "/", tail));
    EXPECT_EQ(tail, "file.edf");
    EXPECT_EQ(text, "dir/sub");
    text = " plain ";
    EXPECT_FALSE(CutAtLastOf(text, "/", tail));
    EXPECT_EQ(tail, "plain");
    EXPECT_EQ(text, "");
}

TEST(ExtractQuotedTest, TakesTheQuotedPart) {
    struct Row {
        const char* text;
        bool keep;
        const char* output;
        const char* rest;
    };
    // Text before the first quote is dropped, and so is the separator after the closing one: the
    // third row leaves "c" with its quotes. A missing closing quote takes the text to its end.
    const Row rows[] = {
        {"\"abc\" def", false, "abc", "def"},
        {"\"abc\" def", true, "\"abc\"", "def"},
        {"x \"a b\",\"c\"", false, "a b", "\"c\""},
        {"\"open", false, "open", ""},
        {"\"open", true, "\"open", ""},
        {"none", false, "none", ""},
        {"\"\"", false, "", ""},
        {"\"a\"", false, "a", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        std::string output;
        ExtractQuoted(text, row.keep, output);
        EXPECT_EQ(output, row.output);
        EXPECT_EQ(text, row.rest);
    }
}

TEST(ReadDelimitedTest, WalksThroughDelimitedParts) {
    const std::string text = "0:(2-5);1:(3)";
    std::size_t pos = 0;
    std::string out;
    EXPECT_TRUE(ReadDelimited(text, '(', ')', out, false, pos));
    EXPECT_EQ(out, "2-5");
    // Position 7 is the semicolon just past the closing parenthesis at 6, where the next call
    // starts searching.
    EXPECT_EQ(pos, 7u);
    EXPECT_TRUE(ReadDelimited(text, '(', ')', out, true, pos));
    EXPECT_EQ(out, "(3)");
    EXPECT_EQ(pos, text.size());
    EXPECT_FALSE(ReadDelimited(text, '(', ')', out, false, pos));
    EXPECT_EQ(out, "");
    pos = 0;
    EXPECT_FALSE(ReadDelimited("a(bc", '(', ')', out, false, pos));
    EXPECT_EQ(out, "bc");
    EXPECT_EQ(pos, 4u);
    pos = 99;
    EXPECT_FALSE(ReadDelimited("(x)", '(', ')', out, false, pos));
}

TEST(CountTest, CountsNonOverlapping) {
    EXPECT_EQ(CountText("aaaa", "aa"), 2u);
    EXPECT_EQ(CountText("abcabc", "bc"), 2u);
    // An empty pattern counts as matching nowhere, not endlessly.
    EXPECT_EQ(CountText("abc", ""), 0u);
    EXPECT_EQ(CountText("", "a"), 0u);
    EXPECT_EQ(CountChar('.', "1.2.3"), 2u);
    EXPECT_EQ(Quote("a b"), "\"a b\"");
}

TEST(SplitTextTest, KeepsEmptyParts) {
    EXPECT_EQ(SplitText("a;;b", ";"), (std::vector<std::string>{"a", "", "b"}));
    // Even empty text yields one part, so the result has a first element.
    EXPECT_EQ(SplitText("", ";"), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitText("a b,c", " ,"), (std::vector<std::string>{"a", "b", "c"}));
}
