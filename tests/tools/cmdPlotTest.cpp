// kestrel-tool plot, run as a program: the PNG is written with the asked size, the recording is
// found as summary finds it; and the picture's lanes, drawn in the test, line up.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/tools/ResultsFixture.h"
#include "tools/kestrel-tool/NightPlot.h"
#include "tools/kestrel-tool/RecordingSearch.h"
#include "tools/kestrel-tool/ResultsFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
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

// A recording with the analysed signal of Night() (the physical range gives the units).
void WriteRecording(const std::string& path, const std::string& label = "EEG Fpz-Cz",
                    const std::string& range = "500") {
    WriteBytes(path, BuildEdf(MakeEdfSpec({MakeSignal(label, 256, "uV", "-" + range, range)}),
                              std::vector<TEdfRecordSpec>(2)));
}

// The Qt application the pictures drawn in this test need (off screen without a display).
void EnsureApplication() {
    if (QApplication::instance())
        return;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "cmdPlotTest";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives to the end of the test program
}

// The columns of image within area (and 3 pixels around it) that are grey from near its top to
// near its bottom: the time axis's grid lines and the plot area's edge line. Series and the red
// artefact band are coloured, and no series fills a column.
std::set<int> GridColumns(const QImage& image, const QRectF& area) {
    std::set<int> columns;
    const int top = static_cast<int>(std::ceil(area.top())) + 2;
    const int bottom = static_cast<int>(std::floor(area.bottom())) - 2;
    const int first = std::max(0, static_cast<int>(area.left()) - 3);
    const int last = std::min(image.width() - 1, static_cast<int>(area.right()) + 3);
    for (int x = first; x <= last; ++x) {
        int grey = 0;
        for (int y = top; y <= bottom; ++y) {
            const QColor c = image.pixelColor(x, y);
            const int hi = std::max({c.red(), c.green(), c.blue()});
            const int lo = std::min({c.red(), c.green(), c.blue()});
            grey += hi - lo <= 12 && hi < 248;
        }
        if (grey * 10 >= (bottom - top + 1) * 9)
            columns.insert(x);
    }
    return columns;
}

} // namespace

TEST(NightPlotTest, LanesShareThePlotAreaEdges) {
    EnsureApplication();
    TTempDir dir;
    const std::string file = dir.File("night1.edf");
    // Flat traces and one stage: no line of a series crosses a grid line of the time axis.
    TResultsNightSpec spec = Night();
    spec.HF = nullptr;
    spec.Gain = [](std::int64_t) { return std::int16_t(300); };
    spec.SSP = [](std::int64_t) { return std::int16_t(16000); };
    spec.SS0 = [](std::int64_t) { return std::int16_t(15300); };
    WriteResultsNight(file, spec);
    const kestrel::tool::TResultsFile results = kestrel::tool::ReadResultsFile(file);
    ASSERT_TRUE(results.Readable);
    const std::vector<kestrel::tool::TSleepStage> stages(
        static_cast<std::size_t>(results.Traces.Seconds), kestrel::tool::TSleepStage::N2);

    struct TCase {
        const char* Name;
        int Width, Height;
        double Factor; // 0: analysis scale, labels such as "1e+07"
    };
    for (const TCase& row :
         {TCase{"analysis scale", 1600, 900, 0}, TCase{"physical, small", 700, 420, 2.5e-3},
          TCase{"physical, wide", 2400, 1000, 40}}) {
        SCOPED_TRACE(row.Name);
        kestrel::tool::TNightPlotInput input;
        input.Results = &results;
        input.PhysicalFactor = row.Factor;
        input.Stages = &stages;
        input.Width = row.Width;
        input.Height = row.Height;
        kestrel::tool::TNightPlotLayout layout;
        const QImage image = kestrel::tool::DrawNight(input, &layout);
        ASSERT_EQ(image.width(), row.Width);
        ASSERT_EQ(image.height(), row.Height);
        ASSERT_EQ(layout.PlotAreas.size(), 3u);
        ASSERT_EQ(layout.NaturalAreas.size(), 3u);

        double widestLabels = 0;
        for (const QRectF& area : layout.NaturalAreas)
            widestLabels = std::max(widestLabels, area.left());
        const QRectF& top = layout.PlotAreas[0];
        EXPECT_EQ(top.left(), std::round(top.left())) << "whole pixels";
        EXPECT_EQ(top.right(), std::round(top.right())) << "whole pixels";
        // Room for the widest axis labels, and no more than a pixel besides.
        EXPECT_GE(top.left(), widestLabels);
        EXPECT_LT(top.left(), widestLabels + 1);
        const std::set<int> grid = GridColumns(image, top);
        // The plot area's left edge and a grid line at each hour from 23:00 to 03:00.
        EXPECT_GE(grid.size(), 6u);
        for (std::size_t lane = 1; lane < 3; ++lane) {
            SCOPED_TRACE("lane " + std::to_string(lane));
            EXPECT_EQ(layout.PlotAreas[lane].left(), top.left());
            EXPECT_EQ(layout.PlotAreas[lane].right(), top.right());
            EXPECT_LT(layout.PlotAreas[lane].top(), layout.PlotAreas[lane].bottom());
            // What is drawn lines up, not only the rectangles reported.
            EXPECT_EQ(GridColumns(image, layout.PlotAreas[lane]), grid);
        }
    }
}

