// BDF and BDF+ recordings through the programs: the EDF/BDF pair of the corpus gives the same
// physical samples (kestrel-tool signal) and the same results file (kestrel); info names the kind,
// the sample width and a reserved field that does not belong to BDF; samples outside the
// header's digital range are not clipped.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

bool CorpusPresent(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const std::string path = CorpusFile(name);
        if (path.empty() || !std::filesystem::exists(path))
            return false;
    }
    return true;
}

TProgramRun Tool(const std::vector<std::string>& args) {
    return RunProgramWithArgs(KESTREL_TOOL_PATH, args);
}

} // namespace

// The pair holds the same signal headers and digital samples, so every signal reads the same
// 64-bit physical values, and the analysis writes the same results file. The results header
// names the input file, so both inputs are called "night" and the names differ only in their
// extension, which the test puts back before the byte comparison.
TEST(CmdBdfTest, EdfBdfPairGivesTheSameSamplesAndResultsFile) {
    if (!CorpusPresent({"edfio__short_psg.edf", "bdf/edfio__short_psg.bdf"}))
        GTEST_SKIP() << "corpus absent";
    TTempDir dir;
    const std::string edf = dir.File("night.edf");
    const std::string bdf = dir.File("night.bdf");
    std::filesystem::copy_file(CorpusFile("edfio__short_psg.edf"), edf);
    std::filesystem::copy_file(CorpusFile("bdf/edfio__short_psg.bdf"), bdf);
    for (int signal = 0; signal < 7; ++signal) {
        SCOPED_TRACE(signal);
        const std::string def = "0:(" + std::to_string(signal) + ")";
        const TProgramRun e = Tool({"signal", edf, "--def", def, "--format", "f64le"});
        const TProgramRun b = Tool({"signal", bdf, "--def", def, "--format", "f64le"});
        ASSERT_EQ(e.ExitCode, 0) << e.Err;
        ASSERT_EQ(b.ExitCode, 0) << b.Err;
        EXPECT_FALSE(e.Out.empty());
        EXPECT_TRUE(e.Out == b.Out);
    }
    for (const char* signal : {"1", "2"}) {
        SCOPED_TRACE(signal);
        const std::string edfResults = dir.File(std::string("edf-") + signal + ".edf");
        const std::string bdfResults = dir.File(std::string("bdf-") + signal + ".edf");
        const std::vector<std::string> parameters = {"1",      "1.5",     "1.8",   "0.01666",
                                                     "/LP:30", "/HP:0.5", "/Batch"};
        std::vector<std::string> e = {edf, signal, edfResults};
        std::vector<std::string> b = {bdf, signal, bdfResults};
        e.insert(e.end(), parameters.begin(), parameters.end());
        b.insert(b.end(), parameters.begin(), parameters.end());
        ASSERT_EQ(RunProgramWithArgs(KESTREL_PATH, e).ExitCode, 0);
        ASSERT_EQ(RunProgramWithArgs(KESTREL_PATH, b).ExitCode, 0);
        const std::string fromEdf = ReadBytes(edfResults);
        std::string fromBdf = ReadBytes(bdfResults);
        ASSERT_GT(fromEdf.size(), 256u);
        ASSERT_EQ(fromEdf.size(), fromBdf.size());
        const std::string recording = FileFieldText(fromBdf, edf_field::RecordingId);
        const auto at = recording.find("night.bdf");
        ASSERT_NE(at, std::string::npos) << recording;
        Patch(fromBdf, FileFieldOffset(edf_field::RecordingId) + at, "night.edf");
        EXPECT_TRUE(fromEdf == fromBdf);
    }
}

