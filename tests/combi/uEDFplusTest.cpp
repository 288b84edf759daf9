/*
 * Pins the behaviour of the signal label and dimension functions with tables of inputs and
 * expected results. The label tests climb from finding a type at the start of a label, through
 * stripping and validating it, to merging signed terms and building the label of a combined
 * signal. The simplifying functions share their conventions, so a changed rule in one table
 * usually shows in the next. The dimension test works on a process-wide list in kestrel::common,
 * which it clears first and leaves filled. The last tests cover the UTF-8 conversion, case folding
 * and searching helpers.
 */
#include "combi/uEDFplus.h"

#include "common/udStr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::combi;

namespace {

// Name goes to SCOPED_TRACE, so a failure inside a loop tells which row it came from. It describes
// the case and is never passed to the tested function.
struct TTextRow {
    const char* Name;
    std::string Input;
    std::string Expected;
};

} // namespace

// The LabelType constants are indices into this table, so reordering it changes what they mean.
// Indices outside 0 to 23 give the same name as the last entry instead of reading past the table.
TEST(EDFplusLabelTest, TypeTableHasTheConventionsOrder) {
    ASSERT_EQ(EDFplusSignalTypes.size(), 24u);
    EXPECT_EQ(LabelTypeName(0), "Dist");
    EXPECT_EQ(LabelTypeName(LabelTypeEEG), "EEG");
    EXPECT_EQ(LabelTypeName(LabelTypeECG), "ECG");
    EXPECT_EQ(LabelTypeName(17), "Temp");
    EXPECT_EQ(LabelTypeName(LabelTypeUnknown), "Unknown");
    EXPECT_EQ(LabelTypeName(-1), "Unknown");
    EXPECT_EQ(LabelTypeName(24), "Unknown");
    EXPECT_EQ(EDFplusSignalTypes[6].DimensionCount, 2u);
    EXPECT_EQ(EDFplusSignalTypes[6].Dimensions[1], "deg");
}

// Several types can share a dimension, and this list holds each one once, at the place where the
// table first names it.
TEST(EDFplusLabelTest, KnownDimensionsAreDistinctInTableOrder) {
    const std::vector<std::string_view> expected{"m",   "m^2", "m^3", "s", "m/s",  "g",   "rad",
                                                 "deg", "%",   "V",   "K", "degC", "degF"};
    EXPECT_EQ(KnownDimensions(), expected);
}

TEST(EDFplusLabelTest, RegisteredDimensionsAreNotSplitIntoPrefixAndUnit) {
    // The list of unsplittable dimensions outlives a test. Without clearing it, an earlier
    // registration would make the next line return "deg" instead of "eg".
    kestrel::common::ClearUnsplittableDimensions();
    EXPECT_EQ(kestrel::common::UnitOfDimension("deg"), "eg"); // read as deci-"eg"
    RegisterKnownDimensions();
    RegisterKnownDimensions(); // once is enough; a second call adds nothing
    const std::vector<std::string> expected{"m",   "m^2", "m^3", "s", "m/s",  "g",   "rad",
                                            "deg", "%",   "V",   "K", "degC", "degF"};
    EXPECT_EQ(kestrel::common::UnsplittableDimensions(), expected);
    EXPECT_EQ(kestrel::common::UnitOfDimension("deg"), "deg");
    EXPECT_EQ(kestrel::common::UnitOfDimension("degC"), "degC");
    EXPECT_EQ(kestrel::common::UnitOfDimension("m/s"), "m/s");
    EXPECT_EQ(kestrel::common::UnitOfDimension("uV"), "V");
    // Registration changes the unit that is read, but the prefix taken from "deg" still has the
    // deci factor.
    EXPECT_DOUBLE_EQ(kestrel::common::PrefixFactor(kestrel::common::PrefixOfDimension("deg")), 0.1);
}

