// kestrel-tool plot, run as a program: the PNG is written with the asked size.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/tools/ResultsFixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

int RunPlot(const std::string& arguments) {
    const std::string command =
        std::string("'") + KESTREL_TOOL_PATH + "' plot " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& path) {
    return "'" + path + "'";
}

// Width and height from the PNG's IHDR chunk (big-endian at bytes 16 and 20); -1 when the file
// is not a PNG.
std::pair<long, long> PngSize(const std::string& path) {
    const std::string bytes = ReadBytes(path, 64);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {-1, -1};
    auto be32 = [&](std::size_t at) {
        long v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = v * 256 + static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// About five hours from 22:30 with a slow gain wave, a power wave and an artefact stretch.
TResultsNightSpec Night() {
    TResultsNightSpec spec;
    spec.Records = 10;
    spec.DataSeconds = 17500;
    spec.HF = [](std::int64_t g) { return std::int16_t(g >= 4000 && g < 4300 ? 14 : 0); };
    spec.Missing = [](std::int64_t g) { return std::int16_t(g >= 17500 ? 7 : 0); };
    spec.Gain = [](std::int64_t g) {
        return std::int16_t(std::lround(400 + 250 * std::sin(static_cast<double>(g) / 1500)));
    };
    // Log-float codes: 16000 is about 0.0001 x e^16 = 889 on the analysis scale.
    spec.SSP = [](std::int64_t g) {
        return std::int16_t(std::lround(16000 + 1500 * std::sin(static_cast<double>(g) / 2500)));
    };
    spec.SS0 = [](std::int64_t g) {
        return std::int16_t(std::lround(15300 + 1500 * std::sin(static_cast<double>(g) / 2500)));
    };
    return spec;
}

} // namespace

TEST(CmdPlotTest, WritesAPngOfTheAskedSize) {
    TTempDir dir;
    const std::string results = dir.File("night1.edf");
    WriteResultsNight(results, Night());
    WriteBytes(dir.File("input.edf"),
               BuildEdf(MakeEdfSpec({MakeSignal("EEG Fpz-Cz", 256, "uV", "-500", "500")}),
                        std::vector<TEdfRecordSpec>(2)));

    const std::string png = dir.File("night1.png");
    ASSERT_EQ(RunPlot(Quote(results) + " -o " + Quote(png) + " --width 1200 --height 700" +
                      " --input " + Quote(dir.File("input.edf"))),
              0);
    EXPECT_EQ(PngSize(png), std::make_pair(1200L, 700L));
    // Kept for a look when asked (KESTREL_KEEP_PLOT=folder).
    if (const char* keep = std::getenv("KESTREL_KEEP_PLOT"))
        std::filesystem::copy_file(png, std::filesystem::path(keep) / "night1.png",
                                   std::filesystem::copy_options::overwrite_existing);

    const std::string small = dir.File("small.png");
    ASSERT_EQ(RunPlot(Quote(results) + " -o " + Quote(small)), 0);
    EXPECT_EQ(PngSize(small), std::make_pair(1600L, 900L));
}

TEST(CmdPlotTest, ErrorsAndUsage) {
    TTempDir dir;
    EXPECT_EQ(RunPlot("--help"), 0);
    EXPECT_EQ(RunPlot(Quote(dir.File("x.edf"))), 2); // no -o
    EXPECT_EQ(RunPlot(Quote(dir.File("x.edf")) + " -o " + Quote(dir.File("x.png"))), 2);
    const std::string results = dir.File("n.edf");
    WriteResultsNight(results, Night());
    EXPECT_EQ(RunPlot(Quote(results) + " -o " + Quote(dir.File("x.png")) + " --width 5"), 1);
    EXPECT_EQ(RunPlot(Quote(results) + " -o " + Quote(dir.File("x.png")) + " --height abc"), 1);
    EXPECT_EQ(RunPlot(Quote(results) + " -o " + Quote(dir.File("no/such/folder/x.png"))), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.png")));
}
