// Order of the annotation list as records are decoded and annotations added one at a time: the
// list merges what is new into what is sorted, and must end in the order one sort of everything
// gives. IndexOf answers every annotation's position.

#include "edf/uTAL.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::edf;
using namespace std::string_view_literals;

namespace {

// One step: decode TAL text into a record (Tal not empty), or add a program annotation.
struct TStep {
    std::int32_t Record;
    std::string_view Tal; // the record's TAL bytes (0 bytes included)
    std::string Text = {};
    TExtended Onset = 0;
};

struct TOrderRow {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Expected; // texts in list order
};

void Apply(TCustomEDFplusAnnotationList& list, const TStep& step) {
    if (!step.Tal.empty()) {
        std::vector<std::uint8_t> bytes(step.Tal.begin(), step.Tal.end());
        bytes.resize(bytes.size() + 8, 0);
        ASSERT_TRUE(list.DecodeRecord(step.Record, bytes.data(), 0, bytes.size()));
        return;
    }
    ASSERT_TRUE(list.AddBlock(step.Record, NAN));
    ASSERT_GE(list.Add(step.Record, step.Text, 0, 0, step.Onset), 0);
}

std::vector<std::string> Texts(const TCustomEDFplusAnnotationList& list) {
    std::vector<std::string> texts;
    for (std::int32_t i = 0; i < list.AnnotationCount(); ++i)
        texts.push_back(list.Annotation(i)->Text());
    return texts;
}

void ExpectIndexOfEveryAnnotation(const TCustomEDFplusAnnotationList& list) {
    for (std::int32_t i = 0; i < list.AnnotationCount(); ++i)
        EXPECT_EQ(list.IndexOf(list.Annotation(i)), i);
}

const std::vector<TOrderRow>& OrderRows() {
    static const std::vector<TOrderRow> rows = {
        {"records in time order",
         {{0, "+0\x14\x14\0+0.5\x14"
              "a\x14\0"sv},
          {1, "+1\x14\x14\0+1.2\x14"
              "b\x14\0+1.7\x14"
              "c\x14\0"sv},
          {2, "+2\x14\x14\0+2.1\x14"
              "d\x14\0"sv}},
         {"a", "b", "c", "d"}},
        {"first and last record first, then the others (as opening reads them)",
         {{0, "+0\x14\x14\0+0.5\x14"
              "a\x14\0"sv},
          {3, "+3\x14\x14\0+3.5\x14"
              "e\x14\0"sv},
          {1, "+1\x14\x14\0+1.5\x14"
              "b\x14\0"sv},
          {2, "+2\x14\x14\0+2.5\x14"
              "c\x14\0+2.5\x14"
              "d\x14\0"sv}},
         {"a", "b", "c", "d", "e"}},
        {"a later record holds earlier onsets",
         {{0, "+0\x14\x14\0+9\x14"
              "late\x14\0"sv},
          {1, "+1\x14\x14\0+0.25\x14"
              "early\x14\0+9\x14"
              "late too\x14\0"sv}},
         {"early", "late", "late too"}},
        {"equal onsets: decoded by the position they entered in, program-made last",
         {{1, "+1\x14\x14\0+5\x14x\x14y\x14\0"sv},
          {1, {}, "program", 5},
          {0, "+0\x14\x14\0+5\x14w\x14\0"sv},
          {2, {}, "second program", 5}},
         {"x", "y", "w", "program", "second program"}},
        {"program annotations in any onset order, equal onsets in the order added",
         {{0, {}, "three", 3}, {0, {}, "one", 1}, {0, {}, "two", 2}, {0, {}, "one again", 1}},
         {"one", "one again", "two", "three"}},
        // 1 and 1 + 1e-17 count as equal: their run is ordered by sequence, not by onset.
        {"different onsets that count as equal",
         {{0, "+0\x14\x14\0+1.00000000000000001\x14"
              "first decoded\x14\0"sv},
          {1, "+1\x14\x14\0+1\x14"
              "second decoded\x14\0+0.5\x14"
              "before\x14\0"sv},
          {2, "+2\x14\x14\0+1.00000000000000002\x14"
              "third decoded\x14\0+3\x14"
              "after\x14\0"sv}},
         {"before", "first decoded", "second decoded", "third decoded", "after"}},
    };
    return rows;
}

} // namespace

