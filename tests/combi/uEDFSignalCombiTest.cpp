/*
 * Builds small EDF, EDF+ and BDF files in a temporary directory, opens them through a files list
 * and compares what a combined signal array delivers with values worked out by hand. Each fixture
 * adds its files to the list it inherits; a test then gives the array that list, adds a definition
 * such as "0:(0-1)", sets a time span and reads block by block until the array reports the end.
 * That order matters, since definitions are checked against the files in the list and without a
 * span nothing is read. The samples mostly count up through a file, so a value tells its own
 * position and a lost, doubled or shifted sample shows at once.
 */
#include "combi/uEDFSignalCombi.h"

#include "common/uHPDateTime.h"
#include "edf/uEDF.h"
#include "edf/uEDFHeaderInfo.h"
#include "filters/uFilter.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kestrel;
using namespace kestrel::combi;
using kestrel::testing::BuildEdf;
using kestrel::testing::MakeAnnotationSignal;
using kestrel::testing::MakeBdf;
using kestrel::testing::MakeEdfPlusSpec;
using kestrel::testing::MakeEdfSpec;
using kestrel::testing::MakeSignal;
using kestrel::testing::TEdfFileSpec;
using kestrel::testing::TEdfRecordSpec;
using kestrel::testing::TEdfSignalSpec;
using kestrel::testing::TTempDir;
using kestrel::testing::WriteBytes;

// The extremes are passed as text because they go into the header as text, which lets a test also
// write a pair without a usable scale, such as equal physical minimum and maximum.
TEdfSignalSpec Signal(const std::string& label, int spr, const std::string& dimension,
                      const std::string& pmin, const std::string& pmax, const std::string& dmin,
                      const std::string& dmax) {
    TEdfSignalSpec s = MakeSignal(label, spr, dimension, pmin, pmax);
    s.DigitalMinimum = dmin;
    s.DigitalMaximum = dmax;
    return s;
}

// A signal whose physical values equal its digital values.
TEdfSignalSpec IdentitySignal(const std::string& label, int spr) {
    // Equal physical and digital ranges give a gain of 1 and an offset of 0, so tests can compare
    // samples exactly, and the range covers every 16-bit value.
    return Signal(label, spr, "uV", "-32768", "32767", "-32768", "32767");
}

// The time-keeping TAL of a record, then the given TALs.
std::string Tals(const std::string& onset, const std::string& more = "") {
    // The closing zero byte is added as a string of length 1, because a zero inside a literal
    // would end the text there. For onset "0" the bytes are +, 0, 0x14, 0x14 and 0x00; further
    // TALs must come after them.
    return "+" + onset + "\x14\x14" + std::string(1, '\0') + more;
}

// The 0x15 mark belongs to the duration and is left out with it: onset "1.2" without duration and
// the text "Arousal" give +1.2, 0x14, Arousal, 0x14, 0x00.
std::string Tal(const std::string& onset, const std::string& duration, const std::string& text) {
    std::string tal = "+" + onset;
    if (!duration.empty())
        tal += "\x15" + duration;
    tal += "\x14" + text + "\x14";
    // Appended as a character; the literal "\0" would count as an empty text and add nothing.
    tal += '\0';
    return tal;
}

// Records whose samples count on from 0 through the whole file (sample k of signal s has the
// value k + 1000 x s).
std::vector<TEdfRecordSpec> CountingRecords(int records, const std::vector<int>& samplesPerRecord) {
    // A count of 0 gives that signal an empty sample list, which keeps its place in the record;
    // callers use it for annotation signals, whose bytes they set through RawBytes under the same
    // signal number. With 10 samples per record, sample 3 of record 2 in signal 1 gets 2 x 10 + 3
    // + 1000 = 1023. Values must stay within 32767 to go on counting, as they are stored in 16
    // bits.
    std::vector<TEdfRecordSpec> result(records);
    for (int r = 0; r < records; ++r) {
        for (std::size_t s = 0; s < samplesPerRecord.size(); ++s) {
            std::vector<std::int16_t> samples;
            for (int o = 0; o < samplesPerRecord[s]; ++o)
                samples.push_back(
                    static_cast<std::int16_t>(r * samplesPerRecord[s] + o + 1000 * s));
            result[r].Samples.push_back(samples);
        }
    }
    return result;
}

// GoogleTest makes a new fixture object for each test, so the list starts empty and file numbers
// start at 0. The definitions rely on this when they name files by fixed numbers.
class CombiTest : public ::testing::Test {
protected:
    // The check is an EXPECT because the ASSERT macros return without a value and so cannot stand
    // in a function that returns one. A caller for whom a failed add would spoil the rest of the
    // test has to assert on the index itself.
    int AddFile(const std::string& name, const std::string& bytes) {
        const std::string path = m_Dir.File(name);
        WriteBytes(path, bytes);
        const int index = m_List.AddFile(path, false, false, true);
        EXPECT_GE(index, 0) << m_List.ErrorMessages().Text();
        return index;
    }

    // Seconds count from the list's start, not from a file's header, and may be negative for a
    // time before the recording. The start time is dereferenced, so a file must have been added
    // before the call.
    common::IHPDateTimePtr At(double seconds) const {
        return common::MakeHPDateTime(*m_List.StartTime(), seconds);
    }

    // Reads the signal to the end; the blocks' sizes and all samples.
    struct TRead {
        std::vector<std::int64_t> Blocks;
        std::vector<double> Samples;
        std::vector<std::int64_t> StretchCounts; // StretchSampleCount at each stretch's start
    };
    // Continues from wherever the array stands, so after one ReadNext it returns just the rest.
    // The signal must be of the samples kind, and a second full reading needs a Rewind first.
    TRead ReadToEnd(TEDFCombiSignalArray& array, int index) {
        TRead read;
        auto& signal = array.SamplesSignal(index);
        // The bound keeps a reader that never reports its end from hanging the test. It must stay
        // above the number of blocks a test reads, which reaches 4000 in the test with many gaps.
        for (int guard = 0; guard < 100000; ++guard) {
            // Both numbers are taken before ReadNext, since the call moves the position and the
            // start of a stretch could no longer be told afterwards.
            const std::int64_t remaining = signal.SamplesRemaining();
            const std::int64_t count = signal.StretchSampleCount();
            if (!array.ReadNext())
                break;
            // ReadNext may return true while this signal has no samples in that step. Such a step
            // must add neither an empty block nor a stretch.
            if (signal.BlockSampleCount() == 0)
                continue;
            // At a stretch's start nothing of it has been read, so both numbers agree. For
            // stretches of 20 and 10 samples in blocks of 10 the pairs before the three reads are
            // 20 of 20, 10 of 20 and 10 of 10, which records 20 and 10.
            if (remaining == count)
                read.StretchCounts.push_back(count);
            read.Blocks.push_back(signal.BlockSampleCount());
            // The block's length comes from BlockSampleCount and not from the size of the
            // container that Block returns.
            for (std::int64_t j = 0; j < signal.BlockSampleCount(); ++j)
                read.Samples.push_back(signal.Block()[j]);
        }
        return read;
    }

    // Members are destroyed in reverse order, so the list goes before the directory that holds its
    // files. Keep the directory declared first.
    TTempDir m_Dir;
    edf::TEDFFilesList m_List;
};

// ---------------------------------------------------------------------------------------------
// Definition check

class DefinitionTest : public CombiTest {
protected:
    // Signal numbers count from 0 in each file, so file 0 accepts 0 to 3 and file 1 accepts 0 to
    // 2, where 2 is the annotation signal. The range and kind checks of the tests below depend on
    // these numbers.
    void SetUp() override {
        // File 0: EDF with 4 signals; file 1: EDF+C with 2 ordinary signals and annotations.
        auto edf = MakeEdfSpec({MakeSignal("EEG Fpz", 10), MakeSignal("EEG Cz", 10),
                                MakeSignal("EEG Oz", 10), MakeSignal("EEG Pz", 10)});
        AddFile("a.edf", BuildEdf(edf, CountingRecords(2, {10, 10, 10, 10})));
        auto plus = MakeEdfPlusSpec(
            {MakeSignal("EEG C3", 10), MakeSignal("EEG C4", 10), MakeAnnotationSignal(30)});
        std::vector<TEdfRecordSpec> records = CountingRecords(2, {10, 10, 0});
        // Entry 2 is the annotation signal's number, whose sample list was left empty by the count
        // of 0 above. The onsets 0 and 1 let the second record follow directly on the first.
        records[0].RawBytes[2] = Tals("0");
        records[1].RawBytes[2] = Tals("1");
        AddFile("b.edf", BuildEdf(plus, records));
    }
};

