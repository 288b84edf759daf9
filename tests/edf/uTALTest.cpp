/*
 * Drives the EDF+ annotation list through its three ways of use: turning the bytes of a record
 * into annotations and back, editing and searching the list in memory, and fetching records on
 * demand through a callback. Most coding tests hand a byte area to DecodeRecord, check errors and
 * annotations, then encode into a buffer and compare byte for byte. The list tests build blocks
 * first, because an annotation needs the block of its record before it can be added. The lazy
 * tests connect a small in-memory file that logs each request, so that they can check what was
 * loaded and how often. The last one lets a second thread load records while the first reads.
 */
#include "edf/uTAL.h"

#include "common/uDateTime.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text (which may hold 0 bytes: pass the length), padded with zeros to size.
Bytes MakeBytes(std::string_view text, std::size_t size = 0) {
    Bytes bytes(text.begin(), text.end());
    // The size only ever pads: a text longer than size keeps its full length, so no expected value
    // is cut by mistake.
    if (bytes.size() < size)
        bytes.resize(size, 0);
    return bytes;
}

// The length comes from the vector, so zero padding takes part in a comparison instead of ending
// the text at the first 0 byte.
std::string AsText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Turns a set into the numbers of its members in rising order, so {1, 4} gives "1 4 ". Two sets
// compare equal through it whatever order they were filled in, and a failing test prints the
// numbers. It probes 0 to 15 only: a status numbered 16 or higher would go unnoticed until the
// limit is raised.
std::string Describe(const TTALStatusSet& set) {
    std::string text;
    for (int kind = 0; kind < 16; ++kind)
        if (set.Contains(static_cast<TTALStatus>(kind)))
            text += std::to_string(kind) + " ";
    return text;
}

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------------------------
// Decoding and encoding

TEST(TALCodingTest, TimeKeepingTALAloneRoundTrips) {
    TCustomEDFplusAnnotationList list;
    const Bytes area = MakeBytes("+0\x14\x14\0"sv, 30);
    ASSERT_TRUE(list.DecodeRecord(0, area.data(), 0, area.size()));
    EXPECT_TRUE(list.Status().Empty()) << Describe(list.Status());
    const auto* block = list.Block(0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->Onset(), 0);
    EXPECT_TRUE(block->Decoded());
    EXPECT_FALSE(block->Modified());
    EXPECT_EQ(list.AnnotationCount(), 0);

    // The buffer starts as 0xAA so that the comparison also proves the encoder writes the zeros
    // behind the last TAL; a zero-filled buffer would hide it if it did not.
    Bytes out(30, 0xAA);
    ASSERT_TRUE(list.EncodeRecord(0, out.data(), 0, out.size()));
    EXPECT_EQ(AsText(out), AsText(area));
}

TEST(TALCodingTest, AnnotationAtTheRecordOnsetGoesIntoTheTimeKeepingTAL) {
    TCustomEDFplusAnnotationList list;
    // The block's onset must be known before encoding. The annotation has the same onset 0 and no
    // duration, so its text follows the two separators of "+0" instead of getting a TAL of its
    // own.
    ASSERT_TRUE(list.AddBlock(0, 0));
    EXPECT_EQ(list.Add(0, "Lights off", 0, 0, 0), 0);
    Bytes out(40, 0xAA);
    ASSERT_TRUE(list.EncodeRecord(0, out.data(), 0, out.size()));
    EXPECT_EQ(AsText(out), AsText(MakeBytes("+0\x14\x14Lights off\x14\0"sv, 40)));
}

TEST(TALCodingTest, EqualOnsetAndDurationShareOneTAL) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(3, 30));
    // The arguments after the text are signal ordinal, duration and onset. A and B agree in onset
    // 35 and duration 1 and share a TAL; C has the same onset but duration 2 and needs its own. D
    // is added after them yet is written first, because the list is in onset order.
    list.Add(3, "A", 0, 1, 35);
    list.Add(3, "B", 0, 1, 35);
    list.Add(3, "C", 0, 2, 35);
    list.Add(3, "D", 0, 0, 30.5L);
    list.Add(3, "other signal", 1, 0, 36);
    Bytes out(80, 0xAA);
    ASSERT_TRUE(list.EncodeRecord(3, out.data(), 0, out.size()));
    // The literals are split where a hex digit follows an escape: a hex escape takes in every hex
    // digit after it, so "\x14" directly followed by D would be read as one character and not as
    // byte 20 and a letter. The sv suffix keeps the 0 bytes inside the text.
    EXPECT_EQ(AsText(out), AsText(MakeBytes("+30\x14\x14\0+30.5\x14"
                                            "D\x14\0+35\x15"
                                            "1\x14"
                                            "A\x14"
                                            "B\x14\0+35\x15"
                                            "2\x14"
                                            "C\x14\0"sv,
                                            80)));
    // The second annotation signal has no time-keeping TAL.
    Bytes second(30, 0xAA);
    ASSERT_TRUE(list.EncodeRecord(3, second.data(), 1, second.size()));
    EXPECT_EQ(AsText(second), AsText(MakeBytes("+36\x14other signal\x14\0"sv, 30)));
}

