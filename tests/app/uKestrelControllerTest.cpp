/*
 * Exercises the controller that stands between its callers and the analysis. Parameters set on the
 * controller are read back from it or from the analysis it owns, and change and progress events of
 * the analysis are followed to listeners on the controller. The rest covers the static helpers
 * that derive file names, show numbers and append log entries, and the outcomes of Execute. Those
 * runs select no signal, so they fail by design, and the batch flag decides whether the error text
 * ends up in a log file beside the output or at the error presenter. Each test builds its own
 * controller, except the one that asks for the shared instance.
 */
#include "app/uKestrelController.h"

#include "common/udStr.h"
#include "tests/common/LocaleEnv.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::app;

namespace {

// Binary mode keeps CR and LF bytes as they are on disk, which the exact log comparisons depend
// on. A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole contents. Binary mode stops the platform from translating the line breaks
// that a test puts there on purpose.
void WriteFile(const std::string& name, const std::string& contents) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Filled by the error presenters: each call adds one text and one caption, so equal indexes belong
// to the same message.
struct TPresented {
    std::vector<std::string> Texts;
    std::vector<std::string> Captions;
};

} // namespace

TEST(TKestrelControllerTest, FlagsAreOffAtCreation) {
    TCustomKestrelController c;
    EXPECT_FALSE(c.Batch());
    EXPECT_FALSE(c.PrintPiB());
    EXPECT_FALSE(c.SaveBMP());
    c.SetBatch(true);
    c.SetPrintPiB(true);
    c.SetSaveBMP(true);
    EXPECT_TRUE(c.Batch());
    EXPECT_TRUE(c.PrintPiB());
    EXPECT_TRUE(c.SaveBMP());
}

TEST(TKestrelControllerTest, ForwardsParametersToTheAnalysis) {
    TCustomKestrelController c;
    c.SetF0(1);
    c.SetB(1.5);
    c.SetFc(1.8);
    c.SetSmootherRate(0.01666);
    c.SetLowestLPFilter(70);
    c.SetHighestHPFilter(0.5);
    c.SetUnderSampling(5);
    c.SetXPiBPlus(4);
    c.SetXPiBMinus(-4);
    c.SetXPiBZero(3);
    c.SetIIRBackpolate(0.3);
    c.SetDUEFilter("DUE1987");
    c.SetSignalDefinition("0:(0)");
    c.SetOutputFileName("out.edf");
    c.SetOverwrite(true);
    c.SetPatientId("P");
    c.SetCancelled(true);
    const auto& a = c.Analysis();
    EXPECT_EQ(c.F0(), 1);
    EXPECT_EQ(c.B(), 1.5);
    EXPECT_EQ(c.Fc(), 1.8);
    EXPECT_EQ(c.SmootherRate(), 0.01666);
    EXPECT_EQ(a.LowestLPFilter(), 70);
    EXPECT_EQ(a.HighestHPFilter(), 0.5);
    EXPECT_EQ(a.UnderSampling(), 5);
    EXPECT_EQ(a.XPiBPlus(), 4);
    EXPECT_EQ(a.XPiBMinus(), -4);
    EXPECT_EQ(a.XPiBZero(), 3);
    EXPECT_EQ(a.IIRBackpolate(), 0.3);
    EXPECT_EQ(a.DUEFilter(), "DUE1987");
    EXPECT_EQ(a.SignalDefinition(), "0:(0)");
    EXPECT_EQ(c.OutputFileName(), "out.edf");
    EXPECT_TRUE(c.Overwrite());
    EXPECT_EQ(a.PatientId(), "P");
    EXPECT_TRUE(a.Cancelled());
    // Rejected values throw instead of being adjusted: zero is no valid XPiBPlus and the
    // lower-case filter name is refused. Quick settings 0 and 4 lie just outside the numbers 1 to
    // 3 that these tests apply successfully.
    EXPECT_THROW(c.SetXPiBPlus(0), analysis::EMicroContinuity);
    EXPECT_THROW(c.SetDUEFilter("due"), analysis::EMicroContinuity);
    EXPECT_THROW(c.ApplyQuickSettings(0), EKestrelController);
    EXPECT_THROW(c.ApplyQuickSettings(4), EKestrelController);
    // Quick setting 2 overwrites the 1 and 1.5 set above. It leaves F0 as NaN, meaning no value,
    // which needs isnan because NaN compares unequal even to itself.
    c.ApplyQuickSettings(2);
    EXPECT_TRUE(std::isnan(c.F0()));
    EXPECT_EQ(c.B(), 3.5);
}