// A term is a file number, a colon and signal numbers in parentheses; semicolons join terms.
// Blanks are accepted around a term and before the colon, but not inside the parentheses or
// between the colon and the opening one. Well-formed text can still be invalid: "0:(1-1)" leaves
// nothing to read, and an annotation signal can be neither subtracted nor mixed with ordinary
// signals. The 20-digit number must be refused as well, rather than wrap round to a number in
// range.
TEST_F(DefinitionTest, ChecksSyntaxRangesAndKinds) {
    struct TRow {
        const char* Name;
        const char* Definition;
        TCombiSignalKind Kind;
    };
    const TRow rows[] = {
        {"one signal", "0:(1)", TCombiSignalKind::Samples},
        {"difference", "0:(2-3)", TCombiSignalKind::Samples},
        {"twice", "0:(1+1)", TCombiSignalKind::Samples},
        {"cancelled", "0:(1-1)", TCombiSignalKind::Invalid},
        {"blank inside", "0:( 1)", TCombiSignalKind::Invalid},
        {"blanks around operator", "0:(1 - 2)", TCombiSignalKind::Invalid},
        {"blank before parenthesis", "0 : (1)", TCombiSignalKind::Invalid},
        {"blank after file index", "0 :(1)", TCombiSignalKind::Samples},
        {"blanks around term", "  0:(1)  ", TCombiSignalKind::Samples},
        {"two terms", "0:(2);1:(-1)", TCombiSignalKind::Samples},
        {"double minus adds", "0:(--3)", TCombiSignalKind::Samples},
        {"file out of range", "2:(0)", TCombiSignalKind::Invalid},
        {"signal out of range", "0:(4)", TCombiSignalKind::Invalid},
        {"missing parentheses", "0:1", TCombiSignalKind::Invalid},
        {"missing closing parenthesis", "0:(1", TCombiSignalKind::Invalid},
        {"letter", "0:(a)", TCombiSignalKind::Invalid},
        {"file not a number", "x:(1)", TCombiSignalKind::Invalid},
        {"empty term", "0:(1);", TCombiSignalKind::Invalid},
        {"empty", "", TCombiSignalKind::Invalid},
        {"nothing inside", "0:()", TCombiSignalKind::Invalid},
        {"annotation signal", "1:(2)", TCombiSignalKind::Annotations},
        {"subtracted annotation signal", "1:(-2)", TCombiSignalKind::Invalid},
        {"mixed kinds", "1:(0+2)", TCombiSignalKind::Invalid},
        {"huge signal number", "0:(99999999999999999999)", TCombiSignalKind::Invalid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new map for every row, so that counts of one definition cannot leak into the next.
        std::map<std::pair<int, int>, std::int64_t> counts;
        EXPECT_EQ(detail::ParseDefinition(row.Definition, &m_List, counts), row.Kind);
    }
}

// Signs are added up for each pair of file and signal. Signal 1 is named twice with plus and gets
// 2, signal 2 gets -1, the two minus signs before 3 cancel to 1, and signal 0 of file 1 gets -1.
TEST_F(DefinitionTest, CountsSignsPerFileAndSignal) {
    std::map<std::pair<int, int>, std::int64_t> counts;
    ASSERT_EQ(detail::ParseDefinition("0:(1+1-2--3);1:(-0)", &m_List, counts),
              TCombiSignalKind::Samples);
    const std::map<std::pair<int, int>, std::int64_t> expected{
        {{0, 1}, 2}, {{0, 2}, -1}, {{0, 3}, 1}, {{1, 0}, -1}};
    EXPECT_EQ(counts, expected);
}

// A definition that does not parse makes Add return -1 and leaves the array as it was. A count of
// 2 becomes two sources of the same signal, and sources are sorted: "0:(3+1+1)" gives signals 1, 1
// and 3 although 3 was written first.
TEST_F(DefinitionTest, AddBuildsSourcesInFileAndSignalOrder) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    EXPECT_EQ(array.Add("0:(1-1)"), -1);
    EXPECT_EQ(array.Add("3:(0)"), -1);
    EXPECT_EQ(array.Count(), 0);
    const int i = array.Add("0:(3+1+1)");
    ASSERT_EQ(i, 0);
    auto& signal = array.SamplesSignal(i);
    ASSERT_EQ(signal.SourceCount(), 3);
    EXPECT_EQ(signal.GetSource(0).SignalNumber(), 1);
    EXPECT_FALSE(signal.GetSource(0).Negative());
    EXPECT_EQ(signal.GetSource(1).SignalNumber(), 1);
    EXPECT_EQ(signal.GetSource(2).SignalNumber(), 3);
    // The type EEG, common to the sources, stands once in front, and the repeated source is
    // written as a factor.
    EXPECT_EQ(signal.Label(), "EEG 2*Cz+Pz");
    // The typed accessors check the kind: asking for a samples signal as an annotation signal
    // throws instead of returning a wrongly cast object. An index past the end throws too.
    EXPECT_THROW(array.AnnotationSignal(i), TEDFSignalCombiException);
    EXPECT_THROW(array.Signal(5), TEDFSignalCombiException);
}

// Goes past the definition parser, which would turn such sources down with a mere -1, and calls
// AddSource directly. That way each check made there is met on its own and must raise its own
// message.
TEST_F(DefinitionTest, RefusedSourcesRaiseTheirMessages) {
    struct TRow {
        const char* Name;
        TCombiSignalKind Kind;
        int File;
        int Signal;
        bool Negative;
        const char* Message;
    };
    const TRow rows[] = {
        {"samples: signal out of range", TCombiSignalKind::Samples, 0, 7, false,
         MsgSignalOutOfRange},
        {"annotations: not EDF+", TCombiSignalKind::Annotations, 0, 0, false,
         MsgAnnotationSignalFileNotEDFPlus},
        {"annotations: out of range", TCombiSignalKind::Annotations, 1, 3, false,
         MsgSignalOutOfRange},
        {"annotations: ordinary signal", TCombiSignalKind::Annotations, 1, 0, false,
         MsgNotAnnotationSignal},
        {"annotations: negative", TCombiSignalKind::Annotations, 1, 2, true, MsgInvalidOperator},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int i = array.CreateSignal(row.Kind);
        array.Signal(i).SetFilesList(&m_List);
        try {
            array.Signal(i).AddSource(row.File, row.Signal, row.Negative);
            ADD_FAILURE() << "no exception";
        } catch (const TEDFSignalCombiException& e) {
            EXPECT_STREQ(e.what(), row.Message);
        }
        // A refused source must not stay behind in the signal.
        EXPECT_EQ(array.Signal(i).SourceCount(), 0);
    }
    TEDFCombiSignalArray array;
    try {
        array.CreateSignal(TCombiSignalKind::Invalid);
        ADD_FAILURE() << "no exception";
    } catch (const TEDFSignalCombiException& e) {
        EXPECT_STREQ(e.what(), MsgInvalidSignalType);
    }
}

// ReadAll is refused by the samples signal, and Read with a list of two numbers by the annotation
// signal, which has a single source. Both raise the combination exception although the signals
// themselves are valid.
TEST_F(DefinitionTest, ReadChecksItsArgument) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int s = array.Add("0:(0)");
    const int a = array.Add("1:(2)");
    ASSERT_GE(s, 0);
    ASSERT_GE(a, 0);
    EXPECT_THROW(array.Signal(s).ReadAll(), TEDFSignalCombiException);
    EXPECT_THROW(array.Signal(a).Read(std::vector<std::int32_t>{0, 0}), TEDFSignalCombiException);
}

// ---------------------------------------------------------------------------------------------
// Combining sources