// Each row is written to signal 1, whose area has no time-keeping TAL, so the output begins with
// the number under test. The rows fix the form: a sign in front, a point for decimals, an exponent
// for small values (0.00005 gives 5E-5) and 18 digits for 1/3.
TEST(TALCodingTest, NumbersUseTheGeneralFormatWithAPoint) {
    struct Row {
        TExtended onset;
        TExtended duration;
        const char* expected;
    };
    const Row rows[] = {
        {0.5L, 0, "+0.5\x14x\x14"},
        {12, 0, "+12\x14x\x14"},
        {0.00005L, 0, "+5E-5\x14x\x14"},
        {-1.5L, 0, "-1.5\x14x\x14"},
        {7, 0.25L,
         "+7\x15"
         "0.25\x14x\x14"},
        {7, -1, "+7\x14x\x14"}, // a duration that is not positive is not written
        {1.0L / 3, 0, "+0.333333333333333333\x14x\x14"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        TCustomEDFplusAnnotationList list;
        ASSERT_TRUE(list.AddBlock(0, 0));
        list.Add(0, "x", 1, r.duration, r.onset);
        Bytes out(40, 0);
        ASSERT_TRUE(list.EncodeRecord(0, out.data(), 1, out.size()));
        // Reading the buffer as a C string stops at the 0 byte that closes the TAL, so the
        // expected texts leave it out. The buffer is zero-filled and longer than every row needs,
        // which guarantees that such a byte is there.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), r.expected);
    }
}

TEST(TALCodingTest, TALsThatDoNotFitAreNotWritten) {
    TCustomEDFplusAnnotationList list;
    std::vector<TTALStatus> reported;
    list.SetOnTALError([&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*,
                           std::int32_t record, TTALStatus kind, const std::string&,
                           std::int32_t ordinal) {
        // The handler stays attached for the whole test, so a report for record 5 or record 1,
        // which are tried further down, would fail here.
        EXPECT_EQ(record, 0);
        EXPECT_EQ(ordinal, 0);
        reported.push_back(kind);
    });
    ASSERT_TRUE(list.AddBlock(0, 0));
    // "+0" 20 20 0 is 5 bytes; "+1" 20 text 20 0 is 5 + 51 bytes: 61 in all.
    list.Add(0, std::string(51, 'x'), 0, 0, 1);
    Bytes exact(61, 0xAA);
    EXPECT_TRUE(list.EncodeRecord(0, exact.data(), 0, exact.size()));
    EXPECT_TRUE(list.Status().Empty());
    // One byte short of the 61 needed. The call returns false, and the status is found in the
    // list, in the block and, exactly once, in the handler.
    Bytes small(60, 0xAA);
    EXPECT_FALSE(list.EncodeRecord(0, small.data(), 0, small.size()));
    EXPECT_TRUE(list.Status().Contains(TTALStatus::DoesNotFit));
    EXPECT_TRUE(list.Block(0)->Errors().Contains(TTALStatus::DoesNotFit));
    EXPECT_EQ(reported, std::vector<TTALStatus>{TTALStatus::DoesNotFit});
    // Nothing to write for a record without a block, or without a known onset.
    EXPECT_FALSE(list.EncodeRecord(5, small.data(), 0, small.size()));
    ASSERT_TRUE(list.AddBlock(1, std::numeric_limits<TExtended>::quiet_NaN()));
    // With a NaN onset there is no time-keeping TAL to write. The call must give up before it
    // touches the buffer, which is why the fill bytes are compared afterwards.
    Bytes untouched(10, 0xAA);
    EXPECT_FALSE(list.EncodeRecord(1, untouched.data(), 0, untouched.size()));
    EXPECT_EQ(untouched, Bytes(10, 0xAA));
}

// One decoding case. The errors are listed in the order in which they are reported, and the
// annotations in list order.
struct DecodeRow {
    const char* name;
    std::string_view bytes;
    std::int32_t ordinal;
    std::vector<TTALStatus> errors;
    std::vector<std::pair<TExtended, std::string>> annotations; // onset, text
    TExtended blockOnset;                                       // NaN when not set
};

// ctest shows the row's name instead of its bytes.
void PrintTo(const DecodeRow& row, std::ostream* os) {
    *os << row.name;
}

// Holds no state: each row builds its own list, so the rows do not depend on each other or on
// their order.
class TALDecodeTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(TALDecodeTest, DecodesOrReportsTheErrorKind) {
    const DecodeRow& row = GetParam();
    TCustomEDFplusAnnotationList list;
    std::vector<TTALStatus> reported;
    list.SetOnTALError([&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*,
                           std::int32_t, TTALStatus kind, const std::string&,
                           std::int32_t) { reported.push_back(kind); });
    const Bytes area = MakeBytes(row.bytes);
    // DecodeRecord returns true for the faulty rows as well. Its result does not tell whether the
    // TALs were well formed; that has to be read from Status or from the error handler.
    ASSERT_TRUE(list.DecodeRecord(2, area.data(), row.ordinal, area.size()));
    TTALStatusSet expected;
    for (auto kind : row.errors)
        expected.Include(kind);
    EXPECT_EQ(Describe(list.Status()), Describe(expected));
    // The set comparison above ignores order and repeats; this one would also catch an error
    // reported twice or in the wrong order.
    EXPECT_EQ(reported, row.errors);
    ASSERT_EQ(list.AnnotationCount(), static_cast<std::int32_t>(row.annotations.size()));
    for (std::size_t i = 0; i < row.annotations.size(); ++i) {
        const auto* a = list.Annotation(static_cast<std::int32_t>(i));
        EXPECT_EQ(a->Onset(), row.annotations[i].first);
        EXPECT_EQ(a->Text(), row.annotations[i].second);
        EXPECT_EQ(a->RecordIndex(), 2);
        EXPECT_EQ(a->SignalOrdinal(), row.ordinal);
        EXPECT_FALSE(a->Modified());
    }
    const auto* block = list.Block(2);
    ASSERT_NE(block, nullptr);
    // NaN is not equal to itself, so an unset onset needs its own test; EXPECT_EQ would fail even
    // when both sides are NaN.
    if (std::isnan(row.blockOnset))
        EXPECT_TRUE(std::isnan(block->Onset()));
    else
        EXPECT_EQ(block->Onset(), row.blockOnset);
    // Holds for the faulty rows too: a record that was read with errors counts as decoded, and
    // reading it is not a modification.
    EXPECT_TRUE(block->Decoded());
    EXPECT_FALSE(block->Modified());
}

constexpr TExtended Unset = std::numeric_limits<TExtended>::quiet_NaN();
using K = TTALStatus;

// A reported error does not always mean that the value is lost. "+1E2" reports BadOnset but still
// gives the block onset 100, and the duration "+2" reports BadDuration but keeps the annotation at
// 5, whereas the duration "one" drops it. Annotations decoded before a bad TAL stay, those after
// it are not read. The rows with ordinal 1 expect no block onset, because that comes from the
// time-keeping TAL of signal 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, TALDecodeTest,
    ::testing::Values(
        DecodeRow{"Empty", "\0\0\0\0"sv, 0, {}, {}, Unset},
        DecodeRow{"TrimmedText", "+0\x14\x14\0+5\x14  Apnea\x14\0\0"sv, 0, {}, {{5, "Apnea"}}, 0},
        DecodeRow{"BlankText", "+0\x14\x14\0+5\x14   \x14\0"sv, 0, {}, {{5, ""}}, 0},
        DecodeRow{"Utf8Text",
                  "+0\x14\x14\0+5\x14Schlafst\xC3\xB6rung \xE2\x86\x92\x14\0"sv,
                  0,
                  {},
                  {{5, "Schlafst\xC3\xB6rung \xE2\x86\x92"}},
                  0},
        DecodeRow{"SeveralTexts",
                  "+1.5\x14\x14Start\x14\0+3\x14"
                  "A\x14"
                  "B\x14\0"sv,
                  0,
                  {},
                  {{1.5L, "Start"}, {3, "A"}, {3, "B"}},
                  1.5L},
        DecodeRow{"NegativeOnset",
                  "+0\x14\x14\0-2.5\x14"
                  "Before\x14\0"sv,
                  0,
                  {},
                  {{-2.5L, "Before"}},
                  0},
        DecodeRow{"BlanksAroundOnset", "+0\x14\x14\0 +7 \x14X\x14\0"sv, 0, {}, {{7, "X"}}, 0},
        DecodeRow{"OnsetWithoutSign",
                  "+0\x14\x14\0"
                  "12.5\x14X\x14\0"sv,
                  0,
                  {K::BadOnset},
                  {},
                  0},
        DecodeRow{"OnsetWithExponent", "+1E2\x14\x14\0"sv, 0, {K::BadOnset}, {}, 100},
        DecodeRow{"OnsetWithLetters", "+0\x14\x14\0+5s\x14X\x14\0"sv, 0, {K::BadOnset}, {}, 0},
        DecodeRow{"OnsetNotANumber", "+0\x14\x14\0+1.2.3\x14X\x14\0"sv, 0, {K::BadOnset}, {}, 0},
        DecodeRow{"OnsetOutOfRange", "+1E99999\x14\x14\0"sv, 0, {K::BadOnset}, {}, Unset},
        DecodeRow{
            "OnsetBeyondAnyTimeStamp", "+0\x14\x14\0+1E30\x14X\x14\0"sv, 0, {K::BadOnset}, {}, 0},
        DecodeRow{"DurationBeyondAnyTimeStamp",
                  "+0\x14\x14\0+1\x15"
                  "2E12\x14X\x14\0"sv,
                  0,
                  {K::BadDuration},
                  {},
                  0},
        DecodeRow{"OnsetEmpty", "\x14\x14\0"sv, 0, {K::BadOnset}, {}, Unset},
        DecodeRow{"DurationEmpty", "+0\x14\x14\0+5\x15\x14X\x14\0"sv, 0, {K::BadDuration}, {}, 0},
        DecodeRow{
            "DurationNotANumber", "+0\x14\x14\0+5\x15one\x14X\x14\0"sv, 0, {K::BadDuration}, {}, 0},
        DecodeRow{"DurationWithSign",
                  "+0\x14\x14\0+5\x15+2\x14X\x14\0"sv,
                  0,
                  {K::BadDuration},
                  {{5, "X"}},
                  0},
        DecodeRow{"FirstTALWithText",
                  "+0\x14Text\x14\0+5\x14X\x14\0"sv,
                  0,
                  {K::NoTimeKeepingTAL},
                  {},
                  Unset},
        DecodeRow{"FirstTALWithDuration",
                  "+0\x15"
                  "1\x14\x14\0"sv,
                  0,
                  {K::NoTimeKeepingTAL},
                  {},
                  Unset},
        DecodeRow{"NoClosingZero", "+0\x14\x14\0+5\x14X"sv, 0, {K::MissingTerminator}, {}, 0},
        DecodeRow{"NoSeparator", "+0\x14\x14\0+5\0"sv, 0, {K::Malformed}, {}, 0},
        DecodeRow{"NotEndingInSeparator", "+0\x14\x14\0+5\x14X\x14Y\0"sv, 0, {K::Malformed}, {}, 0},
        // Texts are what stands between the bytes 20 after the duration, bytes 21 included.
        DecodeRow{"ByteTwentyOneInsideAText",
                  "+0\x14\x14\0+0.2\x15"
                  "1\x14"
                  "a\x15"
                  "b\x14\0+0.3\x14Next\x14\0"sv,
                  0,
                  {},
                  {{0.2L, "a\x15"
                          "b"},
                   {0.3L, "Next"}},
                  0},
        // A byte 21 gives the TAL a duration field: after an onset that ends at a byte 20 the
        // field is the first text, which is no number.
        DecodeRow{"ByteTwentyOneAfterTheOnsetsSeparator",
                  "+0\x14\x14\0+0.2\x14"
                  "a\x15"
                  "b\x14\0+0.3\x14Next\x14\0"sv,
                  0,
                  {K::BadDuration},
                  {},
                  0},
        DecodeRow{"ByteTwentyOneInTheTimeKeepingTAL",
                  "+0\x14\x14"
                  "a\x15"
                  "b\x14\0"sv,
                  0,
                  {K::BadDuration},
                  {},
                  Unset},
        // Two TALs without their 0 byte in between read as one: the second onset and duration
        // are a text of the first.
        DecodeRow{"TwoTALsRunTogether",
                  "+0\x14\x14\0+5\x15"
                  "2\x14X\x14+6\x15"
                  "3\x14Y\x14\0"sv,
                  0,
                  {},
                  {{5, "X"},
                   {5, "+6\x15"
                       "3"},
                   {5, "Y"}},
                  0},
        // Without durations the second onset is an ordinary text as far as the format goes.
        DecodeRow{"TwoTALsRunTogetherWithoutDuration",
                  "+0\x14\x14\0+5\x14X\x14+6\x14Y\x14\0"sv,
                  0,
                  {},
                  {{5, "X"}, {5, "+6"}, {5, "Y"}},
                  0},
        DecodeRow{"DecodingStopsAtTheFirstBadTAL",
                  "+0\x14\x14\0+1\x14"
                  "A\x14\0+2\x14\0x\0+3\x14"
                  "C\x14\0"sv,
                  0,
                  {K::Malformed},
                  {{1, "A"}},
                  0},
        DecodeRow{"OtherSignalEmptyFirstAnnotation",
                  "+3\x14\x14\0"sv,
                  1,
                  {K::EmptyFirstAnnotation},
                  {{3, ""}},
                  Unset},
        DecodeRow{
            "OtherSignalFirstAnnotation", "+3\x14Spindle\x14\0"sv, 1, {}, {{3, "Spindle"}}, Unset}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

TEST(TALCodingTest, SequenceNumbersFollowTheDecodingOrder) {
    TCustomEDFplusAnnotationList list;
    const Bytes first = MakeBytes("+0\x14\x14\0+4\x14"
                                  "A\x14"
                                  "B\x14\0"sv);
    const Bytes second = MakeBytes("+4\x14"
                                   "C\x14\0+4\x14"
                                   "D\x14\0"sv);
    ASSERT_TRUE(list.DecodeRecord(0, first.data(), 0, first.size()));
    // Decoding signal 1 of the same record must add to the annotations of signal 0, not replace
    // them; hence the count of four below.
    ASSERT_TRUE(list.DecodeRecord(0, second.data(), 1, second.size()));
    ASSERT_EQ(list.AnnotationCount(), 4);
    // C, the first annotation of the second signal, gets its TAL's index (0) and ties with A.
    std::string order;
    for (int i = 0; i < 4; ++i)
        order += list.Annotation(i)->Text() + std::to_string(list.Annotation(i)->Sequence());
    // All four onsets are 4, so the sequence alone decides. A and C both have 0 and stay in the
    // order they were decoded, then comes B with 1. D is the fourth annotation decoded and has 3.
    EXPECT_EQ(order, "A0C0B1D3");
}

// A record with two annotation signals keeps the errors of both: decoding the second signal
// does not hide what was wrong with the first.
TEST(TALCodingTest, RecordKeepsTheErrorsOfEveryAnnotationSignal) {
    using Kind = TTALStatus;
    // First holds the bytes of signal 0 and Second those of signal 1. Texts are the annotations
    // that must survive from both together.
    struct TRow {
        const char* Name;
        std::string_view First;
        std::string_view Second;
        TTALStatusSet FirstErrors;
        TTALStatusSet SecondErrors;
        std::vector<std::string> Texts;
    };
    const TRow rows[] = {
        // An onset without sign stops the first signal's decoding.
        {"FirstMalformed",
         "+0\x14\x14\0"
         "12.5\x14Lost\x14\0"sv,
         "+0.5\x14Kept\x14\0"sv,
         {Kind::BadOnset},
         {},
         {"Kept"}},
        {"SecondMalformed",
         "+0\x14\x14\0+0.25\x14Kept\x14\0"sv,
         "+0.5\x14"
         "Cut"sv,
         {},
         {Kind::MissingTerminator},
         {"Kept"}},
        {"BothMalformed",
         "+0\x14Text\x14\0"sv,
         "+0.5\x14\x14\0+x\x14No\x14\0"sv,
         {Kind::NoTimeKeepingTAL},
         {Kind::EmptyFirstAnnotation, Kind::BadOnset},
         {""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TCustomEDFplusAnnotationList list;
        const Bytes first = MakeBytes(row.First, 40);
        // Not padded, unlike the first area: in SecondMalformed the text has to run to the very
        // end, and padding would supply the closing 0 byte whose absence is being tested.
        const Bytes second = MakeBytes(row.Second);
        ASSERT_TRUE(list.DecodeRecord(0, first.data(), 0, first.size()));
        ASSERT_TRUE(list.DecodeRecord(0, second.data(), 1, second.size()));
        TTALStatusSet all = row.FirstErrors;
        all.IncludeAll(row.SecondErrors);
        const auto* block = list.Block(0);
        ASSERT_NE(block, nullptr);
        // The block's errors are the union over its signals, while SignalErrors keeps them apart.
        // This separation is what lets a later decode of one signal take back its own errors and
        // no others.
        EXPECT_EQ(Describe(block->Errors()), Describe(all));
        EXPECT_EQ(Describe(list.Status()), Describe(all));
        EXPECT_EQ(Describe(block->SignalErrors(0)), Describe(row.FirstErrors));
        EXPECT_EQ(Describe(block->SignalErrors(1)), Describe(row.SecondErrors));
        std::vector<std::string> texts;
        for (int i = 0; i < list.AnnotationCount(); ++i)
            texts.push_back(list.Annotation(i)->Text());
        // An error stops the decoding of its own signal only. In FirstMalformed, "Kept" comes from
        // signal 1 although signal 0 stopped at a bad onset; in BothMalformed, the empty first
        // annotation is kept although it is reported.
        EXPECT_EQ(texts, row.Texts);

        // Decoding one signal again replaces that signal's errors only.
        const Bytes clean = MakeBytes("+0.75\x14"
                                      "Again\x14\0"sv);
        // Signal 1 is now free of errors, so what remains must be exactly the errors of signal 0.
        // For SecondMalformed that is already the empty set.
        ASSERT_TRUE(list.DecodeRecord(0, clean.data(), 1, clean.size()));
        EXPECT_EQ(Describe(list.Block(0)->Errors()), Describe(row.FirstErrors));
        EXPECT_EQ(Describe(list.Status()), Describe(row.FirstErrors));
        EXPECT_TRUE(list.Block(0)->SignalErrors(1).Empty());
        const Bytes timeKeeping = MakeBytes("+0\x14\x14\0"sv);
        // With signal 0 decoded again as well, no errors are left in any row. The list's status
        // follows the block and must not hold on to the errors of earlier calls.
        ASSERT_TRUE(list.DecodeRecord(0, timeKeeping.data(), 0, timeKeeping.size()));
        EXPECT_TRUE(list.Block(0)->Errors().Empty()) << Describe(list.Block(0)->Errors());
        EXPECT_TRUE(list.Status().Empty());
    }
}

// Encoding one annotation signal replaces that signal's errors and keeps the others'.
TEST(TALCodingTest, EncodingKeepsTheErrorsOfTheOtherSignals) {
    TCustomEDFplusAnnotationList list;
    const Bytes first = MakeBytes("+0\x14\x14\0"sv, 20);
    // The onset has no sign, which leaves BadOnset on signal 1. Encoding signal 0 below must
    // neither clear it nor let it make the call fail.
    const Bytes second = MakeBytes("5\x14"
                                   "Bad\x14\0"sv);
    ASSERT_TRUE(list.DecodeRecord(0, first.data(), 0, first.size()));
    ASSERT_TRUE(list.DecodeRecord(0, second.data(), 1, second.size()));
    ASSERT_TRUE(list.Block(0)->Errors().Contains(TTALStatus::BadOnset));
    ASSERT_GE(list.Add(0, "A long annotation text", 0, 0, 0.5L), 0);
    // Too small on purpose: 5 bytes for the time-keeping TAL and 29 for "+0.5", the 22-character
    // text, two separators and the closing 0 make 34.
    Bytes out(20, 0);
    EXPECT_FALSE(list.EncodeRecord(0, out.data(), 0, out.size()));
    EXPECT_EQ(Describe(list.Status()), Describe({TTALStatus::DoesNotFit, TTALStatus::BadOnset}));
    Bytes wide(64, 0);
    // With room for everything, DoesNotFit disappears from signal 0. The call returns true
    // although the record still carries BadOnset, because that error belongs to the other signal.
    EXPECT_TRUE(list.EncodeRecord(0, wide.data(), 0, wide.size()));
    EXPECT_EQ(Describe(list.Block(0)->Errors()), Describe({TTALStatus::BadOnset}));
}

TEST(TALCodingTest, DecodedRecordsEncodeToTheSameBytes) {
    const Bytes area = MakeBytes("+10\x14\x14Lights off\x14\0+12.25\x15"
                                 "30\x14"
                                 "Apnea\x14Hypopnea\x14\0+13\x14\xC3\xA9t\xC3\xA9\x14\0"sv,
                                 96);
    TCustomEDFplusAnnotationList list;
    // No AddBlock is needed here: decoding makes the block of record 7 and takes its onset 10 from
    // the time-keeping TAL.
    ASSERT_TRUE(list.DecodeRecord(7, area.data(), 0, area.size()));
    EXPECT_TRUE(list.Status().Empty());
    Bytes out(96, 0xAA);
    // Identical bytes need three things at once: "Lights off" has the record's own onset and goes
    // back into the first TAL, the two texts at 12.25 with duration 30 share one again, and the
    // UTF-8 bytes pass through unchanged.
    ASSERT_TRUE(list.EncodeRecord(7, out.data(), 0, out.size()));
    EXPECT_EQ(AsText(out), AsText(area));
}

// A text read with a byte 21 in it goes back into a TAL with a duration field, also when its
// duration is 0, so that it reads back whole; it never joins the time-keeping TAL.
TEST(TALCodingTest, TextsWithByteTwentyOneEncodeToTheSameBytes) {
    // The text with byte 21 has onset 0 and duration 0, like x, but is written with an explicit
    // duration "0". Without that field its byte 21 would be taken for the start of a duration on
    // reading, and the TAL would be refused. The text y follows it with the same onset and
    // duration and so stays in the same TAL.
    const Bytes area = MakeBytes("+0\x14\x14x\x14\0+0\x15"
                                 "0\x14"
                                 "a\x15"
                                 "b\x14y\x14\0+0.2\x15"
                                 "1\x14"
                                 "c\x15"
                                 "d\x14\0"sv,
                                 48);
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.DecodeRecord(0, area.data(), 0, area.size()));
    EXPECT_TRUE(list.Status().Empty()) << Describe(list.Status());
    ASSERT_EQ(list.AnnotationCount(), 4);
    EXPECT_EQ(list.Annotation(1)->Text(), "a\x15"
                                          "b");
    Bytes out(48, 0xAA);
    ASSERT_TRUE(list.EncodeRecord(0, out.data(), 0, out.size()));
    EXPECT_EQ(AsText(out), AsText(area));
}

// Annotations read from the file take their space first, then the new ones are tried in list
// order. One that does not fit is passed over and the next is still tried, which is how B gets in
// after the long text failed.
TEST(TALCodingTest, FittingEncoderKeepsStoredAnnotationsFirst) {
    TCustomEDFplusAnnotationList list;
    std::vector<std::string> reported;
    list.SetOnTALError([&](TCustomEDFplusAnnotationList&, TEDFPlusAnnotationDataBlock*,
                           std::int32_t, TTALStatus kind, const std::string& text, std::int32_t) {
        EXPECT_EQ(kind, TTALStatus::DoesNotFit);
        reported.push_back(text);
    });
    // "+0" 20 20 0 and "+0.5" 20 "A" 20 0: 13 of 20 bytes, read from a file.
    const Bytes stored = MakeBytes("+0\x14\x14\0+0.5\x14"
                                   "A\x14\0"sv,
                                   20);
    ASSERT_TRUE(list.DecodeRecord(0, stored.data(), 0, stored.size()));
    // New ones: C comes first in list order but would crowd A out (14 bytes), the long one fits
    // nowhere, B fits into the 7 bytes left (6).
    ASSERT_GE(list.Add(0, "CCCCCCC", 0, 0, 0.1L), 0);
    ASSERT_GE(list.Add(0, std::string(30, 'L'), 0, 0, 0.7L), 0);
    ASSERT_GE(list.Add(0, "B", 0, 0, 1), 0);
    Bytes out(20, 0xAA);
    // Receives pointers to annotations that remain in the list, so they are to be read while the
    // list still holds them and are not the caller's to delete.
    std::vector<TEDFPlusAnnotation*> left;
    // Returns true although two annotations are left out. A caller that must not lose any has to
    // look at the vector, not just at the result.
    ASSERT_TRUE(list.EncodeRecordFitting(0, out.data(), 0, out.size(), left));
    EXPECT_EQ(AsText(out), AsText(MakeBytes("+0\x14\x14\0+0.5\x14"
                                            "A\x14\0+1\x14"
                                            "B\x14\0"sv,
                                            20)));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->Text(), "CCCCCCC");
    EXPECT_EQ(left[1]->Text(), std::string(30, 'L'));
    // The handler gets the whole TAL, onset and separators included, but without its closing 0
    // byte. The vector, by contrast, gives the annotation itself.
    EXPECT_EQ(reported, (std::vector<std::string>{"+0.1\x14"
                                                  "CCCCCCC\x14",
                                                  "+0.7\x14" + std::string(30, 'L') + "\x14"}));
    EXPECT_TRUE(list.Status().Contains(TTALStatus::DoesNotFit));

    // Everything fits: the same bytes as EncodeRecord, nothing left out.
    Bytes wide(80, 0xAA), plain(80, 0xAA);
    // The same vector is passed again without being emptied; the call must drop the two entries of
    // the call before.
    ASSERT_TRUE(list.EncodeRecordFitting(0, wide.data(), 0, wide.size(), left));
    EXPECT_TRUE(left.empty());
    ASSERT_TRUE(list.EncodeRecord(0, plain.data(), 0, plain.size()));
    EXPECT_EQ(wide, plain);

    // Not even the time-keeping TAL fits: nothing may be stored, everything is left out.
    Bytes tiny(4, 0xAA);
    // The time-keeping TAL takes 5 bytes and there are 4. The call fails, and all four annotations
    // are handed back, also A, which was read from the file.
    EXPECT_FALSE(list.EncodeRecordFitting(0, tiny.data(), 0, tiny.size(), left));
    EXPECT_EQ(left.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// The list

TEST(TALListTest, AddNeedsABlockAndAWritableText) {
    TCustomEDFplusAnnotationList list;
    // Without a block for the record the result is -1 and the list stays as it was. A refused Add
    // is not an exception, so the result has to be checked.
    EXPECT_EQ(list.Add(0, "x", 0, 0, 1), -1);
    EXPECT_TRUE(list.Status().Contains(TTALStatus::NotAdded));
    ASSERT_TRUE(list.AddBlock(0, 0));
    EXPECT_EQ(list.Add(0,
                       "a\x14"
                       "b",
                       0, 0, 1),
              -1);
    // The explicit length is needed: made from the literal alone, the string would end at the 0
    // byte and be the valid text "a".
    EXPECT_EQ(list.Add(0, std::string("a\0b", 3), 0, 0, 1), -1);
    EXPECT_EQ(list.Add(0, "x", 0, std::numeric_limits<TExtended>::quiet_NaN(), 1), -1);
    EXPECT_EQ(list.AnnotationCount(), 0);
    EXPECT_EQ(list.Add(0, "x", 0, 0, 1), 0);
    // Status speaks of the latest call: the successful Add has wiped the NotAdded of the refused
    // ones.
    EXPECT_TRUE(list.Status().Empty());
    // An annotation added by the program has sequence -1 until SetSequence gives it another. The
    // sort puts -1 behind the numbered ones with an equal onset.
    EXPECT_EQ(list.Annotation(0)->Sequence(), -1);
    // SetText has no result to return, so it reports a forbidden byte by throwing, where Add
    // answers -1.
    EXPECT_THROW(list.Annotation(0)->SetText("a\x15"), EEDFplusTAL);
    EXPECT_FALSE(list.AddBlock(-1, 0));
    EXPECT_FALSE(list.AddBlock(MaxTALRecordIndex + 1, 0));
}

TEST(TALListTest, SortsByOnsetThenSequence) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(0, 0));
    // Suspends sorting, so that an index keeps meaning the order of adding. The SetSequence calls
    // below rely on this: index 2 is "seq2" and index 3 is "seq1".
    list.BeginUpdate();
    list.Add(0, "late", 0, 0, 9);
    list.Add(0, "program", 0, 0, 5);
    list.Add(0, "seq2", 0, 0, 5);
    list.Add(0, "seq1", 0, 0, 5 + 1e-18L); // equal within resolution
    list.Add(0, "early", 0, 0, 1);
    list.Annotation(2)->SetSequence(2);
    list.Annotation(3)->SetSequence(1);
    EXPECT_EQ(list.Annotation(0)->Text(), "late"); // not sorted while updating
    list.EndUpdate();
    std::string order;
    for (int i = 0; i < list.AnnotationCount(); ++i)
        order += list.Annotation(i)->Text() + " ";
    // Four onsets of 5 would be tied but for one that is "late" at 9 and one "early" at 1, so
    // three remain: sequence 1, sequence 2, then "program" with -1. The 1e-18 that "seq1" lies
    // above the others does not move it behind them.
    EXPECT_EQ(order, "early seq1 seq2 program late ");
    // Changing an onset re-sorts.
    list.Annotation(0)->SetOnset(10);
    EXPECT_EQ(list.Annotation(4)->Text(), "early");
    EXPECT_TRUE(list.Annotation(4)->Modified());
}

TEST(TALListTest, CursorWalksAndReportsItsLimits) {
    TCustomEDFplusAnnotationList list;
    EXPECT_FALSE(list.Next());
    EXPECT_TRUE(list.Status().Contains(TTALStatus::NoCurrent));
    EXPECT_FALSE(list.First());
    ASSERT_TRUE(list.AddBlock(0, 0));
    // Five annotations, "0" to "4", at the onsets 0, 2, 4, 6 and 8.
    for (int i = 0; i < 5; ++i)
        list.Add(0, std::to_string(i), 0, 0, i * 2);
    ASSERT_TRUE(list.First());
    // A failed Prior leaves the cursor on "0"; the Next that follows therefore reaches "1", which
    // is the position saved.
    EXPECT_FALSE(list.Prior());
    EXPECT_TRUE(list.Status().Contains(TTALStatus::NoPrevious));
    ASSERT_TRUE(list.Next());
    list.SaveCursor();
    ASSERT_TRUE(list.Last());
    EXPECT_EQ(list.Current()->Text(), "4");
    // The two ends differ: running off the end returns false with an empty status, while going
    // before the start reports NoPrevious.
    EXPECT_FALSE(list.Next());
    EXPECT_TRUE(list.Status().Empty());
    list.RestoreCursor();
    EXPECT_EQ(list.Current()->Text(), "1");

    struct Row {
        TExtended x;
        const char* expected; // null: none
    };
    // An exact hit counts, so 4 finds "2"; 0.1 goes on to the onset 2 and finds "1"; before the
    // first onset the first annotation is found, and beyond 8 there is none.
    const Row rows[] = {{-5, "0"},   {0, "0"}, {0.1L, "1"},    {4, "2"},
                        {7.9L, "4"}, {8, "4"}, {8.5L, nullptr}};
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<double>(r.x));
        const bool found = list.FindFirstAtOrAfter(r.x);
        EXPECT_EQ(found, r.expected != nullptr);
        // EXPECT_EQ does not end the test, so both conditions are checked again before a null text
        // or a missing result could be used.
        if (found && r.expected) {
            EXPECT_EQ(list.Current()->Text(), r.expected);
        }
    }
}