TEST(TKestrelControllerTest, RelaysChangesWithTheAnalysisAsSender) {
    TCustomKestrelController c;
    struct TListener {
        std::vector<void*> Senders;
        void OnChange(void* sender) { Senders.push_back(sender); }
    } listener;
    c.OnChange().Subscribe(&listener, &TListener::OnChange);
    c.SetF0(2);
    // A quick setting changes several parameters but counts as one notification, so together with
    // SetF0 the listener ends up with two senders.
    c.ApplyQuickSettings(1);
    c.SetOverwrite(true); // no notification
    ASSERT_EQ(listener.Senders.size(), 2u);
    // Listeners get a bare void*, so the test has to compare the address of the same base class
    // subobject. Converting to TCustomMCAnalysis* before void* fixes which address that is.
    void* analysis = static_cast<analysis::TCustomMCAnalysis*>(&c.Analysis());
    EXPECT_EQ(listener.Senders[0], analysis);
    EXPECT_EQ(listener.Senders[1], analysis);
    // The controller's own event keeps the controller as its sender.
    EXPECT_EQ(c.OnChange().Sender(), static_cast<void*>(&c));
}

TEST(TKestrelControllerTest, UpdatesNestThroughTheController) {
    TCustomKestrelController c;
    int count = 0;
    struct TListener {
        int* Count;
        void OnChange(void*) { ++*Count; }
    } listener{&count};
    c.OnChange().Subscribe(&listener, &TListener::OnChange);
    // The two setters between BeginUpdate and EndUpdate are merged into a single notification.
    // Outside such a pair a setter like SetF0 notifies by itself.
    c.BeginUpdate();
    c.SetF0(1);
    c.SetB(1);
    c.EndUpdate();
    EXPECT_EQ(count, 1);
}

TEST(TKestrelControllerTest, ResetAppliesSlowWaveWithOneNotification) {
    TCustomKestrelController c;
    c.SetLowestLPFilter(70);
    c.SetUnderSampling(3);
    c.SetOutputFileName("out.edf");
    c.SetOverwrite(true);
    c.SetSignalDefinition("0:(1)");
    c.SetPatientId("P");
    // Applied before the listener subscribes, so its notification stays out of the count below.
    c.ApplyQuickSettings(3);
    int count = 0;
    struct TListener {
        int* Count;
        void OnChange(void*) { ++*Count; }
    } listener{&count};
    c.OnChange().Subscribe(&listener, &TListener::OnChange);
    // Reset covers two groups: the four numeric parameters return to the slow wave values, and the
    // signal definition and patient id are emptied. Filter frequency, undersampling, output name
    // and Overwrite survive, so a caller that wants those cleared must do it separately.
    c.Reset();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(c.F0(), 1.0);
    EXPECT_EQ(c.B(), 1.5);
    EXPECT_EQ(c.Fc(), 1.8);
    EXPECT_EQ(c.SmootherRate(), 0.01666);
    EXPECT_EQ(c.Analysis().SignalDefinition(), "");
    EXPECT_EQ(c.Analysis().PatientId(), "");
    EXPECT_EQ(c.Analysis().LowestLPFilter(), 70);
    EXPECT_EQ(c.Analysis().UnderSampling(), 3);
    EXPECT_EQ(c.OutputFileName(), "out.edf");
    EXPECT_TRUE(c.Overwrite());
}