class ScalingTest : public CombiTest {
protected:
    // The scales are chosen for easy sums. Signal 0 has 0.1 uV per digital step and signal 1 has
    // 0.0001 mV, the same size in another unit. Signal 2 runs at half the sample frequency, signal
    // 3 has another base unit, and signal 4 has equal physical extremes, from which no gain can be
    // computed.
    void SetUp() override {
        auto spec = MakeEdfSpec({
            Signal("EEG Fpz", 10, "uV", "-100", "100", "-1000", "1000"),
            Signal("EEG Cz", 10, "mV", "-0.1", "0.1", "-1000", "1000"),
            Signal("EEG Oz", 5, "uV", "-100", "100", "-1000", "1000"),
            Signal("Temp body", 10, "degC", "0", "50", "0", "500"),
            Signal("EEG Raw", 10, "uV", "100", "100", "-1000", "1000"), // no valid scaling
        });
        std::vector<TEdfRecordSpec> records(2);
        for (auto& r : records) {
            // Within a signal every sample has the same value, so one expected number holds for
            // the whole reading and no test here depends on sample positions.
            r.Samples = {std::vector<std::int16_t>(10, 500), std::vector<std::int16_t>(10, 200),
                         std::vector<std::int16_t>(5, 0), std::vector<std::int16_t>(10, 370),
                         std::vector<std::int16_t>(10, 7)};
        }
        AddFile("scaling.edf", BuildEdf(spec, records));
        auto plus = MakeEdfPlusSpec({MakeSignal("EEG C3", 10), MakeAnnotationSignal(30)});
        // The onsets 0 and 1 leave no gap, so it is this mark alone that makes the file
        // discontinuous for the check on mixed continuity.
        plus.Reserved = "EDF+D";
        std::vector<TEdfRecordSpec> plusRecords = CountingRecords(2, {10, 0});
        plusRecords[0].RawBytes[1] = Tals("0");
        plusRecords[1].RawBytes[1] = Tals("1");
        AddFile("d.edf", BuildEdf(plus, plusRecords));
    }
};

TEST_F(ScalingTest, MixedPrefixesGiveTheFinerUnit) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0-1)");
    ASSERT_GE(i, 0);
    auto& signal = array.SamplesSignal(i);
    EXPECT_EQ(signal.Label(), "EEG Fpz-Cz");
    EXPECT_EQ(signal.GetPhysicalDimension(), "uV");
    EXPECT_TRUE(signal.IsPhysicalScalingValid());
    EXPECT_DOUBLE_EQ(signal.SamplesSource(0).UnitFactor(), 1.0);
    // Values in mV are multiplied by 1000 to reach uV, the finer of the two units and therefore
    // the unit of the result.
    EXPECT_DOUBLE_EQ(signal.SamplesSource(1).UnitFactor(), 1000.0);
    // Header extremes and the values of the digital extremes, summed whatever the sign.
    EXPECT_NEAR(signal.GetPhysicalMaximum(), 200.0, 1e-9);
    // The header extremes are 100 uV and 0.1 mV, again 100 uV, which add up to 200 either way
    // although the second source is subtracted.
    EXPECT_NEAR(signal.GetPhysicalMinimum(), -200.0, 1e-9);
    // The highest digital value 32767 at 0.1 uV per step is 3276.7 uV for either source. The lower
    // end is its mirror image, so it is reckoned from -32767 and not from -32768.
    EXPECT_NEAR(signal.GetRangeMaximum(), 2 * 3276.7, 1e-9);
    EXPECT_NEAR(signal.GetRangeMinimum(), 2 * -3276.7, 1e-9);
    EXPECT_DOUBLE_EQ(static_cast<double>(signal.SampleFrequency()), 10.0);

    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_EQ(read.Samples.size(), 20u);
    // 500 digital = 50 uV; 200 digital = 0.02 mV = 20 uV.
    for (double v : read.Samples)
        EXPECT_NEAR(v, 30.0, 1e-9);
}

// Naming a signal twice keeps two sources instead of dropping the duplicate: 500 digital steps are
// 50 uV, and 50 + 50 gives 100.
TEST_F(ScalingTest, TwiceTheSameSourceDoublesTheSignal) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0+0)");
    ASSERT_GE(i, 0);
    EXPECT_EQ(array.SamplesSignal(i).SourceCount(), 2);
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_EQ(read.Samples.size(), 20u);
    EXPECT_NEAR(read.Samples[0], 100.0, 1e-9);
}

// The brackets show that the minus belongs to the one source and is no difference of two. The sign
// reaches the samples too, turning 50 uV into -50.
TEST_F(ScalingTest, NegativeSingleSourceIsBracketedInTheLabel) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(-0)");
    ASSERT_GE(i, 0);
    EXPECT_EQ(array.Signal(i).Label(), "EEG -(Fpz)");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_FALSE(read.Samples.empty());
    EXPECT_NEAR(read.Samples[0], -50.0, 1e-9);
}

// One source without a usable scale is enough to switch the whole sum to digital values, here 7 +
// 500 = 507, as physical and digital values cannot be added. The unit is then empty and the
// physical extremes fall back to 1 and -1.
TEST_F(ScalingTest, WithoutValidScalingTheDigitalValuesAreSummed) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(4+0)");
    ASSERT_GE(i, 0);
    auto& signal = array.SamplesSignal(i);
    EXPECT_FALSE(signal.IsPhysicalScalingValid());
    EXPECT_EQ(signal.GetPhysicalDimension(), "");
    EXPECT_EQ(signal.GetPhysicalMaximum(), 1.0);
    EXPECT_EQ(signal.GetPhysicalMinimum(), -1.0);
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_FALSE(read.Samples.empty());
    EXPECT_EQ(read.Samples[0], 507.0);
}