TEST(TALListTest, BlockModifiedCoversItsAnnotations) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(list.AddBlock(1, 1));
    auto* block0 = list.Block(0);
    auto* block1 = list.Block(1);
    // A block made by AddBlock starts out modified, unlike one made by decoding, so both are reset
    // before the changes under test.
    EXPECT_TRUE(block0->Modified());
    block0->SetModified(false);
    block1->SetModified(false);
    list.Add(1, "x", 0, 0, 1.5L);
    EXPECT_FALSE(block0->Modified());
    EXPECT_TRUE(block1->Modified());
    // Resetting the block also resets its annotations. Otherwise the block would count as modified
    // again at once, because it answers for them too.
    block1->SetModified(false);
    EXPECT_FALSE(list.Annotation(0)->Modified());
    list.Annotation(0)->SetText("y");
    EXPECT_TRUE(block1->Modified());
    block1->SetModified(false);
    // Neither the step to NaN nor the step from NaN to 1 counts as a modification. The step from
    // one known onset to another, 1 to 2 below, does.
    block1->SetOnset(std::numeric_limits<TExtended>::quiet_NaN());
    block1->SetOnset(1);
    EXPECT_FALSE(block1->Modified());
    block1->SetOnset(2);
    EXPECT_TRUE(block1->Modified());
}