TEST(TKestrelControllerTest, RelaysProgressWithinTheFullRange) {
    TCustomKestrelController c;
    struct TListener {
        std::vector<double> Percents;
        std::vector<std::string> Messages;
        void OnProgress(void*, const std::string& message, double percent) {
            Messages.push_back(message);
            Percents.push_back(percent);
        }
    } listener;
    c.OnProgress().Subscribe(&listener, &TListener::OnProgress);
    auto& source = c.Analysis().OnProgress();
    // The source maps its own 0 to 100 onto this range: 50 percent of 30..80 is 30 + 0.5 * 50 =
    // 55, the value the listener must see.
    source.SetRange(30, 80);
    source.SetMessage("Detecting piB from SS and SU signals...");
    source.SetPercent(50);
    source.Fire();
    ASSERT_EQ(listener.Percents.size(), 1u);
    EXPECT_EQ(listener.Percents[0], 55.0);
    EXPECT_EQ(listener.Messages[0], "Detecting piB from SS and SU signals...");
    // The controller's range stays at 0..100 because the relayed percentage is already scaled.
    // Taking over 30..80 would scale it twice and turn 55 into 57.5.
    EXPECT_EQ(c.OnProgress().RangeStart(), 0.0);
    EXPECT_EQ(c.OnProgress().RangeEnd(), 100.0);
}