// These definitions parse, so Add does not answer -1 but throws, with a message that names the
// conflict. The rows pair 10 Hz with 5 Hz, uV with degC, and a plain EDF file with one marked
// EDF+D.
TEST_F(ScalingTest, IncompatibleSourcesRaise) {
    struct TRow {
        const char* Name;
        const char* Definition;
        const char* Message;
    };
    const TRow rows[] = {
        {"sample frequency", "0:(0+2)", MsgSampleFrequency},
        {"base dimension", "0:(0+3)", MsgBaseDimension},
        {"continuous and discontinuous", "0:(0);1:(0)", MsgContinuityMix},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        try {
            (void)array.Add(row.Definition);
            ADD_FAILURE() << "no exception";
        } catch (const TEDFSignalCombiException& e) {
            EXPECT_STREQ(e.what(), row.Message);
        }
        // The signal under construction must be gone after the exception, or later signals would
        // get shifted numbers.
        EXPECT_EQ(array.Count(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

class WindowTest : public CombiTest {
protected:
    void SetUp() override {
        // 3 records of 1 s at 100 Hz; sample k has the value k.
        auto spec = MakeEdfSpec({IdentitySignal("EEG Fpz", 100)});
        AddFile("w.edf", BuildEdf(spec, CountingRecords(3, {100})));
    }
};

// A sample belongs to the window if its middle lies inside: from 1.004 s to 1.016 s these are the
// middles 1.005 and 1.015, samples 100 and 101. Widening adds one sample at either end if the
// recording has one there. From 1 s to 2 s that gives samples 99 to 200, 102 in number; at the
// recording's start or end there is a neighbour on one side only, which gives 101.
TEST_F(WindowTest, WidenWindowAddsTheNeighbouringSamples) {
    struct TRow {
        const char* Name;
        double From;
        double To;
        bool Widen;
        double First;
        std::size_t Count;
    };
    const TRow rows[] = {
        {"middle, widened", 1, 2, true, 99, 102},
        {"start, widened", 0, 1, true, 0, 101},
        {"end, widened", 2, 3, true, 199, 101},
        {"middle", 1, 2, false, 100, 100},
        {"before the recording", -5, 1, false, 0, 100},
        {"half samples", 1.004, 1.016, false, 100, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int i = array.Add("0:(0)");
        ASSERT_GE(i, 0);
        array.SetWidenWindow(row.Widen);
        array.SetSpan(At(row.From), At(row.To));
        auto& signal = array.SamplesSignal(i);
        // The count is known as soon as the span is set, before the first block is read.
        EXPECT_EQ(signal.StretchSampleCount(), static_cast<std::int64_t>(row.Count));
        const auto read = ReadToEnd(array, i);
        ASSERT_EQ(read.Samples.size(), row.Count);
        EXPECT_EQ(read.Samples.front(), row.First);
        for (std::size_t j = 1; j < read.Samples.size(); ++j)
            ASSERT_EQ(read.Samples[j], read.Samples[j - 1] + 1);
        // No block crosses a record boundary.
        std::int64_t position = static_cast<std::int64_t>(row.First);
        // Dividing a sample's position by 100 gives its record, and a block's first and last
        // sample must agree in it. The widened window from 1 s to 2 s starts at sample 99, so its
        // blocks hold 1, 100 and 1 samples.
        for (auto n : read.Blocks) {
            EXPECT_EQ(position / 100, (position + n - 1) / 100);
            position += n;
        }
    }
}

TEST_F(WindowTest, WholeRecordingIsOneBlockPerRecord) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    auto& signal = array.SamplesSignal(i);
    EXPECT_EQ(signal.StretchSampleCount(), 300);
    // Nothing has been read yet, so both counts are 300. Reading lowers the remaining count alone,
    // while the stretch's count stays.
    EXPECT_EQ(signal.SamplesRemaining(), 300);
    ASSERT_TRUE(array.ReadNext());
    EXPECT_EQ(signal.BlockSampleCount(), 100);
    EXPECT_EQ(signal.SamplesRemaining(), 200);
    // One block was taken above, so two are left for this call.
    const auto rest = ReadToEnd(array, i);
    EXPECT_EQ(rest.Blocks, (std::vector<std::int64_t>{100, 100}));
    EXPECT_TRUE(array.EndOfData());
    EXPECT_FALSE(array.ReadNext());
    // The window's sample middles.
    array.Rewind();
    // With 100 samples per second the first middle is 0.5 / 100 = 0.005 s and the last is 299.5 /
    // 100 = 2.995 s, half a sample inside the recording at both ends.
    EXPECT_NEAR(static_cast<double>(signal.WindowStart()->SecondsSince(*m_List.StartTime())), 0.005,
                1e-12);
    EXPECT_NEAR(static_cast<double>(signal.WindowEnd()->SecondsSince(*m_List.StartTime())), 2.995,
                1e-12);
    EXPECT_EQ(ReadToEnd(array, i).Samples.size(), 300u);
}

// A missing span and a span whose end comes before its start are both treated as an empty window:
// ReadNext returns false and nothing is thrown.
TEST_F(WindowTest, NoSpanMeansNothingToRead) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    ASSERT_GE(array.Add("0:(0)"), 0);
    EXPECT_FALSE(array.ReadNext());
    array.SetSpan(At(2), At(1)); // end before start
    EXPECT_FALSE(array.ReadNext());
}

// The gap runs from 2 s to 3 s. The sample values ignore it and count on, so sample 19 ends at 2 s
// and sample 20 begins at 3 s.
class DiscontinuousTest : public CombiTest {
protected:
    void SetUp() override {
        // Records of 1 s at 10 Hz with onsets 0, 1 and 3: two stretches.
        auto spec = MakeEdfPlusSpec({IdentitySignal("EEG C3", 10), MakeAnnotationSignal(30)});
        spec.Reserved = "EDF+D";
        std::vector<TEdfRecordSpec> records = CountingRecords(3, {10, 0});
        records[0].RawBytes[1] = Tals("0");
        records[1].RawBytes[1] = Tals("1");
        records[2].RawBytes[1] = Tals("3");
        AddFile("d.edf", BuildEdf(spec, records));
    }
};

// The gap is passed over and not filled: sample 20 follows 19 directly, and just the stretch
// counts of 20 and 10 tell where the time jumps.
TEST_F(DiscontinuousTest, GapSplitsTheRecordingIntoStretches) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    ASSERT_GE(i, 0);
    EXPECT_FALSE(array.Signal(i).IsContinuous());
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    EXPECT_EQ(read.StretchCounts, (std::vector<std::int64_t>{20, 10}));
    EXPECT_EQ(read.Blocks, (std::vector<std::int64_t>{10, 10, 10}));
    ASSERT_EQ(read.Samples.size(), 30u);
    for (std::size_t j = 0; j < 30; ++j)
        EXPECT_EQ(read.Samples[j], static_cast<double>(j));
}

// From 1.5 s to 3.5 s the window takes the middles 1.55 to 1.95, samples 15 to 19, and 3.05 to
// 3.45, samples 20 to 24. Widening adds 14 and 25 at the window's own ends, so each stretch grows
// by one sample and not by two.
TEST_F(DiscontinuousTest, WindowAcrossTheGap) {
    struct TRow {
        const char* Name;
        bool Widen;
        std::vector<std::int64_t> Stretches;
        std::vector<double> Samples;
    };
    const TRow rows[] = {
        {"plain", false, {5, 5}, {15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        // Widening stops at the gap: the record before and after it are not contiguous.
        {"widened", true, {6, 6}, {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int i = array.Add("0:(0)");
        array.SetWidenWindow(row.Widen);
        array.SetSpan(At(1.5), At(3.5));
        const auto read = ReadToEnd(array, i);
        EXPECT_EQ(read.StretchCounts, row.Stretches);
        EXPECT_EQ(read.Samples, row.Samples);
    }
}

// No sample lies between 2.2 s and 3 s, so reading begins with the record at 3 s. Its middles
// 3.05, 3.15 and 3.25 are inside and 3.35 is not, which leaves samples 20 to 22.
TEST_F(DiscontinuousTest, WindowInsideTheGapStartsAtTheNextRecord) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.SetWidenWindow(false);
    array.SetSpan(At(2.2), At(3.3));
    const auto read = ReadToEnd(array, i);
    EXPECT_EQ(read.Samples, (std::vector<double>{20, 21, 22}));
}

TEST_F(CombiTest, ManyGapsAreReadStretchByStretch) {
    // 4000 records of 1 s, each 2 s after the one before: 4000 stretches of 4 samples.
    constexpr int Records = 4000;
    // The annotation signal's 8 samples are 16 bytes per record. The longest time-keeping TAL, for
    // onset 7998, takes 8 of them, so a larger record count still needs its onsets to fit.
    auto spec = MakeEdfPlusSpec({IdentitySignal("EEG C3", 4), MakeAnnotationSignal(8)});
    spec.Reserved = "EDF+D";
    std::vector<TEdfRecordSpec> records = CountingRecords(Records, {4, 0});
    for (int r = 0; r < Records; ++r)
        records[r].RawBytes[1] = Tals(std::to_string(2 * r));
    ASSERT_GE(AddFile("gaps.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    // Every record is a stretch of its own, as each begins one second after the end of the one
    // before.
    EXPECT_EQ(read.StretchCounts.size(), static_cast<std::size_t>(Records));
    ASSERT_EQ(read.Samples.size(), static_cast<std::size_t>(4 * Records));
    for (std::size_t k = 0; k < read.Samples.size(); ++k)
        ASSERT_EQ(read.Samples[k], static_cast<double>(static_cast<std::int16_t>(k)));
}

// Record 1 covers 0.5 s to 1.5 s and so shares half a second with record 0, while record 2 at 3 s
// stands apart. No exact sequence is demanded, since samples in the shared time may be delivered
// twice.
TEST_F(CombiTest, OverlappingRecordsAreReadWithoutLosingTheEnd) {
    // Record 1 starts before record 0 ends (a broken file): reading ends, and the samples of the
    // overlap may come twice, but none is lost.
    auto spec = MakeEdfPlusSpec({IdentitySignal("EEG C3", 10), MakeAnnotationSignal(30)});
    spec.Reserved = "EDF+D";
    std::vector<TEdfRecordSpec> records = CountingRecords(3, {10, 0});
    records[0].RawBytes[1] = Tals("0");
    records[1].RawBytes[1] = Tals("0.5");
    records[2].RawBytes[1] = Tals("3");
    ASSERT_GE(AddFile("overlap.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_FALSE(read.Samples.empty());
    // Each value must turn up at least once; the check after the loop makes sure that reading went
    // on to the last record.
    for (int k = 0; k < 30; ++k)
        EXPECT_NE(std::find(read.Samples.begin(), read.Samples.end(), k), read.Samples.end()) << k;
    EXPECT_EQ(read.Samples.back(), 29.0);
}

// An EDF+ file without the EDF+D mark counts as continuous. The window takes samples 5 to 14 as a
// single stretch, but the record boundary at 1 s still divides it into two blocks of 5.
TEST_F(CombiTest, ContinuousEDFPlusWindow) {
    auto spec = MakeEdfPlusSpec({IdentitySignal("EEG C3", 10), MakeAnnotationSignal(30)});
    std::vector<TEdfRecordSpec> records = CountingRecords(3, {10, 0});
    for (int r = 0; r < 3; ++r)
        records[r].RawBytes[1] = Tals(std::to_string(r));
    ASSERT_GE(AddFile("c.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    ASSERT_TRUE(array.Signal(i).IsContinuous());
    array.SetWidenWindow(false);
    array.SetSpan(At(0.5), At(1.5));
    const auto read = ReadToEnd(array, i);
    EXPECT_EQ(read.Samples, (std::vector<double>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(read.Blocks, (std::vector<std::int64_t>{5, 5}));
}

// ---------------------------------------------------------------------------------------------
// Record plan

// A file object that counts its LoadRecord calls.
class TCountingEDFFile : public edf::TEDFFile {
public:
    // Counts first and then hands on to the base class, so the array gets the usual data. It works
    // because LoadRecord is virtual and the files list holds the object through its base class.
    void LoadRecord(std::int64_t index) override {
        ++Loads[index];
        edf::TEDFFile::LoadRecord(index);
    }
    std::map<std::int64_t, int> Loads;
};

// Three combined signals draw on the same four records, and signal 1 is used by two of them.
// Reading signal by signal would load a record several times; the expected counts demand that a
// record loaded once serves all three.
TEST_F(CombiTest, EveryRecordIsLoadedOncePerPass) {
    auto spec = MakeEdfSpec(
        {IdentitySignal("EEG Fpz", 10), IdentitySignal("EEG Cz", 10), IdentitySignal("EEG Oz", 5)});
    const std::string path = m_Dir.File("count.edf");
    WriteBytes(path, BuildEdf(spec, CountingRecords(4, {10, 10, 5})));
    auto file = std::make_unique<TCountingEDFFile>();
    // Ownership moves to the list further down, so this plain pointer is kept for reading the
    // counts. It stays valid as long as the list holds the file.
    TCountingEDFFile* counting = file.get();
    counting->SetFileName(path);
    counting->SetReadOnly(true);
    ASSERT_GE(m_List.AddFileObject(std::move(file), false, true, false), 0);

    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int a = array.Add("0:(0-1)");
    const int b = array.Add("0:(1)");
    const int c = array.Add("0:(2+2)");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    // Blocks are collected per signal after each step, because a step's samples must be taken
    // before the next ReadNext replaces them.
    std::map<int, std::vector<double>> samples;
    while (array.ReadNext()) {
        for (int s : {a, b, c}) {
            auto& signal = array.SamplesSignal(s);
            for (std::int64_t j = 0; j < signal.BlockSampleCount(); ++j)
                samples[s].push_back(signal.Block()[j]);
        }
    }
    EXPECT_EQ(counting->Loads, (std::map<std::int64_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    ASSERT_EQ(samples[a].size(), 40u);
    ASSERT_EQ(samples[b].size(), 40u);
    ASSERT_EQ(samples[c].size(), 20u);
    for (std::size_t k = 0; k < 40; ++k) {
        // Signal 0 holds k and signal 1 holds 1000 + k, so their difference is -1000 everywhere.
        // The third combination doubles signal 2, which has 5 samples per record and so 20 in the
        // file.
        EXPECT_EQ(samples[a][k], -1000.0);
        EXPECT_EQ(samples[b][k], 1000.0 + k);
    }
    for (std::size_t k = 0; k < 20; ++k)
        EXPECT_EQ(samples[c][k], 2 * (2000.0 + k));

    // A second pass loads every record once more.
    array.Rewind();
    while (array.ReadNext()) {
    }
    EXPECT_EQ(counting->Loads, (std::map<std::int64_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
}

// With a record cache that takes no records (the analysis's input files) the array reads the
// records through the files' record windows, several records per read; it delivers the very
// blocks, samples and stretches of LoadRecord's path (an unbounded cache), for EDF, EDF+D with
// a gap and BDF (records of an odd byte count), over several windows. A file cut short inside
// a later record fails there with the same error, after the same blocks.
TEST_F(CombiTest, RecordWindowsReadWhatLoadRecordReads) {
    // Every row writes one file and reads it twice through the same array, with the record cache
    // limit changed between the passes. The blocks, samples, stretches and error text of both
    // passes must then be equal.
    struct Row {
        const char* name;
        bool bdf;
        bool discontinuous;
        bool cutShort;
    };
    const Row rows[] = {{"EDF", false, false, false},
                        {"EDF+D with a gap", false, true, false},
                        {"BDF", true, false, false},
                        {"EDF cut short", false, false, true},
                        {"BDF cut short", true, false, true}};
    constexpr int Records = 400;
    constexpr int Samples = 3001; // 6002 bytes per EDF record, 9003 per BDF record
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TEdfSignalSpec> signals = {MakeSignal("EEG Fpz", Samples)};
        if (row.discontinuous)
            signals.push_back(MakeAnnotationSignal(10));
        TEdfFileSpec spec = row.discontinuous ? MakeEdfPlusSpec(signals) : MakeEdfSpec(signals);
        if (row.discontinuous)
            spec.Reserved = "EDF+D";
        if (row.bdf)
            MakeBdf(spec);
        // The header is built without any records to count, so their number has to be entered by
        // hand. The data bytes are appended below, because the record specs hold 16-bit samples
        // and a BDF sample has 3 bytes.
        spec.DataRecordCount = std::to_string(Records);
        std::string bytes = BuildEdfHeader(spec);
        const auto headerBytes = static_cast<std::int64_t>(bytes.size());
        // The annotation signal's 10 samples of 2 bytes make the extra 20, so a record has 6002
        // bytes in EDF, 6022 in EDF+D and 9003 in BDF.
        const std::int64_t recordBytes = Samples * (row.bdf ? 3 : 2) + (row.discontinuous ? 20 : 0);
        std::uint32_t state = 4711;
        for (int r = 0; r < Records; ++r) {
            for (std::int64_t i = 0; i < Samples * (row.bdf ? 3 : 2); ++i) {
                // A linear congruential generator with a fixed start gives the same bytes in every
                // run. Its unsigned arithmetic wraps at 32 bits by definition, and the top byte is
                // used because the low bits of such a generator repeat after short periods.
                state = state * 1664525u + 1013904223u;
                bytes += static_cast<char>(state >> 24);
            }
            if (row.discontinuous) {
                // Seven seconds are missing before record 250.
                std::string tal = "+" + std::to_string(r + (r >= 250 ? 7 : 0)) + "\x14\x14";
                // Padding with zero bytes ends the TAL and fills the signal's 20 bytes, so the
                // next record starts where the header says. Onsets go from 249 to 257 at the gap.
                tal.resize(20, '\0');
                bytes += tal;
            }
        }
        // Clearing comes before the new file is written: rows share the names w.edf and w.bdf, and
        // the new file must again get number 0 for the definition below.
        m_List.Clear();
        // A limit of 1 leaves no room for a record and so selects the record windows, while 0
        // means no limit and selects LoadRecord. Files cut short begin with the windows, the
        // others with LoadRecord, so either path has its turn as the first.
        m_List.SetRecordCacheLimit(row.cutShort ? 1 : 0);
        const std::string name = std::string(row.bdf ? "w.bdf" : "w.edf");
        ASSERT_EQ(AddFile(name, bytes), 0);
        ASSERT_EQ(m_List.Files(0).RecordBytes(), recordBytes);
        // The cut is made after the file was added, so the list still expects 400 records. It
        // leaves 250 whole records and 100 bytes of the next.
        if (row.cutShort)
            std::filesystem::resize_file(
                m_Dir.File(name),
                static_cast<std::uintmax_t>(headerBytes + 250 * recordBytes + 100));
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int s = array.Add("0:(0)");
        ASSERT_GE(s, 0);
        array.SetSpan(m_List.StartTime(), m_List.EndTime());
        // Reads to the end or to the failure (the blocks before it kept); the error text, if any.
        auto readAll = [&](TRead& read) -> std::string {
            auto& signal = array.SamplesSignal(s);
            // ReadToEnd would lose its result when ReadNext throws. Here the caller's object is
            // filled step by step, so the blocks delivered before the failure can still be
            // compared.
            try {
                for (;;) {
                    const std::int64_t remaining = signal.SamplesRemaining();
                    const std::int64_t count = signal.StretchSampleCount();
                    if (!array.ReadNext())
                        return {};
                    if (remaining == count)
                        read.StretchCounts.push_back(count);
                    read.Blocks.push_back(signal.BlockSampleCount());
                    read.Samples.insert(read.Samples.end(), signal.Block().begin(),
                                        signal.Block().begin() + signal.BlockSampleCount());
                }
            } catch (const edf::EDataFileReadData& e) {
                return e.what();
            }
        };
        TRead first;
        const std::string firstError = readAll(first);
        // The cache limit is switched without adding the file again, so both passes use the same
        // array and file object.
        m_List.SetRecordCacheLimit(row.cutShort ? 0 : 1);
        array.Rewind();
        TRead second;
        const std::string secondError = readAll(second);
        // Sorts the two passes by path, since their order depends on the row.
        const TRead& windowed = row.cutShort ? first : second;
        const TRead& loaded = row.cutShort ? second : first;
        EXPECT_EQ(windowed.Blocks, loaded.Blocks);
        EXPECT_EQ(windowed.Samples, loaded.Samples);
        EXPECT_EQ(windowed.StretchCounts, loaded.StretchCounts);
        EXPECT_EQ(firstError, secondError);
        if (row.cutShort) {
            // The message counts records from 1, so the record with index 250 is named as 251.
            EXPECT_NE(firstError.find("inside data record 251 of 400"), std::string::npos)
                << firstError;
            // The 250 whole records, 750250 samples, must be delivered before the error, even if a
            // window of several records reaches into the cut one.
            EXPECT_EQ(windowed.Samples.size(), std::size_t{250} * Samples);
        } else {
            EXPECT_EQ(firstError, "");
            EXPECT_EQ(windowed.Samples.size(), std::size_t{Records} * Samples);
            EXPECT_EQ(windowed.StretchCounts.size(), row.discontinuous ? 2u : 1u);
        }
    }
}

// Both files last 6 s and hold 60 samples, with sample k equal to k in either. The difference is
// therefore 0 throughout, and a slip of one sample between the files would show as 1 or -1.
TEST_F(CombiTest, SignalsOfTwoFilesWithDifferentRecordsAllDeliver) {
    // File 0: 2 s records at 10 Hz; file 1: 1 s records at 10 Hz. Each signal uses both files,
    // so their record plans interleave.
    auto a = MakeEdfSpec({IdentitySignal("EEG A", 20)});
    a.DataRecordDuration = "2";
    ASSERT_GE(AddFile("a.edf", BuildEdf(a, CountingRecords(3, {20}))), 0);
    auto b = MakeEdfSpec({IdentitySignal("EEG B", 10)});
    ASSERT_GE(AddFile("b.edf", BuildEdf(b, CountingRecords(6, {10}))), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int s = array.Add("0:(0);1:(-0)");
    ASSERT_GE(s, 0);
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, s);
    ASSERT_EQ(read.Samples.size(), 60u);
    for (double v : read.Samples)
        EXPECT_EQ(v, 0.0);
}

// File 0 covers 0 s to 3 s and file 1 covers 1 s to 4 s on the list's time scale, so a sum of both
// exists for 2 s alone, which is 20 samples.
TEST_F(CombiTest, SourcesOfFilesWithDifferentStartsStayAligned) {
    // File 1 starts one second after file 0; both sample at 10 Hz. At every time the two
    // signals hold the same value, so their difference is 0 in the common window [1 s, 3 s].
    auto a = MakeEdfSpec({IdentitySignal("EEG A", 10)});
    ASSERT_GE(AddFile("a.edf", BuildEdf(a, CountingRecords(3, {10}))), 0);
    auto b = MakeEdfSpec({IdentitySignal("EEG B", 10)});
    b.StartTime = "04.05.07";
    std::vector<TEdfRecordSpec> records = CountingRecords(3, {10});
    // Sample 0 of file 1 lies where file 0 has reached sample 10, so 10 is added to make the
    // values agree at equal times.
    for (auto& r : records)
        for (auto& v : r.Samples[0])
            v = static_cast<std::int16_t>(v + 10);
    ASSERT_GE(AddFile("b.edf", BuildEdf(b, records)), 0);
    for (bool widen : {false, true}) {
        SCOPED_TRACE(widen ? "widened" : "plain");
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int s = array.Add("0:(0);1:(-0)");
        ASSERT_GE(s, 0);
        array.SetWidenWindow(widen);
        auto& signal = array.SamplesSignal(s);
        // The combined signal starts with the later of its sources, not with the list.
        EXPECT_NEAR(static_cast<double>(signal.GetStartTime()->SecondsSince(*m_List.StartTime())),
                    1.0, 1e-12);
        array.SetSpan(m_List.StartTime(), m_List.EndTime());
        const auto read = ReadToEnd(array, s);
        // Widening adds nothing here, because beyond the common window one of the two sources has
        // no sample to give.
        EXPECT_EQ(read.Samples.size(), 20u);
        for (double v : read.Samples)
            EXPECT_EQ(v, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Conversions and filters

TEST_F(CombiTest, LogTransformedSamplesAreExpandedFirst) {
    TEdfSignalSpec log = Signal("EEG Log", 4, "Filtered", "-32767", "32767", "-32767", "32767");
    log.Prefiltering = edf::detail::LogTransformPrefilteringText("uV", 0.0001, 0.001);
    ASSERT_FALSE(log.Prefiltering.empty());
    auto spec = MakeEdfSpec({log});
    std::vector<TEdfRecordSpec> records(1);
    records[0].Samples = {{0, 1000, -2000, 32767}};
    ASSERT_GE(AddFile("log.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    ASSERT_GE(i, 0);
    auto& signal = array.SamplesSignal(i);
    ASSERT_TRUE(signal.SamplesSource(0).IsLogTransformed());
    EXPECT_EQ(signal.GetPhysicalDimension(), "uV");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_EQ(read.Samples.size(), 4u);
    EXPECT_NEAR(read.Samples[0], 0.0, 1e-10);
    EXPECT_NEAR(read.Samples[1], 0.0001 * std::exp(1.0), 1e-10);
    EXPECT_NEAR(read.Samples[2], -0.0001 * std::exp(2.0), 1e-10);
    // This value is about 1.7E10, where an absolute tolerance of 1e-10 lies below the resolution
    // of a double, so the ratio is compared instead.
    EXPECT_NEAR(read.Samples[3] / (0.0001 * std::exp(32.767)), 1.0, 1e-12);
}

// The signal arrives in three blocks of 100, and the filters must carry their state from one to
// the next. If they started anew at a record boundary, the values from sample 100 on would differ
// from the reference.
TEST_F(WindowTest, FilterChainRunsOverTheBlocksAsOverOneArray) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    auto& signal = array.SamplesSignal(i);
    // Lower-case names and more than one blank between filters are accepted, and the filters run
    // in the order written.
    signal.SetFilterString("hp(1/0.5)  LP(1/30)");
    ASSERT_EQ(signal.Filters().size(), 2u);
    EXPECT_EQ(signal.Filters()[0]->Code(), filters::TFilterCode::HP);
    EXPECT_EQ(signal.Filters()[1]->Code(), filters::TFilterCode::LP);
    EXPECT_TRUE(signal.Filters()[0]->InitFromFirstSample());
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto read = ReadToEnd(array, i);
    ASSERT_EQ(read.Samples.size(), 300u);

    std::vector<double> expected(300);
    for (int k = 0; k < 300; ++k)
        expected[k] = k;
    // The reference applies each filter to all 300 samples in place, so the low-pass takes the
    // output of the high-pass as its input. Sample frequency and start from the first sample must
    // be set by hand here, to the values the signal gives its own filters.
    for (const char* text : {"HP(1/0.5)", "LP(1/30)"}) {
        auto filter = filters::ParseFilter(text);
        filter->SetInputType(filters::TSampleType::Float64);
        filter->SetOutputType(filters::TSampleType::Float64);
        filter->SetSampleFrequency(100);
        filter->SetInitFromFirstSample(true);
        filter->Process(filters::TConstSampleArray(expected), filters::TSampleArray(expected), 0,
                        299, -1);
    }
    for (int k = 0; k < 300; ++k)
        ASSERT_NEAR(read.Samples[k], expected[k], 1e-9 * (1 + std::fabs(expected[k]))) << k;
}

// Rewind moves the reading position back but leaves the filters' state alone. RearmFilters makes
// them start from the first sample again, so the third pass repeats the first.
TEST_F(WindowTest, SecondPassContinuesTheFiltersUnlessRearmed) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.Signal(i).SetFilterString("LP(1/1)");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    const auto first = ReadToEnd(array, i);
    array.Rewind();
    const auto second = ReadToEnd(array, i);
    array.Rewind();
    array.RearmFilters();
    const auto third = ReadToEnd(array, i);
    ASSERT_EQ(first.Samples.size(), 300u);
    ASSERT_EQ(second.Samples.size(), 300u);
    ASSERT_EQ(third.Samples.size(), 300u);
    // The filter starts from the first sample, which is 0, so there is no settling at the
    // beginning.
    EXPECT_NEAR(first.Samples[0], 0.0, 1e-12);
    EXPECT_GT(second.Samples[0], 100.0); // the low-pass still holds the end of the first pass
    EXPECT_NEAR(third.Samples[0], first.Samples[0], 1e-12);
    EXPECT_NEAR(third.Samples[299], first.Samples[299], 1e-9);
}

// A signal given another list drops its sources, definition and label, since the file numbers in
// them refer to the old list, but it keeps its place in the array. Giving the array itself another
// list removes the signals altogether.
TEST_F(WindowTest, ListChangesDropSignalsAndSources) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    ASSERT_GE(i, 0);
    edf::TEDFFilesList other;
    auto& signal = array.Signal(i);
    signal.SetFilesList(&other);
    EXPECT_EQ(signal.SourceCount(), 0);
    EXPECT_EQ(signal.Definition(), "");
    EXPECT_EQ(signal.Label(), "");
    array.SetFilesList(&m_List); // the same list: nothing changes
    EXPECT_EQ(array.Count(), 1);
    array.SetFilesList(&other);
    EXPECT_EQ(array.Count(), 0);
    EXPECT_EQ(array.Add("0:(0)"), -1); // the other list is empty
}

// The string is split at blanks and upper-cased before it is parsed. The message therefore quotes
// the one bad word, as "XY(1)", and not the whole string.
TEST_F(WindowTest, BadFilterWordRaisesWithTheUpperCasedWord) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    try {
        array.Signal(i).SetFilterString("LP(1/30) xy(1)");
        ADD_FAILURE() << "no exception";
    } catch (const TEDFSignalCombiException& e) {
        EXPECT_STREQ(e.what(), "Invalid filter string: \"XY(1)\"");
    }
}

// Each filter text, on the 100 Hz counting signal: where it fails (when the filter string is
// set, or when the block is filtered), as what, and with which message. Only words that name
// no filter or have misplaced parentheses are invalid filter strings; a bad setting value and
// one value too many keep the filter parser's own error; every failure while filtering is the
// filter exception for that filter, whatever the filter raised.
TEST_F(WindowTest, FilterTextsAndFilterFailuresGiveTheirOwnErrors) {
    enum class TStage { SetFilterString, ReadNext };
    enum class TKind { InvalidFilterString, Conversion, SettingIndex, FilterFailure };
    struct TRow {
        const char* Name;
        const char* Filters;
        TStage Stage;
        TKind Kind;
        const char* Message;
        int FilterIndex; // FilterFailure: the failing filter's place in the chain
        const char* Cause;
    };
    // Filter places count from 0. LP without values parses and fails at reading, since its default
    // cut-off is 0 Hz; 80 Hz fails because half of 100 Hz is the limit. The gain of -1 turns the
    // rising signal negative ahead of SQRT. In the last row sample 1 leaves the first SQR as
    // 1E300, and squaring that goes past the largest double, about 1.8E308, so the second filter
    // is the one reported.
    const TRow rows[] = {
        {"text after the parenthesis", "lp(1/0.5)x", TStage::SetFilterString,
         TKind::InvalidFilterString, "Invalid filter string: \"LP(1/0.5)X\"", -1, ""},
        {"no code name", "HP(1/0.5) (1/0.5)", TStage::SetFilterString, TKind::InvalidFilterString,
         "Invalid filter string: \"(1/0.5)\"", -1, ""},
        {"empty value", "LP(1//2)", TStage::SetFilterString, TKind::Conversion,
         "'' is not a valid floating point value", -1, ""},
        {"letters as value (upper-cased)", "HP(1/0.5) lp(1/abc)", TStage::SetFilterString,
         TKind::Conversion, "'ABC' is not a valid floating point value", -1, ""},
        {"one value too many", "LP(1/30/5)", TStage::SetFilterString, TKind::SettingIndex,
         "Index out of range", -1, ""},
        {"default cut-off of 0 Hz", "HP(1/0.5) LP", TStage::ReadNext, TKind::FilterFailure,
         "Filter LP(1/0) is unstable.", 1, "TLPFilter: Filter setting -3dB frequency out of range"},
        {"cut-off above half the sample rate", "LP(1/80)", TStage::ReadNext, TKind::FilterFailure,
         "Filter LP(1/80) is unstable.", 0,
         "TLPFilter: Filter setting -3dB frequency out of range"},
        {"square root of negative samples", "HP(-1/0.5) SQRT", TStage::ReadNext,
         TKind::FilterFailure, "Filter SQRT(1) is unstable.", 1,
         "TSqrtFilter: Invalid floating point operation (square root of a negative sample) or "
         "overflow"},
        {"overflow", "SQR(1E300) SQR", TStage::ReadNext, TKind::FilterFailure,
         "Filter SQR(1) is unstable.", 1,
         "TSqrFilter: Invalid floating point operation or overflow"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int i = array.Add("0:(0)");
        ASSERT_GE(i, 0);
        std::string message;
        // Stays false unless the exception lands in the handler that belongs to the row's kind.
        bool kindMatches = false;
        TStage stage = TStage::SetFilterString;
        try {
            array.Signal(i).SetFilterString(row.Filters);
            // Reached only when the filter string was accepted, so in the handlers this variable
            // tells which of the two steps threw.
            stage = TStage::ReadNext;
            array.SetSpan(m_List.StartTime(), m_List.EndTime());
            // Three blocks hold the whole recording, so 100 steps are plenty and still bound the
            // loop.
            for (int guard = 0; guard < 100 && array.ReadNext(); ++guard) {
            }
            ADD_FAILURE() << "no exception";
            continue;
        } catch (const TEDFSignalCombiFilterException& e) {
            message = e.what();
            kindMatches = row.Kind == TKind::FilterFailure;
            EXPECT_EQ(e.Signal(), &array.Signal(i));
            EXPECT_EQ(e.FilterIndex(), row.FilterIndex);
            // The cause is the text raised by the filter itself, kept beside the general message
            // that names the filter.
            EXPECT_EQ(e.Cause(), row.Cause);
        } catch (const TEDFSignalCombiException& e) {
            message = e.what();
            kindMatches = row.Kind == TKind::InvalidFilterString;
        } catch (const common::EConvertError& e) {
            message = e.what();
            kindMatches = row.Kind == TKind::Conversion;
        } catch (const filters::EFilterRange& e) {
            message = e.what();
            kindMatches = row.Kind == TKind::SettingIndex;
        }
        EXPECT_TRUE(kindMatches) << message;
        EXPECT_EQ(message, row.Message);
        EXPECT_EQ(stage, row.Stage);
        if (row.Stage == TStage::SetFilterString) {
            EXPECT_TRUE(array.Signal(i).Filters().empty()); // no half-built chain is left
        }
    }
}

// The low-pass starts from the first sample and so passes the constant -5 on, and the square root
// of it fails. One ReadNext is enough, as the first block already goes through the whole chain.
TEST_F(CombiTest, UnstableFilterRaisesTheFilterException) {
    auto spec = MakeEdfSpec({IdentitySignal("EEG Fpz", 10)});
    std::vector<TEdfRecordSpec> records(1);
    records[0].Samples = {{-5, -5, -5, -5, -5, -5, -5, -5, -5, -5}};
    ASSERT_GE(AddFile("neg.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(0)");
    array.Signal(i).SetFilterString("LP(1/3) SQRT");
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    try {
        (void)array.ReadNext();
        ADD_FAILURE() << "no exception";
    } catch (const TEDFSignalCombiFilterException& e) {
        EXPECT_EQ(e.FilterIndex(), 1);
        EXPECT_EQ(e.Signal(), &array.Signal(i));
        // The message quotes the filter's own description, so the chain must still exist after the
        // failure.
        EXPECT_EQ(std::string(e.what()),
                  "Filter " + array.Signal(i).Filters()[1]->GetDescription() + " is unstable.");
    }
}

// ---------------------------------------------------------------------------------------------
// Annotation signals

class AnnotationTest : public CombiTest {
protected:
    // Each record carries its time-keeping TAL first and one annotation after it. They cover 0.5 s
    // to 1.5 s, the single moment 1.2 s, and 2.5 s to 2.7 s; the first reaches over into the next
    // record.
    void SetUp() override {
        auto spec = MakeEdfPlusSpec({MakeSignal("EEG C3", 10), MakeAnnotationSignal(40)});
        std::vector<TEdfRecordSpec> records = CountingRecords(3, {10, 0});
        records[0].RawBytes[1] = Tals("0", Tal("0.5", "1", "Apnea central"));
        records[1].RawBytes[1] = Tals("1", Tal("1.2", "", "Arousal"));
        records[2].RawBytes[1] = Tals("2", Tal("2.5", "0.2", "Apnea obstructive@@comment"));
        AddFile("ann.edf", BuildEdf(spec, records));
    }

    // A negative start, the default, stands for the whole recording, so this helper cannot ask for
    // a window that begins before it. It builds a new array for every call, which keeps one
    // selection from affecting the next.
    std::vector<std::string> Select(const std::string& pattern, double from = -1, double to = -1) {
        TEDFCombiSignalArray array;
        array.SetFilesList(&m_List);
        const int i = array.Add("0:(1)");
        EXPECT_GE(i, 0);
        if (i < 0)
            return {};
        auto& signal = array.AnnotationSignal(i);
        signal.SetFilterString(pattern);
        if (from < 0)
            array.SetSpan(m_List.StartTime(), m_List.EndTime());
        else
            array.SetSpan(At(from), At(to));
        // Annotations are delivered together in one step. The result is false when none matches,
        // which is why it is compared with the list being empty.
        const bool any = array.ReadNext();
        std::vector<std::string> texts;
        for (const auto* a : signal.Annotations())
            texts.push_back(a->Text());
        EXPECT_EQ(any, !texts.empty());
        EXPECT_EQ(signal.StretchSampleCount(), static_cast<std::int64_t>(texts.size()));
        EXPECT_FALSE(array.ReadNext()); // once per window
        return texts;
    }
};

TEST_F(AnnotationTest, PatternsSelectByText) {
    using V = std::vector<std::string>;
    struct TRow {
        const char* Name;
        const char* Pattern;
        V Texts;
    };
    // "@@" divides an annotation into text and comment. A pattern is matched against the part
    // before it, so "comment" finds nothing, while a pattern that itself begins with "@@" looks at
    // the whole.
    const TRow rows[] = {
        {"all", "", {"Apnea central", "Arousal", "Apnea obstructive@@comment"}},
        {"and", "(Apnea)&(central)", {"Apnea central"}},
        {"not", "!(Arousal)", {"Apnea central", "Apnea obstructive@@comment"}},
        {"comment is not matched", "comment", {}},
        {"whole text", "@@(comment)", {"Apnea obstructive@@comment"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(Select(row.Pattern), row.Texts);
    }
}

TEST_F(AnnotationTest, WindowTakesOverlappingAnnotations) {
    // [1, 2): Arousal starts inside, Apnea central (0.5 to 1.5) ends inside.
    EXPECT_EQ(Select("", 1, 2), (std::vector<std::string>{"Apnea central", "Arousal"}));
    // [0.6, 0.7) lies inside Apnea central.
    EXPECT_EQ(Select("", 0.6, 0.7), (std::vector<std::string>{"Apnea central"}));
    // Apnea central has ended at 1.5 s, Arousal was at 1.2 s and the last annotation begins at 2.5
    // s, so this window falls between them.
    EXPECT_TRUE(Select("", 1.6, 2.4).empty());
}

TEST_F(CombiTest, AnnotationOnsetsCountFromTheHeaderStart) {
    // Record 0 starts 0.5 s after the header's start time; annotation onsets, like record
    // onsets, count from the header's start.
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG C3", 10), MakeAnnotationSignal(30)});
    std::vector<TEdfRecordSpec> records = CountingRecords(3, {10, 0});
    records[0].RawBytes[1] = Tals("0.5", Tal("1.0", "", "Early"));
    records[1].RawBytes[1] = Tals("1.5", Tal("2.2", "", "Late"));
    records[2].RawBytes[1] = Tals("2.5");
    ASSERT_GE(AddFile("onset.edf", BuildEdf(spec, records)), 0);
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int i = array.Add("0:(1)");
    ASSERT_GE(i, 0);
    // The files list starts with record 0, at header start + 0.5 s.
    array.SetSpan(At(0), At(0.6));
    // Early lies at header time 1.0 s, which is 0.5 s on the list's scale and inside the window.
    // Counted from record 0 it would lie at 1.0 s and be missed. Late comes at 1.7 s, outside the
    // window.
    ASSERT_TRUE(array.ReadNext());
    auto& signal = array.AnnotationSignal(i);
    ASSERT_EQ(signal.Annotations().size(), 1u);
    EXPECT_EQ(signal.Annotations()[0]->Text(), "Early");
    // The times run parallel to the annotations, one entry for each.
    ASSERT_EQ(signal.AnnotationTimes().size(), 1u);
    EXPECT_NEAR(static_cast<double>(signal.AnnotationTimes()[0]->SecondsSince(*m_List.StartTime())),
                0.5, 1e-9);
}

// One loop serves both kinds of signal, although the samples come record by record and the
// annotations once per window. Steps without samples are not counted, which leaves one block for
// each of the three records.
TEST_F(AnnotationTest, ArrayReadsAnnotationsAndSamplesTogether) {
    TEDFCombiSignalArray array;
    array.SetFilesList(&m_List);
    const int a = array.Add("0:(1)");
    const int s = array.Add("0:(0)");
    ASSERT_GE(a, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(array.Signal(a).SignalKind(), TCombiSignalKind::Annotations);
    array.SetSpan(m_List.StartTime(), m_List.EndTime());
    int blocks = 0;
    while (array.ReadNext())
        blocks += array.SamplesSignal(s).BlockSampleCount() > 0 ? 1 : 0;
    EXPECT_EQ(blocks, 3);
    // The annotations can still be read after the last step, when ReadNext has returned false.
    EXPECT_EQ(array.AnnotationSignal(a).Annotations().size(), 3u);
}

} // namespace

namespace {

using namespace kestrel;
using namespace kestrel::combi;

// Record 0 ends at 1 s and record 1 begins at 100 s. At 10 Hz the span of 101 s has room for 1010
// samples, of which 20 exist, so reading must jump the gap and must not take the empty time for
// the end.
TEST(CombiGapTest, StretchesFarBeyondTheRecordCountAreRead) {
    // Two records with a gap much longer than the records themselves.
    kestrel::testing::TTempDir dir;
    auto spec = kestrel::testing::MakeEdfPlusSpec(
        {kestrel::testing::MakeSignal("EEG C3", 10, "uV", "-32768", "32767"),
         kestrel::testing::MakeAnnotationSignal(30)});
    spec.Reserved = "EDF+D";
    std::vector<kestrel::testing::TEdfRecordSpec> records(2);
    for (int r = 0; r < 2; ++r) {
        std::vector<std::int16_t> samples;
        for (int o = 0; o < 10; ++o)
            samples.push_back(static_cast<std::int16_t>(r * 10 + o));
        records[r].Samples = {samples, {}};
    }
    // The lengths 4 and 6 cover the plus sign, the digits and the two 0x14 bytes. They must be
    // changed together with the onset text, or the TAL is cut or runs past the literal.
    records[0].RawBytes[1] = std::string("+0\x14\x14", 4) + std::string(1, '\0');
    records[1].RawBytes[1] = std::string("+100\x14\x14", 6) + std::string(1, '\0');
    const std::string path = dir.File("gap.edf");
    kestrel::testing::WriteBytes(path, kestrel::testing::BuildEdf(spec, records));
    edf::TEDFFilesList list;
    ASSERT_GE(list.AddFile(path, false, false, true), 0) << list.ErrorMessages().Text();
    TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    const int i = array.Add("0:(0)");
    array.SetSpan(list.StartTime(), list.EndTime());
    std::vector<double> values;
    while (array.ReadNext()) {
        auto& s = array.SamplesSignal(i);
        for (std::int64_t j = 0; j < s.BlockSampleCount(); ++j)
            values.push_back(s.Block()[j]);
    }
    ASSERT_EQ(values.size(), 20u);
    // Sample 10, the first after the gap, must follow sample 9 directly.
    for (std::size_t k = 0; k < 20; ++k)
        EXPECT_EQ(values[k], static_cast<double>(k));
}

} // namespace