TEST(TALListTest, BlockListGrowsWithGapsAndRoundedCapacity) {
    TCustomEDFplusAnnotationList list;
    // Adding record 1500 makes 1501 entries, and those before it exist only as gaps: Block returns
    // null for them, just as it does for an index past the end.
    ASSERT_TRUE(list.AddBlock(1500, 1500));
    EXPECT_EQ(list.BlockCount(), 1501);
    EXPECT_EQ(list.BlockCapacity(), 2049);
    EXPECT_FALSE(list.BlockExists(3));
    EXPECT_EQ(list.Block(3), nullptr);
    EXPECT_EQ(list.Block(5000), nullptr);
    EXPECT_FALSE(list.AllBlocksLoaded());
    // Asking for less than there is leaves the capacity alone. The two ways of growing differ:
    // AddBlock went up to 2049, which is 2 * 1024 + 1, while ReserveBlocks(3000) gives 3001
    // without rounding.
    list.ReserveBlocks(10);
    EXPECT_EQ(list.BlockCapacity(), 2049);
    list.ReserveBlocks(3000);
    EXPECT_EQ(list.BlockCapacity(), 3001);
    list.Clear();
    EXPECT_EQ(list.BlockCount(), 0);
    // With no blocks there is nothing left to load, so the answer is true for an empty list.
    EXPECT_TRUE(list.AllBlocksLoaded());
}