TEST(TKestrelControllerTest, LogFileNames) {
    struct Row {
        const char* output;
        const char* log;
    };
    // Just the extension of the last path component is replaced. A dot in a folder name doesn't
    // count, "out.rec.edf" loses only ".edf", a backslash path works as well, and an empty name
    // yields the bare extension.
    const Row rows[] = {
        {"/data/out.edf", "/data/out.log"},         {"/data/out", "/data/out.log"},
        {"/da.ta/out", "/da.ta/out.log"},           {"out.rec.edf", "out.rec.log"},
        {"C:\\data\\out.edf", "C:\\data\\out.log"}, {"", ".log"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(TCustomKestrelController::LogFileName(row.output), row.log);
    }
}

TEST(TKestrelControllerTest, ShowValue) {
    // The texts below are those of a "." locale.
    kestrel::testing::TLocaleEnv locale("C");
    struct Row {
        double value;
        const char* text;
    };
    // NaN is shown as an empty text. Other values get up to 18 significant digits without trailing
    // zeros, so 0.5 stays short while 1.8, which has no exact binary form, shows its tail.
    const Row rows[] = {
        {std::nan(""), ""},
        {0.5, "0.5"},
        {1.5, "1.5"},
        {14, "14"},
        {0, "0"},
        {1.8, "1.80000000000000004"},
        {0.01666, "0.0166600000000000012"},
        {-3.5, "-3.5"},
        {70, "70"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(TCustomKestrelController::ShowValue(row.value), row.text);
    }
}

// What a field shows must read back as the same number under the same locale. Under a ","
// locale a "." text with one to three digits before it and exactly three after it ("1.125")
// counts as grouped thousands and is refused, so the field uses the user's separator there.
TEST(TKestrelControllerTest, ShowValueReadsBackUnderEveryLocale) {
    using kestrel::testing::TLocaleEnv;
    struct Row {
        double value;
        const char* point; // under a "." locale
        const char* comma; // under a "," locale
    };
    // Covers the switch to exponent notation at both ends (1e-5 and 1.125e20) and the largest and
    // smallest positive doubles. 1234.125 checks that no thousands separator is inserted. Only the
    // decimal separator differs between the two columns.
    const Row rows[] = {
        {1.125, "1.125", "1,125"},
        {0.375, "0.375", "0,375"},
        {62.125, "62.125", "62,125"},
        {1.8, "1.80000000000000004", "1,80000000000000004"},
        {14, "14", "14"},
        {0.01666, "0.0166600000000000012", "0,0166600000000000012"},
        {-0.625, "-0.625", "-0,625"},
        {1234.125, "1234.125", "1234,125"},
        {1e-5, "1.00000000000000008E-5", "1,00000000000000008E-5"},
        {1.125e20, "1.125E20", "1,125E20"},
        {0, "0", "0"},
        {std::numeric_limits<double>::max(), "1.79769313486231571E308", "1,79769313486231571E308"},
        {std::numeric_limits<double>::denorm_min(), "4.94065645841246544E-324",
         "4,94065645841246544E-324"},
    };
    const struct {
        const char* locale;
        bool comma;
    } locales[] = {{"C", false},
                   {kestrel::testing::EnglishLocale, false},
                   {kestrel::testing::GermanLocale, true}};
    for (const auto& l : locales) {
        SCOPED_TRACE(l.locale);
        // GTEST_SKIP returns from the whole test, so a missing locale also drops the locales after
        // it in the list.
        if (!TLocaleEnv::Installed(l.locale))
            GTEST_SKIP() << l.locale << " is not installed (scripts/bootstrap installs it)";
        TLocaleEnv locale(l.locale);
        for (const auto& row : rows) {
            const std::string text = TCustomKestrelController::ShowValue(row.value);
            SCOPED_TRACE(text);
            EXPECT_EQ(text, l.comma ? row.comma : row.point);
            // Starting from NaN makes the comparison fail if the parser reports success without
            // storing a number.
            double back = std::nan("");
            ASSERT_TRUE(kestrel::common::TryStrToFloatLenient(text, true, back));
            EXPECT_EQ(back, row.value);
        }
        // Every multiple of 1/8 up to 1000 (the ones with three decimals are the ambiguous
        // texts), and doubles of any bit pattern.
        for (int k = -8; k <= 8000; ++k) {
            // Division by 8 is exact in binary, so the comparison needs no tolerance. For example,
            // k = 9 gives 1.125, one of the ambiguous three-decimal texts.
            const double value = k / 8.0;
            double back = std::nan("");
            const std::string text = TCustomKestrelController::ShowValue(value);
            ASSERT_TRUE(kestrel::common::TryStrToFloatLenient(text, true, back)) << text;
            ASSERT_EQ(back, value) << text;
        }
        // The fixed seed makes the sequence repeatable, so a failing value turns up again on the
        // next run.
        std::mt19937_64 random(20261221);
        for (int i = 0; i < 20000; ++i) {
            const std::uint64_t bits = random();
            double value = 0;
            // Copies the bit pattern into the double, which is well defined where a pointer cast
            // would break the aliasing rules.
            std::memcpy(&value, &bits, sizeof value);
            // Patterns for infinity and NaN are left out: NaN is shown as an empty text and could
            // never compare equal.
            if (!std::isfinite(value))
                continue;
            double back = std::nan("");
            const std::string text = TCustomKestrelController::ShowValue(value);
            ASSERT_TRUE(kestrel::common::TryStrToFloatLenient(text, true, back)) << text;
            ASSERT_EQ(back, value) << text;
        }
    }
}

TEST(TKestrelControllerTest, BatchFailuresAreAppendedToTheLogFile) {
    kestrel::testing::TTempDir dir;
    const std::string output = dir.File("out.edf");
    WriteFile(output, "existing results");
    TCustomKestrelController c;
    c.SetBatch(true);
    c.SetOutputFileName(output);
    TPresented presented;
    c.SetErrorPresenter([&](const std::string& text, const std::string& caption) {
        presented.Texts.push_back(text);
        presented.Captions.push_back(caption);
    });

    EXPECT_FALSE(c.Execute());
    EXPECT_EQ(c.Analysis().Errors().Text(), "Outputfile already exists.\r\n");
    // The entry is the error text, which already ends in CRLF, plus one more CRLF, so a blank line
    // separates entries.
    EXPECT_EQ(ReadFile(dir.File("out.log")), "Outputfile already exists.\r\n\r\n");
    EXPECT_FALSE(c.Execute());
    // The second entry again holds a single message: errors of the first run aren't carried into
    // the next one.
    EXPECT_EQ(ReadFile(dir.File("out.log")),
              "Outputfile already exists.\r\n\r\nOutputfile already exists.\r\n\r\n");
    EXPECT_EQ(ReadFile(output), "existing results");
    EXPECT_TRUE(presented.Texts.empty());

    // With Overwrite the run itself fails: no signal is selected.
    c.SetOverwrite(true);
    EXPECT_FALSE(c.Execute());
    EXPECT_EQ(ReadFile(dir.File("out.log")),
              "Outputfile already exists.\r\n\r\nOutputfile already exists.\r\n\r\n"
              "Samplefrequency should be > 0\r\n\r\n");
}

TEST(TKestrelControllerTest, LogEntriesAreAppendedWithCRLF) {
    kestrel::testing::TTempDir dir;
    const std::string log = dir.File("x.log");
    // What is there stays as it is (entries are appended, never rewritten); a last line
    // without its line break gets one before the new entry.
    WriteFile(log, "first\nsecond\rthird");
    // The lone LF becomes CRLF while the existing CRLF isn't doubled, and then the closing CRLF is
    // added. That gives "A", "B" and an empty line.
    TCustomKestrelController::AppendToLogFile(log, "A\nB\r\n");
    EXPECT_EQ(ReadFile(log), "first\nsecond\rthird\r\nA\r\nB\r\n\r\n");
    // The file now ends in a line break, so nothing is inserted before "C".
    TCustomKestrelController::AppendToLogFile(log, "C");
    EXPECT_EQ(ReadFile(log), "first\nsecond\rthird\r\nA\r\nB\r\n\r\nC\r\n");
}

TEST(TKestrelControllerTest, LogFileWriteErrorsReachTheCaller) {
    kestrel::testing::TTempDir dir;
    TCustomKestrelController c;
    c.SetBatch(true);
    // The log would go into the same nonexistent folder as the output. The failure can't be
    // recorded there, so Execute throws instead of returning false.
    c.SetOutputFileName(dir.File("missing-folder/out.edf"));
    EXPECT_THROW((void)c.Execute(), EKestrelController);
}

TEST(TKestrelControllerTest, InteractiveFailuresShowOneMessage) {
    kestrel::testing::TTempDir dir;
    TCustomKestrelController c;
    c.SetOutputFileName(dir.File("out.edf"));
    TPresented presented;
    c.SetErrorPresenter([&](const std::string& text, const std::string& caption) {
        presented.Texts.push_back(text);
        presented.Captions.push_back(caption);
    });
    // Batch is off by default, so the error goes to the presenter as one message with a heading,
    // and no log file is created.
    EXPECT_FALSE(c.Execute());
    ASSERT_EQ(presented.Texts.size(), 1u);
    EXPECT_EQ(presented.Texts[0], "Analysis error:\r\n\r\nSamplefrequency should be > 0\r\n");
    EXPECT_EQ(presented.Captions[0], "Error");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.log")));
}

TEST(TKestrelControllerTest, OneControllerPerProgram) {
    TKestrelGUIController& first = Controller();
    TKestrelGUIController& second = Controller();
    EXPECT_EQ(&first, &second);
}

// Execute installs the controller's histogram handler only if printing or saving is on and no
// handler was assigned before. The run itself fails, but the installed handler remains and can be
// inspected afterwards.
TEST(TKestrelControllerTest, HistogramHandlerOnlyForPrintingOrSaving) {
    struct Row {
        bool printPiB, saveBMP, preassigned;
        bool expectControllerHandler;
    };
    const Row rows[] = {{false, false, false, false},
                        {true, false, false, true},
                        {false, true, false, true},
                        {true, true, true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.printPiB << row.saveBMP << row.preassigned);
        kestrel::testing::TTempDir dir;
        TCustomKestrelController c;
        c.SetErrorPresenter([](const std::string&, const std::string&) {});
        c.SetOutputFileName(dir.File("out.edf"));
        c.SetPrintPiB(row.printPiB);
        c.SetSaveBMP(row.saveBMP);
        int controllerCalls = 0, ownCalls = 0;
        c.SetHistogramHandler([&](void*, const analysis::THistogramInfo&) { ++controllerCalls; });
        if (row.preassigned)
            c.SetOnHistogram([&](void*, const analysis::THistogramInfo&) { ++ownCalls; });
        EXPECT_FALSE(c.Execute());
        // In the first row nothing is requested or assigned, so the handler must still be empty
        // and the calls below are skipped.
        ASSERT_EQ(static_cast<bool>(c.OnHistogram()),
                  row.expectControllerHandler || row.preassigned);
        if (c.OnHistogram()) {
            // Called by hand to find out which of the two handlers is installed. The exact counts
            // also show that the failed run called neither: the second row expects 1 and 0, the
            // last one 0 and 1.
            c.OnHistogram()(&c.Analysis(), analysis::THistogramInfo{});
            EXPECT_EQ(controllerCalls, row.expectControllerHandler ? 1 : 0);
            EXPECT_EQ(ownCalls, row.preassigned ? 1 : 0);
        }
    }
    EXPECT_EQ(TCustomKestrelController::BitmapFileName("/data/out.edf"), "/data/out.bmp");
}