TEST(CmdPlotTest, FindsTheRecordingAsSummaryDoes) {
    TTempDir dir;
    const std::filesystem::path& root = dir.Path();
    for (const char* folder : {"beside", "results", "recordings", "empty", "other"})
        std::filesystem::create_directories(root / folder);
    auto file = [&](const std::string& name) { return (root / name).string(); };
    const TResultsNightSpec spec = Night();
    // Each results folder holds the same results file; the picture names only the file.
    for (const char* folder : {"beside", "results", "other"})
        WriteResultsNight(file(std::string(folder) + "/night.edf"), spec);
    WriteRecording(file("beside/" + spec.InputFile));
    WriteRecording(file("recordings/" + spec.InputFile));
    // A file of that name without the signal comes first in the search and is passed over.
    WriteRecording(file("other/" + spec.InputFile), "EEG Pz-Oz");
    WriteRecording(file("given.edf"), "EEG Fpz-Cz", "200");

    auto plot = [&](const std::string& results, const std::string& options,
                    const std::string& png) {
        EXPECT_EQ(RunPlot(Quote(file(results)) + " -o " + Quote(file(png)) + options), 0) << png;
        return ReadBytes(file(png));
    };
    const std::string withInput =
        plot("results/night.edf", " --input " + Quote(file("beside/" + spec.InputFile)), "a.png");
    ASSERT_FALSE(withInput.empty());
    const std::string notFound = plot("results/night.edf", "", "b.png");
    EXPECT_NE(notFound, withInput) << "without the recording: analysis scale, no piB line";
    EXPECT_EQ(plot("results/night.edf", " --search " + Quote(file("empty")), "c.png"), notFound);

    EXPECT_EQ(plot("beside/night.edf", "", "d.png"), withInput);
    EXPECT_EQ(plot("results/night.edf",
                   " --search " + Quote(file("empty")) + " --search " + Quote(file("recordings")),
                   "e.png"),
              withInput);
    EXPECT_EQ(plot("other/night.edf", " --search " + Quote(file("recordings")), "f.png"),
              withInput);
    EXPECT_EQ(plot("other/night.edf", "", "g.png"), notFound);

    // --input wins over a recording that would be found.
    const std::string given =
        plot("results/night.edf", " --input " + Quote(file("given.edf")), "h.png");
    EXPECT_NE(given, withInput);
    EXPECT_EQ(plot("beside/night.edf", " --input " + Quote(file("given.edf")), "i.png"), given);
}

TEST(NightPlotTest, LegendSaysWhyPiBIsLeftOut) {
    EnsureApplication();
    TTempDir dir;
    WriteResultsNight(dir.File("night1.edf"), Night());
    const kestrel::tool::TResultsFile results =
        kestrel::tool::ReadResultsFile(dir.File("night1.edf"));
    ASSERT_TRUE(results.Readable);
    kestrel::tool::TNightPlotInput input;
    input.Results = &results;
    input.Width = 800;
    input.Height = 500;
    input.PiBNote = "piB left out: recording night1.edf not found";

    kestrel::tool::TNightPlotLayout layout;
    (void)kestrel::tool::DrawNight(input, &layout);
    EXPECT_EQ(layout.PowerAxisTitle, QStringLiteral("power (analysis scale)"));
    EXPECT_EQ(layout.PowerLegend,
              (QStringList{"SSP", "SS0", QString::fromStdString(input.PiBNote)}));

    input.PhysicalFactor = 2.5e-3;
    layout = {};
    (void)kestrel::tool::DrawNight(input, &layout);
    EXPECT_EQ(layout.PowerAxisTitle, QStringLiteral("power (uV**2)"));
    EXPECT_EQ(layout.PowerLegend, (QStringList{"SSP", "SS0", "piB 123.45 uV**2"}));
}

TEST(RecordingSearchTest, BesideTheResultsFirstThenEachFolderInTurn) {
    TTempDir dir;
    const std::filesystem::path& root = dir.Path();
    for (const char* folder : {"r", "a", "b", "c"})
        std::filesystem::create_directories(root / folder);
    WriteBytes((root / "r" / "n.edf").string(), "x");
    WriteBytes((root / "b" / "n.edf").string(), "x");
    std::filesystem::create_directories(root / "c" / "n.edf"); // a folder is no recording
    const std::string results = (root / "r" / "n-mc.edf").string();
    const std::vector<std::string> dirs{(root / "a").string(), (root / "b").string(),
                                        (root / "c").string(), (root / "missing").string()};
    EXPECT_EQ(kestrel::tool::RecordingCandidates(results, "n.edf", dirs),
              (std::vector<std::string>{(root / "r" / "n.edf").string(),
                                        (root / "b" / "n.edf").string()}));
    EXPECT_TRUE(kestrel::tool::RecordingCandidates(results, "", dirs).empty());
    EXPECT_TRUE(kestrel::tool::RecordingCandidates(results, "other.edf", dirs).empty());
}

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

    // The default size, drawn as in a batch job: no display, no session. Nothing but the
    // picture's own messages reaches stderr (none here), not Qt's note about the missing
    // runtime folder.
    const std::string small = dir.File("small.png");
    const auto run = RunAndCapture("env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR " +
                                   ShellQuote(KESTREL_TOOL_PATH) + " plot " + Quote(results) +
                                   " -o " + Quote(small));
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(PngSize(small), std::make_pair(1600L, 900L));
}