TEST(TALListTest, BlockContainsUsesSinglePrecisionAndExcludesTheEnd) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(0, 10));
    const auto& block = *list.Block(0);
    EXPECT_FALSE(list.BlockContains(block, 10)); // no record duration yet
    list.SetRecordDuration(2);
    struct Row {
        TExtended x;
        bool expected;
    };
    // The record runs from 10 up to but not including 12. At the end, 11.9995 already counts as 12
    // and is outside, while at the start 9.999 is still told apart from 10 and is outside as well.
    const Row rows[] = {{10, true},        {11, true},      {11.9L, true}, {12, false},
                        {11.9995L, false}, {9.999L, false}, {13, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<double>(r.x));
        EXPECT_EQ(list.BlockContains(block, r.x), r.expected);
    }
}

TEST(TALListTest, BlockAtFindsTheRecordBeforeAGap) {
    TCustomEDFplusAnnotationList list;
    EXPECT_EQ(list.BlockAt(1), -1);
    list.SetRecordDuration(1);
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(list.AddBlock(1, 1));
    ASSERT_TRUE(list.AddBlock(2, 10));
    EXPECT_FALSE(list.IsContinuous());
    EXPECT_TRUE(list.IsOrdered());
    struct Row {
        TExtended x;
        std::int32_t expected;
    };
    // The onsets are 0, 1 and 10. A time in the gap, such as 5, belongs to the last record that
    // starts before it. Times outside are held to the ends: 100 gives record 2 and -1 gives record
    // 0, so with blocks present -1 is not the answer here.
    const Row rows[] = {{0, 0},  {0.5L, 0},  {1, 1},   {1.5L, 1}, {5, 1},
                        {10, 2}, {10.5L, 2}, {100, 2}, {-1, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<double>(r.x));
        EXPECT_EQ(list.BlockAt(r.x), r.expected);
    }
    // Moving record 2 to onset 2 closes the gap. Moving it to 0.5 puts it before record 1, which
    // breaks the order.
    list.Block(2)->SetOnset(2);
    EXPECT_TRUE(list.IsContinuous());
    list.Block(2)->SetOnset(0.5L);
    EXPECT_FALSE(list.IsOrdered());
}