TEST(CmdBdfTest, InfoNamesKindWidthAndAForeignReservedField) {
    if (!CorpusPresent({"bdf/edfio__test_subsecond.bdf"}))
        GTEST_SKIP() << "corpus absent";
    const TProgramRun plus = Tool({"info", "--json", CorpusFile("bdf/edfio__test_subsecond.bdf")});
    ASSERT_EQ(plus.ExitCode, 0) << plus.Err;
    const TJsonValue plusJson = TJsonValue::Parse(plus.Out);
    const auto& p = plusJson["files"][0];
    EXPECT_EQ(p["kind"].String(), "BDF+");
    EXPECT_EQ(p["sample_width"].Number(), 3);
    EXPECT_EQ(p["edfplus_kind"].String(), "BDF+C");
    EXPECT_EQ(p["warnings"].Size(), 0u);
    EXPECT_EQ(p["record_size_bytes"].Number(), 3 * p["record_size_samples"].Number());

    // A BDF header whose reserved field says EDF+C: read as plain BDF, with a warning.
    TTempDir dir;
    const std::string path = dir.File("foreign.bdf");
    auto spec = MakeEdfSpec({MakeSignal("EEG", 4)});
    spec.Version = "\xFF"
                   "BIOSEMI";
    spec.Reserved = "EDF+C";
    WriteBytes(path, BuildEdfHeader([&] {
                         auto s = spec;
                         s.DataRecordCount = "1";
                         return s;
                     }()) +
                         std::string(12, '\0'));
    const TProgramRun plain = Tool({"info", "--json", path});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    const TJsonValue plainJson = TJsonValue::Parse(plain.Out);
    const auto& f = plainJson["files"][0];
    EXPECT_EQ(f["kind"].String(), "BDF");
    EXPECT_EQ(f["sample_width"].Number(), 3);
    ASSERT_EQ(f["warnings"].Size(), 1u);
    EXPECT_NE(f["warnings"][0].String().find("EDF+C"), std::string::npos);
    const TProgramRun text = Tool({"info", path});
    EXPECT_NE(text.Out.find("Type:             BDF\n"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("Warning:"), std::string::npos) << text.Out;
}

// Every signal of the 139-signal file says digital 0..100 yet holds values from -2464 on; the
// physical values follow the scaling beyond the range (here digital = physical).
TEST(CmdBdfTest, SamplesOutsideTheDigitalRangeAreNotClipped) {
    if (!CorpusPresent({"bdf/edfio__mne_test.bdf"}))
        GTEST_SKIP() << "corpus absent";
    const std::string name = "bdf/edfio__mne_test.bdf";
    const TJsonValue expected =
        TJsonValue::ParseFile(CorpusFile("bdf/expected/edfio__mne_test.bdf.json"));
    const TProgramRun run = Tool({"signal", CorpusFile(name), "--def", "0:(0)", "--format", "csv"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    std::vector<double> values;
    std::size_t pos = 0;
    while (pos < run.Out.size()) {
        const auto end = run.Out.find('\n', pos);
        const std::string line = run.Out.substr(pos, end - pos);
        values.push_back(std::stod(line.substr(line.find(',') + 1)));
        pos = end == std::string::npos ? run.Out.size() : end + 1;
    }
    const auto& v = expected["signals"][0]["values"];
    ASSERT_EQ(static_cast<double>(values.size()), v["sample_count"].Number());
    for (std::size_t k = 0; k < v["first20"].Size(); ++k)
        EXPECT_NEAR(values[k], v["first20"][k].Number(), 1e-10) << k;
    double lowest = values[0];
    for (const double x : values)
        lowest = std::min(lowest, x);
    EXPECT_EQ(lowest, v["digital_observed_min"].Number());
    EXPECT_LT(lowest, 0);
}

// kestrel-tool annotations on the BDF+ hypnogram: its kind and all its 154 annotations.
TEST(CmdBdfTest, AnnotationsListsABdfPlusFile) {
    if (!CorpusPresent({"bdf/edfio__SC4001EC-Hypnogram.bdf"}))
        GTEST_SKIP() << "corpus absent";
    const TProgramRun run =
        Tool({"annotations", "--json", CorpusFile("bdf/edfio__SC4001EC-Hypnogram.bdf")});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const TJsonValue json = TJsonValue::Parse(run.Out);
    EXPECT_EQ(json["kind"].String(), "BDF+C");
    const TJsonValue expected =
        TJsonValue::ParseFile(CorpusFile("bdf/expected/edfio__SC4001EC-Hypnogram.bdf.json"));
    ASSERT_EQ(json["annotations"].Size(), expected["annotations"].Size());
    const auto& last = json["annotations"][json["annotations"].Size() - 1];
    const auto& expectedLast = expected["annotations"][expected["annotations"].Size() - 1];
    EXPECT_EQ(last["text"].String(), expectedLast["text"].String());
    EXPECT_NEAR(last["onset"].Number(), expectedLast["onset"].Number(), 1e-9);
}

// A BDF that uses the whole 24-bit range (as BioSemi and most BDF writers store it) and the
// 16-bit EDF of the same physical signal give the same analysis within 0.1 %: the scale of the
// analysis follows the digital range of the file's samples, so neither is taken as clipped.
TEST(CmdBdfTest, FullRangeBdfAgreesWithItsSixteenBitTwin) {
    TTempDir dir;
    const std::string edf = dir.File("night.edf");
    const std::string bdf = dir.File("night.bdf");
    ASSERT_EQ(Tool({"generate", edf, "--hours", "1", "--rate", "128", "--seed", "4"}).ExitCode, 0);
    const std::string bytes = ReadBytes(edf);
    const int signals = std::stoi(FileFieldText(bytes, edf_field::SignalCount));
    const int records = std::stoi(FileFieldText(bytes, edf_field::DataRecordCount));
    const std::size_t headerBytes = 256 * static_cast<std::size_t>(signals + 1);
    std::string twin = bytes.substr(0, headerBytes);
    Patch(twin, 0,
          "\xFF"
          "BIOSEMI");
    for (int s = 0; s < signals; ++s) {
        ASSERT_EQ(SignalFieldText(bytes, signals, s, edf_field::DigitalMinimum), "-32768  ");
        ASSERT_EQ(SignalFieldText(bytes, signals, s, edf_field::DigitalMaximum), "32767   ");
        PatchSignalField(twin, signals, s, edf_field::DigitalMinimum, "-8388608");
        PatchSignalField(twin, signals, s, edf_field::DigitalMaximum, "8388607");
    }
    // Every 16-bit value d as the 24-bit value of the same physical value.
    const std::size_t samples = (bytes.size() - headerBytes) / 2;
    ASSERT_EQ(samples % static_cast<std::size_t>(records), 0u);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto lo = static_cast<unsigned char>(bytes[headerBytes + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[headerBytes + 2 * i + 1]);
        const int d = static_cast<std::int16_t>(lo | (hi << 8));
        const auto wide = static_cast<std::int32_t>(
            std::llround((d + 32768.0) / 65535.0 * 16777215.0 - 8388608.0));
        for (int b = 0; b < 3; ++b)
            twin += static_cast<char>((wide >> (8 * b)) & 0xFF);
    }
    WriteBytes(bdf, twin);
    const std::vector<std::string> parameters = {"1",      "1.5",     "1.8",   "0.01666",
                                                 "/LP:70", "/HP:0.5", "/Batch"};
    std::vector<double> pib, gain;
    for (const std::string& input : {edf, bdf}) {
        const std::string results = input + "-results.edf";
        std::vector<std::string> args = {input, "2", results};
        args.insert(args.end(), parameters.begin(), parameters.end());
        const TProgramRun run = RunProgramWithArgs(KESTREL_PATH, args);
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        const TProgramRun summary = Tool({"summary", results, "--json"});
        ASSERT_EQ(summary.ExitCode, 0) << summary.Err;
        const TJsonValue row = TJsonValue::Parse(summary.Out)["files"][0];
        pib.push_back(row["pib"].Number());
        gain.push_back(row["gain_median_pct"].Number());
    }
    ASSERT_GT(pib[0], 0);
    ASSERT_GT(gain[0], 0);
    EXPECT_NEAR(pib[1], pib[0], 0.001 * pib[0]);
    EXPECT_NEAR(gain[1], gain[0], 0.001 * gain[0]);
}