// A DISPLAY and WAYLAND_DISPLAY without a server (a stale display over ssh): the picture is
// drawn off screen with a note, the same picture as without a display.
TEST(CmdPlotTest, AnUnreachableDisplayDrawsOffScreen) {
    TTempDir dir;
    const std::string results = dir.File("night1.edf");
    WriteResultsNight(results, Night());
    const std::string plot = ShellQuote(KESTREL_TOOL_PATH) + " plot " + Quote(results) + " -o ";
    const auto without =
        RunAndCapture("env -u DISPLAY -u WAYLAND_DISPLAY " + plot + Quote(dir.File("without.png")));
    ASSERT_EQ(without.ExitCode, 0) << without.Err;
    std::string display;
    const auto unreachable = RunAndCapture(UnreachableDisplayEnvironment(dir, display) + plot +
                                           Quote(dir.File("unreachable.png")));
    EXPECT_EQ(unreachable.ExitCode, 0) << unreachable.Err;
    EXPECT_EQ(unreachable.Err.find("kestrel-tool plot: cannot open the display " + display + " ("),
              0u)
        << unreachable.Err;
    EXPECT_NE(unreachable.Err.find("; drawing off screen\n"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir.File("unreachable.png")), ReadBytes(dir.File("without.png")));
}

// With few file descriptors the picture is drawn or the command ends with exit code 2 and a
// message, never with a signal (Qt and GLib end the program when a thread gets no
// descriptor), and nothing is left of a picture not drawn.
TEST(CmdPlotTest, FewFileDescriptorsEndWithAMessage) {
    TTempDir dir;
    const std::string results = dir.File("night1.edf");
    WriteResultsNight(results, Night());
    const std::string png = dir.File("night1.png");
    for (const int limit : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 64}) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        std::filesystem::remove(png);
        const auto run = RunAndCapture(WithDescriptorLimit(
            limit, ShellQuote(KESTREL_TOOL_PATH) + " plot " + Quote(results) + " -o " + Quote(png),
            "QT_QPA_PLATFORM=offscreen"));
        // With three, all held by the standard streams, the dynamic loader cannot open the
        // program's libraries and ends it (127) before it starts.
        if (limit == 3 && run.ExitCode == 127) {
            EXPECT_NE(run.Err.find("error while loading shared libraries"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 2) << run.ExitCode << "\n" << run.Err;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        if (run.ExitCode == 0) {
            EXPECT_EQ(PngSize(png), std::make_pair(1600L, 900L));
            EXPECT_EQ(names, (std::vector<std::string>{"night1.edf", "night1.png"}));
        } else {
            EXPECT_TRUE(run.Err.find("kestrel-tool plot: too few file descriptors available") ==
                            0 ||
                        run.Err.find("Too many open files") != std::string::npos)
                << run.Err;
            EXPECT_EQ(names, std::vector<std::string>{"night1.edf"});
        }
        if (limit == 64) {
            EXPECT_EQ(run.ExitCode, 0) << run.Err;
        }
    }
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

    // A recording whose physical range overflows gives no factor, and the message says why.
    WriteRecording(dir.File("wide.edf"), "EEG Fpz-Cz", "9e307");
    const std::string command = std::string("'") + KESTREL_TOOL_PATH + "' plot " + Quote(results) +
                                " -o " + Quote(dir.File("x.png")) + " --input " +
                                Quote(dir.File("wide.edf")) + " 2>" + Quote(dir.File("err.txt"));
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(ReadBytes(dir.File("err.txt")).find("has no signal \"EEG Fpz-Cz\""),
              std::string::npos)
        << ReadBytes(dir.File("err.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.png")));

    // Signals out of the layout's order are refused, also with --force, with the reason.
    std::string bytes = ReadBytes(results);
    PatchSignalField(bytes, 14, 11, edf_field::Label, "GainJump");
    PatchSignalField(bytes, 14, 12, edf_field::Label, "Gain");
    WriteBytes(results, bytes);
    const int swapped =
        std::system((std::string("'") + KESTREL_TOOL_PATH + "' plot " + Quote(results) + " -o " +
                     Quote(dir.File("x.png")) + " --force 2>" + Quote(dir.File("err.txt")))
                        .c_str());
    EXPECT_TRUE(WIFEXITED(swapped) && WEXITSTATUS(swapped) == 2);
    EXPECT_NE(ReadBytes(dir.File("err.txt"))
                  .find("signal 12 is \"GainJump\" where the results layout has \"Gain\""),
              std::string::npos)
        << ReadBytes(dir.File("err.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.png")));
}