TEST(TALListTest, TimesFollowTheStartTime) {
    TCustomEDFplusAnnotationList list;
    const auto start = common::MakeHPDateTime(40303, 0);
    list.SetStartTime(start);
    start->AddSeconds(1000); // the list keeps its own copy
    EXPECT_EQ(list.StartTime()->Day(), 40303);
    // Without annotations the latest end is the start time itself.
    EXPECT_EQ(list.LatestEnd()->TimeOfDay(), 0);
    ASSERT_TRUE(list.AddBlock(0, 0));
    list.Add(0, "a", 0, 30, 10);
    list.Add(0, "b", 0, 0, 20);
    EXPECT_EQ(list.FirstAnnotationTime()->TimeOfDay(), 10 * common::PicosecondsPerSecond);
    // The end counts, not the onset: "a" runs from 10 to 40, past "b" at 20, although "b" is the
    // last in the list.
    EXPECT_EQ(list.LatestEnd()->TimeOfDay(), 40 * common::PicosecondsPerSecond);
    EXPECT_EQ(list.Annotation(1)->TimeStamp()->TimeOfDay(), 20 * common::PicosecondsPerSecond);
    EXPECT_EQ(list.BlockAtTime(*common::MakeHPDateTime(40303, 5 * common::PicosecondsPerSecond)),
              0);
}

// A list of five one-second records starting at 0 with annotations at 0.5 s and 3.25 s.
void FillContinuous(TCustomEDFplusAnnotationList& list) {
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 3600 * common::PicosecondsPerSecond));
    // ASSERT_TRUE leaves only this function when it fails, not the test that called it; the caller
    // goes on with fewer blocks.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(list.AddBlock(i, i));
    list.Add(0, "a", 0, 0, 0.5L);
    list.Add(3, "b", 0, 0, 3.25L);
}