// The type's name must stand at the very first character, in either case, and needs no blank after
// it: "EEGx" is 9, while " EEG Fpz" with its leading blank falls to 23.
TEST(EDFplusLabelTest, LabelTypeLooksAtTheBeginningOnly) {
    struct Row {
        const char* Label;
        int Expected;
    };
    // Literals such as "\xc3\x89" "EG" are split because a hex escape takes in all hex digits that
    // follow, and E is one. That row also shows that an accented letter does not count as its
    // plain form.
    const Row rows[] = {
        {"EEG Fpz-Cz", 9},
        {"eeg fpz", 9},
        {"EEGx", 9},
        {"Temperature", 17},
        {"Foo", 23},
        {"", 23},
        {" EEG Fpz", 23},
        {"Ee", 23},
        {"%", 7},
        {"SaO2", 19},
        {"EP", 16},
        {"Event marker", 22},
        {"ECG II", 10},
        {"EOG E1", 11},
        {"Angle", 6},
        {"Vol", 2},
        {"Unknown", 23},
        {"\xc3\x89"
         "EG",
         23},
        {"Dur", 3},
        {"Value x", 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(LabelType(row.Label), row.Expected);
    }
}

// StripLabelType edits its argument in place and returns the type. At the beginning it removes the
// name once, so "EEGEEG" leaves "EEG"; after a sign it goes on as long as the name follows, so
// "Fp1-EEG EEG O1" becomes "Fp1-O1". Blanks behind a removed name go with it.
TEST(EDFplusLabelTest, StripLabelTypeRemovesTheTypeAfterSigns) {
    struct Row {
        std::string Label;
        std::string Expected;
        int Type;
    };
    const Row rows[] = {
        {"EEG Fpz-EEG Cz", "Fpz-Cz", 9},
        {"EEG Fpz EEG", "Fpz EEG", 9},       // the second EEG does not follow a sign
        {"eeg fpz", "fpz", 9},               // the first characters go whatever their case
        {"eeg Fpz-eeg Cz", "Fpz-eeg Cz", 9}, // later occurrences are case-sensitive
        {"EEG Fpz+EEG   Cz", "Fpz+Cz", 9},
        {"EEG Fpz-EEGCz", "Fpz-Cz", 9},
        {"EEG    Fpz", "Fpz", 9},
        {"EEG", "", 9},
        {"EEGEEG", "EEG", 9},
        {"EEG Fp1-EEG EEG O1", "Fp1-O1", 9},
        {"EEG Fpz-Cz-EEG", "Fpz-Cz-", 9},
        {"EEG Fpz-EEG \xc3\x96"
         "1",
         "Fpz-\xc3\x96"
         "1",
         9},
        {"Foo-Bar", "Foo-Bar", 23},
        {"Temp rectal", "rectal", 17},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        // A copy is needed because the call changes the string and the row is const.
        std::string label = row.Label;
        EXPECT_EQ(StripLabelType(label), row.Type);
        EXPECT_EQ(label, row.Expected);
    }
}

// A label needs a known type, and what follows is checked piece by piece between signs and
// parentheses. Empty pieces pass, as in "Fpz--Cz", but a blank or underscore inside a piece does
// not. ECG is stricter: it takes one lead name, optionally signed, so "V7" and "-aVR" pass while
// "V10" and "II-III" fail.
TEST(EDFplusLabelTest, IsValidLabelFollowsTheConventions) {
    struct Row {
        const char* Label;
        bool Expected;
    };
    const Row rows[] = {
        {"EEG Fpz-Cz", true},
        {"ECG II", true},
        {"EEG 1-2", false}, // a piece begins with a digit
        {"Foo", false},
        {"", false},
        {"ecg ii", true},
        {"ECG", true},
        {"ECG  ", true},
        {"ECG V7", true},
        {"ECG -aVR", true},
        {"ECG V10", false},
        {"ECG II-III", false},
        {"EEG", true},
        {"EEG (Fpz+Cz)-O1", true},
        {"EEG Fpz - Cz", true}, // pieces are trimmed
        {"EEG Fp z", false},
        {"EEG Fpz_Cz", false},
        {"EEG Fpz--Cz", true},
        {"EEG \xc3\x96"
         "1-Cz",
         true}, // Ö is a letter
        {"EEG \xe2\x82\xac"
         "1",
         false},               // € is not
        {"EEG Fp\xff", false}, // nor an invalid byte
        {"Temp rectal", true},
        {"Resp", true},
        {"Temperature", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(IsValidLabel(row.Label), row.Expected);
    }
}

// Terms are summed per name, with a minus before parentheses flipping the signs inside: in
// "A-(B-A)" A counts 1+1 and B counts -1, giving "2*A-B". Terms with a sum of zero vanish. Text
// with unbalanced parentheses comes back as it was, and so does "-(B+C)", which has no positive
// term to put first.
TEST(EDFplusLabelTest, SimplifyExpressionMergesTerms) {
    // A positive term is brought to the front so that the result needs no leading sign. The
    // negative ones need not keep their input order: "-A-B+C" gives "C-B-A". A multiplier that is
    // no number or too large stays part of the name, so "99999999999*A" and "A" are two different
    // terms and do not merge.
    const TTextRow rows[] = {
        {"signed pair", "+Fpz-Cz", "Fpz-Cz"},
        {"repeated term", "+Fpz-Cz+Fpz", "2*Fpz-Cz"},
        {"positive first", "-A+B", "B-A"},
        {"cancelling", "+Cz-Cz", ""},
        {"only parentheses resolved", "-(Fpz)", "-(Fpz)"},
        {"unbalanced", "(A)-(B", "(A)-(B"},
        {"misordered parentheses", ")A(", ")A("},
        {"trailing plus is a name", "A+", "A+"},
        {"trailing minus is a name", "A-", "A-"},
        {"sign before sign is a name", "A--B", "A--B"},
        {"empty", "", ""},
        {"blank", "   ", "   "},
        {"nothing to merge keeps the blanks", "Fpz - Cz", "Fpz - Cz"},
        {"blanks removed when merged", "Fpz - Cz + Fpz", "2*Fpz-Cz"},
        {"case-insensitive names, first spelling", "fpz+Fpz", "2*fpz"},
        {"multiplier", "2*A-A", "A"},
        {"multipliers summed", "3*A-B+2*B", "3*A+B"},
        {"zero multiplier dropped", "0*A+B", "B"},
        {"non-numeric multiplier stays in the name", "x*A+A", "x*A+A"},
        {"huge multiplier stays in the name", "99999999999*A-A", "99999999999*A-A"},
        {"negated parentheses", "-(A-B)", "B-A"},
        {"negated sum unchanged", "-(B+C)", "-(B+C)"},
        {"nested", "A-(B-A)", "2*A-B"},
        {"doubled parentheses", "((A))+A", "2*A"},
        {"two types", "+(EEG C3)-(EOG E1)", "EEGC3-EOGE1"},
        {"negated negative term", "B-(-B)", "2*B"},
        {"negated positive term", "B-(+B)", ""},
        {"several negatives", "-A-B+C", "C-B-A"},
        {"negations nested three deep", "A-(B-(C-(D)))", "A+C-B-D"},
        {"sign before a pair meets the next one", "-(A-())(B)", "B-A"},
        {"UTF-8 names fold case", "+\xc3\x96z-\xc3\xb6z+Cz", "Cz"},
        {"Greek names fold case",
         "\xce\xa9"
         "a+\xcf\x89"
         "A",
         "2*\xce\xa9"
         "a"},
        {"invalid bytes survive", "A\xff+A\xff", "2*A\xff"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SimplifyExpression(row.Input), row.Expected);
    }
}

// The type is taken out of the parentheses only if all sources share it; otherwise the text is
// returned unchanged. The result uses the table's spelling, so "eeg" becomes "EEG". A single
// negative source keeps its parentheses, as in "EEG -(Fpz)". With bipolar sources the common
// reference drops out: Cz counts -1 and +1, leaving "EEG Fp1-Fp2".
TEST(EDFplusLabelTest, SimplifyBracketedJoinsLabelsOfOneType) {
    const TTextRow rows[] = {
        {"bipolar", "+(EEG Fpz)-(EEG Cz)", "EEG Fpz-Cz"},
        {"single negative", "-(EEG Fpz)", "EEG -(Fpz)"},
        {"single positive", "+(EEG Fpz)", "EEG Fpz"},
        {"two types", "+(EEG C3)-(EOG E1)", "+(EEG C3)-(EOG E1)"},
        {"not bracketed", "EEG Fpz", "EEG Fpz"},
        {"no type", "+(Foo)-(Bar)", "+(Foo)-(Bar)"},
        {"repeated", "+(EEG Fpz)-(EEG Cz)+(EEG Fpz)", "EEG 2*Fpz-Cz"},
        {"type in other case", "+(eeg Fpz)-(EEG Cz)", "EEG Fpz-Cz"},
        {"bipolar sources", "+(EEG Fp1-EEG Cz)-(EEG Fp2-EEG Cz)", "EEG Fp1-Fp2"},
        {"short text", "+()", "+()"},
        {"empty", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SimplifyBracketed(row.Input), row.Expected);
    }
}

// Unlike SimplifyBracketed, this also simplifies sources of different types, as SimplifyExpression
// would, which costs the blanks: "EEGC3-EOGE1". A lead's own sign is multiplied with the one
// outside, so subtracting "-aVR" adds aVR. If all sources cancel, the type and its blank remain.
TEST(EDFplusLabelTest, SimplifyLabelGivesTheCombinedLabel) {
    const TTextRow rows[] = {
        {"bipolar", "+(EEG Fpz)-(EEG Cz)", "EEG Fpz-Cz"},
        {"plain", "EEG Fpz", "EEG Fpz"},
        {"single negative", "-(EEG Fpz)", "EEG -(Fpz)"},
        {"two types", "+(EEG C3)-(EOG E1)", "EEGC3-EOGE1"},
        {"type repeated after sign", "EEG Fpz-EEG Cz", "EEG Fpz-Cz"},
        {"no blank after type", "EEGFpz-Cz", "EEG Fpz-Cz"},
        {"type in lower case", "eeg fpz", "EEG fpz"},
        {"type only", "EEG", "EEG"},
        {"type only with blanks", "EEG  ", "EEG  "},
        {"other type", "SaO2", "SaO2"},
        {"no type", "Foo", "Foo"},
        {"no type with blank", "Foo Bar", "Foo Bar"},
        {"negative without type", "-(Foo)", "-(Foo)"},
        {"sum without type", "+(Foo)-(Bar)", "Foo-Bar"},
        {"valid label with repeated term", "EEG Fpz-Cz+Fpz", "EEG 2*Fpz-Cz"},
        {"ECG lead with its own sign", "+(ECG I)-(ECG -aVR)", "ECG I+aVR"},
        {"ECG lead alone", "ECG -aVR", "ECG -aVR"},
        {"UTF-8 electrode",
         "+(EEG Fp1)-(EEG \xc3\x96"
         "2)",
         "EEG Fp1-\xc3\x96"
         "2"},
        {"cancelling sources", "+(EEG Fpz)-(EEG Fpz)", "EEG "},
        // Only the beginning of a label decides its type, so the type's name is split off.
        {"type as word prefix", "Temperature", "Temp erature"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(SimplifyLabel(row.Input), row.Expected);
    }
}

// The label of a signal combined from tens of thousands of sources, or nested as deep, is made
// in time proportional to its length (a quadratic step here took half a minute).
TEST(EDFplusLabelTest, LongLabelsSimplifyLikeShortOnes) {
    // n must stay even, because the expected result of the nested expression depends on the parity
    // of its negations.
    constexpr int n = 30000;
    std::string pairs, nested, distinct;
    for (int i = 0; i < n; ++i) {
        pairs += "+(EEG Fpz)-(EEG Cz)";
        distinct += (i ? "+A" : "A") + std::to_string(i);
    }
    for (int i = 0; i < n; ++i)
        nested += "-(";
    // One closing parenthesis for each "-(" keeps the text balanced; otherwise it would be
    // returned unchanged.
    nested += "A-B" + std::string(n, ')');
    EXPECT_EQ(SimplifyLabel(pairs),
              "EEG " + std::to_string(n) + "*Fpz-" + std::to_string(n) + "*Cz");
    EXPECT_EQ(SimplifyExpression(nested), "A-B"); // an even number of negations
    // One more negation makes their number odd, so A and B change places.
    EXPECT_EQ(SimplifyExpression("-(" + nested + ")"), "B-A");
    // Subtracting A0 cancels the first of the n names, and substr(3) drops the matching "A0+" from
    // the expected text.
    EXPECT_EQ(SimplifyExpression(distinct + "-A0"), distinct.substr(3));
}

// The first "@@" decides, so "a@b@@c@@d" is cut to "a@b": single signs stay and later pairs go
// with the rest.
TEST(EDFplusLabelTest, CutAtDoubleAtKeepsTheTextBeforeTheComment) {
    const TTextRow rows[] = {
        {"comment", "Apnea@@central", "Apnea"},
        {"none", "Apnea", "Apnea"},
        {"at start", "@@x", ""},
        {"empty", "", ""},
        {"single at signs", "a@b@@c@@d", "a@b"},
        {"UTF-8", "Schlaf\xc3\x9f@@x", "Schlaf\xc3\x9f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(CutAtDoubleAt(row.Input), row.Expected);
    }
}

TEST(EDFplusTextHelperTest, Utf8RoundTripsAnyBytes) {
    // The length 10 is needed because the constructor without it would stop at the NUL. The "b" is
    // a literal of its own since it would otherwise extend the escape \xfe.
    const std::string texts[] = {
        "",
        "EEG Fpz",
        "\xc3\x96\xce\xa9\xe2\x82\xac\xf0\x9f\x98\x80", // 2, 2, 3 and 4 byte sequences
        std::string("a\xff\xfe") + "b\xc3",             // invalid and truncated bytes
        "\xe0\x80\xaf",                                 // overlong encoding of "/"
        "\xed\xa0\x80",                                 // encoded surrogate
        std::string("nul\0inside", 10),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(detail::Utf32ToUtf8(detail::Utf8ToUtf32(text)), text);
    }
    EXPECT_EQ(detail::Utf8ToUtf32("\xc3\x96\xe2\x82\xac"), std::u32string(U"\u00d6\u20ac"));
    // Decoding the overlong form to "/" would lose two bytes on the way back and break the round
    // trip above.
    EXPECT_EQ(detail::Utf8ToUtf32("\xe0\x80\xaf").size(), 3u); // each invalid byte is a character
}

TEST(EDFplusTextHelperTest, FoldCaseAndFindTextIgnoreCaseWithoutLocale) {
    EXPECT_EQ(detail::FoldCase(U'A'), U'a');
    EXPECT_EQ(detail::FoldCase(U'a'), U'a');
    EXPECT_EQ(detail::FoldCase(U'\u00d6'), U'\u00f6');
    // U+00D7 lies among the Latin-1 capitals but is no letter. Adding the usual offset of 0x20
    // would turn it into the division sign U+00F7.
    EXPECT_EQ(detail::FoldCase(U'\u00d7'), U'\u00d7'); // multiplication sign
    EXPECT_EQ(detail::FoldCase(U'\u0141'), U'\u0142');
    // The lower case of U+0178 lies in the Latin-1 block, so no fixed offset to a neighbouring
    // character finds it.
    EXPECT_EQ(detail::FoldCase(U'\u0178'), U'\u00ff');
    EXPECT_EQ(detail::FoldCase(U'\u03a9'), U'\u03c9');
    EXPECT_EQ(detail::FoldCase(U'\u0416'), U'\u0436');
    EXPECT_EQ(detail::FoldCase(U'%'), U'%');

    // Positions count characters, not bytes: the capital pair starts at 2, the lower case pair at
    // 6, and the length is 8.
    const std::u32string text = U"xx\u00d6Zyy\u00f6z";
    EXPECT_EQ(detail::FindText(text, U"\u00f6z"), 6u);
    EXPECT_EQ(detail::FindText(text, U"\u00f6z", 0, true), 2u);
    EXPECT_EQ(detail::FindText(text, U"\u00f6z", 3, true), 6u);
    EXPECT_EQ(detail::FindText(text, U"\u00f6z", 7, true), std::u32string::npos);
    // An empty text is found at any start up to and including the length, and not beyond it, as
    // with std::u32string::find.
    EXPECT_EQ(detail::FindText(text, U"", 8), 8u);
    EXPECT_EQ(detail::FindText(text, U"", 9), std::u32string::npos);
    EXPECT_TRUE(detail::ContainsText("Apnea@@x", "@@", true));
    EXPECT_TRUE(detail::ContainsText("\xc3\x96Z", "\xc3\xb6z", true));
    EXPECT_FALSE(detail::ContainsText("\xc3\x96Z", "\xc3\xb6z", false));
}