TEST(TALOrderTest, AddingStepByStepGivesTheOrderOfOneSort) {
    for (const auto& row : OrderRows()) {
        SCOPED_TRACE(row.Name);
        TCustomEDFplusAnnotationList stepwise;
        for (const auto& step : row.Steps)
            Apply(stepwise, step);
        EXPECT_EQ(Texts(stepwise), row.Expected);
        ExpectIndexOfEveryAnnotation(stepwise);

        // The same steps with sorting suspended to the end: one sort of the whole list.
        TCustomEDFplusAnnotationList once;
        once.BeginUpdate();
        for (const auto& step : row.Steps)
            Apply(once, step);
        once.EndUpdate();
        EXPECT_EQ(Texts(once), row.Expected);
        ExpectIndexOfEveryAnnotation(once);
    }
}

TEST(TALOrderTest, ChangingAnOnsetMovesTheAnnotation) {
    TCustomEDFplusAnnotationList list;
    for (const auto& step : OrderRows()[1].Steps)
        Apply(list, step);
    list.Annotation(0)->SetOnset(10); // "a" from 0.5 s to 10 s
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"b", "c", "d", "e", "a"}));
    ExpectIndexOfEveryAnnotation(list);
    // A new annotation after the change still finds its place.
    ASSERT_GE(list.Add(2, "f", 0, 0, 2.7L), 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"b", "c", "d", "f", "e", "a"}));
    ExpectIndexOfEveryAnnotation(list);
}

TEST(TALOrderTest, ChangingASequenceTakesEffectAtTheNextSort) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_GE(list.Add(0, "p", 0, 0, 4), 0);
    ASSERT_GE(list.Add(0, "q", 0, 0, 4), 0);
    list.Annotation(1)->SetSequence(0); // "q" now sorts before every program-made one
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"p", "q"}));
    ASSERT_GE(list.Add(0, "r", 0, 0, 5), 0);
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"q", "p", "r"}));
    ExpectIndexOfEveryAnnotation(list);
}

TEST(TALOrderTest, IndexOfAnAnnotationOfAnotherListIsMinusOne) {
    TCustomEDFplusAnnotationList list;
    TCustomEDFplusAnnotationList other;
    ASSERT_TRUE(list.AddBlock(0, 0));
    ASSERT_TRUE(other.AddBlock(0, 0));
    ASSERT_GE(list.Add(0, "a", 0, 0, 1), 0);
    ASSERT_GE(other.Add(0, "b", 0, 0, 1), 0);
    EXPECT_EQ(list.IndexOf(other.Annotation(0)), -1);
    EXPECT_EQ(list.IndexOf(nullptr), -1);
    TEDFPlusAnnotation loose(&list, 0, "loose", 0, 0, 1);
    EXPECT_EQ(list.IndexOf(&loose), -1);
    list.Clear();
    EXPECT_EQ(list.AnnotationCount(), 0);
}

// Decoding a record leaves it and all its annotations unmodified, program-made ones included,
// while the annotations of other records keep their state.
TEST(TALOrderTest, DecodingClearsModifiedOfTheRecordOnly) {
    TCustomEDFplusAnnotationList list;
    ASSERT_TRUE(list.AddBlock(5, 5));
    ASSERT_TRUE(list.AddBlock(6, 6));
    ASSERT_GE(list.Add(5, "program in 5", 0, 0, 5.5L), 0);
    ASSERT_GE(list.Add(6, "program in 6", 0, 0, 6.5L), 0);
    const auto tal = "+5\x14\x14\0+5.2\x14"
                     "decoded\x14\0"sv;
    std::vector<std::uint8_t> bytes(tal.begin(), tal.end());
    bytes.resize(40, 0);
    ASSERT_TRUE(list.DecodeRecord(5, bytes.data(), 0, bytes.size()));
    ASSERT_EQ(Texts(list), (std::vector<std::string>{"decoded", "program in 5", "program in 6"}));
    EXPECT_FALSE(list.Annotation(0)->Modified());
    EXPECT_FALSE(list.Annotation(1)->Modified());
    EXPECT_TRUE(list.Annotation(2)->Modified());
    EXPECT_FALSE(list.Block(5)->Modified());
    EXPECT_TRUE(list.Block(6)->Modified());
    list.Block(6)->SetModified(false);
    EXPECT_FALSE(list.Annotation(2)->Modified());
    EXPECT_FALSE(list.Block(6)->Modified());
    // Changing a decoded annotation makes its record modified again.
    list.Annotation(0)->SetText("changed");
    EXPECT_TRUE(list.Block(5)->Modified());
    EXPECT_FALSE(list.Block(6)->Modified());
}