TEST(TALListTest, SetStartTimeEarlierInsertsBlocksInFront) {
    TCustomEDFplusAnnotationList list;
    FillContinuous(list);
    // Ten seconds earlier at one second per record puts ten blocks in front. Onsets count from the
    // start, so everything else moves by 10 to keep its clock time: 3.25 in record 3 becomes 13.25
    // in record 13.
    list.SetStartTime(common::MakeHPDateTime(40303, 3590 * common::PicosecondsPerSecond));
    EXPECT_EQ(list.StartTime()->TimeOfDay(), 3590 * common::PicosecondsPerSecond);
    ASSERT_EQ(list.BlockCount(), 15);
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(list.Block(i), nullptr);
        EXPECT_EQ(list.Block(i)->Onset(), i);
        EXPECT_EQ(list.Block(i)->RecordIndex(), i);
    }
    EXPECT_EQ(list.Annotation(0)->Onset(), 10.5L);
    EXPECT_EQ(list.Annotation(0)->RecordIndex(), 10);
    EXPECT_EQ(list.Annotation(1)->Onset(), 13.25L);
    EXPECT_EQ(list.Annotation(1)->RecordIndex(), 13);
    EXPECT_TRUE(list.Annotation(1)->Modified());
    EXPECT_TRUE(list.IsContinuous());
}

TEST(TALListTest, SetStartTimeLaterRemovesLeadingBlocks) {
    TCustomEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(list.AddBlock(i, i));
    list.Add(3, "b", 0, 0, 3.25L);
    // Two seconds later drops records 0 and 1, which hold no annotations. The annotation keeps its
    // clock time, so 3.25 becomes 1.25 and its record 3 becomes 1.
    list.SetStartTime(common::MakeHPDateTime(40303, 2 * common::PicosecondsPerSecond));
    ASSERT_EQ(list.BlockCount(), 3);
    EXPECT_EQ(list.Block(0)->Onset(), 0);
    EXPECT_EQ(list.Block(2)->Onset(), 2);
    EXPECT_EQ(list.Annotation(0)->Onset(), 1.25L);
    EXPECT_EQ(list.Annotation(0)->RecordIndex(), 1);
}

TEST(TALListTest, SetStartTimeRefusesToLeaveAnnotationsBeforeTheStart) {
    TCustomEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(list.AddBlock(i, i));
    list.Add(1, "a", 0, 0, 1);
    try {
        // The annotation at 1 would end up at -1, before the new start. The change is refused as a
        // whole: start, blocks and onsets are checked below to be as they were.
        list.SetStartTime(common::MakeHPDateTime(40303, 2 * common::PicosecondsPerSecond));
        FAIL() << "no exception";
    } catch (const EEDFplusTAL& e) {
        EXPECT_STREQ(e.what(), "Unable to perform requested operation");
    }
    EXPECT_EQ(list.StartTime()->TimeOfDay(), 0);
    EXPECT_EQ(list.BlockCount(), 5);
    EXPECT_EQ(list.Annotation(0)->Onset(), 1);
    // The same start again, and a null start, change nothing.
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    list.SetStartTime(nullptr);
    EXPECT_EQ(list.BlockCount(), 5);
}

TEST(TALListTest, SetStartTimeOnADiscontinuousList) {
    TCustomEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 100 * common::PicosecondsPerSecond));
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(list.AddBlock(1, 5));
    list.Add(1, "x", 0, 0, 5.5L);
    // On a list with gaps a single block at 0 goes in front, not ten to fill the ten seconds. The
    // old blocks at 0 and 5 move to 10 and 15, and the annotation goes with its block from record
    // 1 to record 2.
    list.SetStartTime(common::MakeHPDateTime(40303, 90 * common::PicosecondsPerSecond));
    ASSERT_EQ(list.BlockCount(), 3);
    EXPECT_EQ(list.Block(0)->Onset(), 0);
    EXPECT_EQ(list.Block(1)->Onset(), 10);
    EXPECT_EQ(list.Block(2)->Onset(), 15);
    EXPECT_EQ(list.Annotation(0)->Onset(), 15.5L);
    EXPECT_EQ(list.Annotation(0)->RecordIndex(), 2);
}

TEST(TALListTest, SetStartTimeWithoutRecordDurationKeepsBlockZero) {
    TCustomEDFplusAnnotationList list;
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(list.AddBlock(1, 5));
    ASSERT_TRUE(list.AddBlock(2, 8));
    list.Add(1, "x", 0, 0, 6);
    // With no record duration the list cannot tell which records end before the new start, so none
    // is removed. Block 0 stays at 0 instead of going to -3, the others move from 5 and 8 to 2 and
    // 5, and the annotation keeps its record.
    list.SetStartTime(common::MakeHPDateTime(40303, 3 * common::PicosecondsPerSecond));
    ASSERT_EQ(list.BlockCount(), 3);
    EXPECT_EQ(list.Block(0)->Onset(), 0);
    EXPECT_EQ(list.Block(1)->Onset(), 2);
    EXPECT_EQ(list.Block(2)->Onset(), 5);
    EXPECT_EQ(list.Annotation(0)->Onset(), 3);
    EXPECT_EQ(list.Annotation(0)->RecordIndex(), 1);
}

TEST(TALListTest, SetStartTimeRefusesToInsertWithoutBound) {
    TCustomEDFplusAnnotationList list;
    list.SetRecordDuration(0.001L);
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    ASSERT_TRUE(list.AddBlock(0, 0));
    // A day earlier with records of 0.001 s would take 86,400,000 new blocks. The call throws
    // instead, with the one block and the start day left as they were.
    EXPECT_THROW(list.SetStartTime(common::MakeHPDateTime(40302, 0)), EEDFplusTAL);
    EXPECT_EQ(list.BlockCount(), 1);
    EXPECT_EQ(list.StartTime()->Day(), 40303);
}

TEST(TALListTest, AssignAnnotationsToBlocksReportsAnnotationsBeforeEveryBlock) {
    TCustomEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(list.AddBlock(1, 1));
    // Filed under record 0 on purpose, although 1.5 lies in record 1: Add accepts the mismatch,
    // and AssignAnnotationsToBlocks corrects it from the onset.
    list.Add(0, "x", 0, 0, 1.5L);
    EXPECT_TRUE(list.AssignAnnotationsToBlocks());
    EXPECT_EQ(list.Annotation(0)->RecordIndex(), 1);
    TCustomEDFplusAnnotationList empty;
    // A block with an unknown onset cannot take the annotation, so no block starts at or before
    // it.
    ASSERT_TRUE(empty.AddBlock(0, std::numeric_limits<TExtended>::quiet_NaN()));
    empty.Add(0, "x", 0, 0, 1);
    EXPECT_FALSE(empty.AssignAnnotationsToBlocks());
    EXPECT_TRUE(empty.Status().Contains(TTALStatus::BeforeFirstBlock));
}

// ---------------------------------------------------------------------------------------------
// Lazy loading

// A file of records, each with the bytes of its first annotation signal; counts the requests.
struct TFakeFile {
    std::vector<Bytes> Records;
    // The record numbers asked for, in order; a record loaded twice would appear twice. Questions
    // about the number of records are not logged.
    std::vector<std::int32_t> Requests;

    void Attach(TEDFplusAnnotationList& list) {
        // The handler keeps a pointer to this object, so the object must stay in place, neither
        // moved nor destroyed, for as long as the list may still ask for a block.
        list.SetOnNeedBlock([this](TCustomEDFplusAnnotationList& sender, std::int32_t record,
                                   bool& success) -> std::int32_t {
            // A negative record is the question how many records there are, and nothing is decoded
            // for it. Any other number asks for that record, which is decoded straight into the
            // list that asked.
            if (record < 0)
                return static_cast<std::int32_t>(Records.size());
            Requests.push_back(record);
            const Bytes& bytes = Records.at(static_cast<std::size_t>(record));
            success = sender.DecodeRecord(record, bytes.data(), 0, bytes.size());
            return record;
        });
    }
};

TFakeFile MakeFile() {
    TFakeFile file;
    // Five records of one second. Only 0, 3 and 4 hold annotations, so a search has to pass two
    // empty records between "a" and "b".
    file.Records = {
        MakeBytes("+0\x14\x14\0+0.5\x14"
                  "a\x14\0"sv,
                  40),
        MakeBytes("+1\x14\x14\0"sv, 40),
        MakeBytes("+2\x14\x14\0"sv, 40),
        MakeBytes("+3\x14\x14\0+3.5\x14"
                  "b\x14\0"sv,
                  40),
        MakeBytes("+4\x14\x14\0+4.5\x14"
                  "c\x14\0"sv,
                  40),
    };
    return file;
}

TEST(TALLazyTest, BlocksAreLoadedOnlyAsFarAsNeeded) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    file.Attach(list);
    // The count is known from the negative request alone; no record has been read for it.
    EXPECT_EQ(list.BlockCount(), 5);
    EXPECT_TRUE(file.Requests.empty());
    EXPECT_FALSE(list.AllBlocksLoaded());

    // Records are read in order until one is found that holds the time; 3 and 4 stay unread.
    EXPECT_EQ(list.BlockAt(2.5L), 2);
    EXPECT_EQ(file.Requests, (std::vector<std::int32_t>{0, 1, 2}));
    ASSERT_TRUE(list.FindFirstAtOrAfter(0.1L));
    EXPECT_EQ(list.Current()->Text(), "a");
    // Records 1 and 2 hold no annotations; Next reads on to record 3.
    ASSERT_TRUE(list.Next());
    EXPECT_EQ(list.Current()->Text(), "b");
    EXPECT_EQ(file.Requests, (std::vector<std::int32_t>{0, 1, 2, 3}));
    ASSERT_TRUE(list.Next());
    EXPECT_EQ(list.Current()->Text(), "c");
    EXPECT_FALSE(list.Next());
    EXPECT_TRUE(list.AllBlocksLoaded());
    EXPECT_EQ(file.Requests.size(), 5u); // each record once
}

TEST(TALLazyTest, FindFirstAtOrAfterReadsPastEmptyRecords) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    file.Attach(list);
    // Record 1 holds the time 1.2 but no annotation, and record 2 is empty as well, so the search
    // must go on to 3.5. After 4.5 there is nothing, which makes 4.6 fail.
    ASSERT_TRUE(list.FindFirstAtOrAfter(1.2L));
    EXPECT_EQ(list.Current()->Text(), "b");
    EXPECT_FALSE(list.FindFirstAtOrAfter(4.6L));
}

TEST(TALLazyTest, FirstLastAndLatestEndLoadWhatTheyNeed) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 0));
    file.Attach(list);
    // The last annotation is in the last record, so that record alone is read.
    ASSERT_TRUE(list.Last());
    EXPECT_EQ(list.Current()->Text(), "c");
    EXPECT_EQ(file.Requests, std::vector<std::int32_t>{4});
    ASSERT_TRUE(list.Prior());
    EXPECT_EQ(list.Current()->Text(), "b");
    // The latest end can be in any record, so finding it may move through the list; 4.5 s is the
    // onset of "c", which has no duration.
    EXPECT_EQ(list.LatestEnd()->TimeOfDay(),
              4 * common::PicosecondsPerSecond + common::PicosecondsPerSecond / 2);
    EXPECT_EQ(list.Current()->Text(), "b"); // the cursor is restored
    ASSERT_TRUE(list.First());
    EXPECT_EQ(list.Current()->Text(), "a");
}

TEST(TALLazyTest, ReloadDecodesEveryRecordAgain) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    file.Attach(list);
    list.Reload();
    EXPECT_EQ(list.AnnotationCount(), 3);
    EXPECT_EQ(file.Requests.size(), 5u);
    // The second call asks for all five records again and replaces their annotations. A count of 6
    // would mean that the old ones had been kept.
    list.Reload();
    EXPECT_EQ(list.AnnotationCount(), 3);
    EXPECT_EQ(file.Requests.size(), 10u);
    EXPECT_TRUE(list.IsContinuous());
    EXPECT_TRUE(list.IsOrdered());
}

TEST(TALLazyTest, AddAsksForTheMissingBlock) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    file.Attach(list);
    // The record's own annotation is already there when the new one is added: "b" at 3.5 takes
    // index 0 and "new" at 3.75 index 1.
    EXPECT_EQ(list.Add(3, "new", 0, 0, 3.75L), 1); // record 3 decoded first: "b", then "new"
    EXPECT_EQ(file.Requests, std::vector<std::int32_t>{3});
    EXPECT_EQ(list.Add(9, "beyond", 0, 0, 9), -1);
    EXPECT_TRUE(list.Block(3)->Modified());
}

TEST(TALLazyTest, SetStartTimeLoadsEveryBlockFirst) {
    TFakeFile file = MakeFile();
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    list.SetStartTime(common::MakeHPDateTime(40303, 10 * common::PicosecondsPerSecond));
    file.Attach(list);
    (void)list.Block(0);
    // All records have to be read before the shift, because their bytes hold onsets counted from
    // the old start; one decoded afterwards would be two seconds off. The two blocks put in front
    // turn 4.5 in record 4 into 6.5 in record 6.
    list.SetStartTime(common::MakeHPDateTime(40303, 8 * common::PicosecondsPerSecond));
    EXPECT_EQ(file.Requests.size(), 5u);
    EXPECT_EQ(list.AnnotationCount(), 3);
    ASSERT_NE(list.Block(2), nullptr);
    EXPECT_EQ(list.Block(2)->Onset(), 2);
    EXPECT_EQ(list.Annotation(2)->Onset(), 6.5L);
    EXPECT_EQ(list.Annotation(2)->RecordIndex(), 6);
}

TEST(TALLazyTest, ABackgroundReaderDecodesWhileTheOwnerReads) {
    TFakeFile file;
    // Record r starts at r and holds one annotation at r + 0.5. The 0 bytes are added as strings
    // of length 1, since a plain "\0" literal would append nothing.
    for (int r = 0; r < 400; ++r)
        file.Records.push_back(MakeBytes("+" + std::to_string(r) + "\x14\x14" +
                                             std::string(1, '\0') + "+" + std::to_string(r) +
                                             ".5\x14x\x14" + std::string(1, '\0'),
                                         40));
    TEDFplusAnnotationList list;
    list.SetRecordDuration(1);
    file.Attach(list);
    // This thread loads every record while the loop below reads the same list. The test takes no
    // lock of its own, so the list has to guard its calls itself.
    std::thread reader([&] {
        for (int r = 0; r < 400; ++r)
            (void)list.Block(r);
    });
    std::size_t seen = 0;
    bool done = false;
    do {
        // Read before the pass, not after it: once all 400 are there, one more complete pass still
        // runs over the full list.
        done = list.AnnotationCount() >= 400;
        // The count is asked again at each step because the list grows meanwhile, and a null
        // annotation is passed over.
        for (std::int32_t i = 0; i < list.AnnotationCount(); ++i)
            if (const auto* a = list.Annotation(i))
                seen += a->Text().size();
    } while (!done);
    // Joined before the final checks, so that they see a list that no longer changes; destroying a
    // thread that was not joined would end the program.
    reader.join();
    EXPECT_GT(seen, 0u);
    EXPECT_TRUE(list.AllBlocksLoaded());
    list.Sort();
    for (std::int32_t i = 0; i < 400; ++i)
        EXPECT_EQ(list.Annotation(i)->Onset(), i + 0.5L);
}

} // namespace
