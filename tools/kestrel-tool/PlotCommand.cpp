// kestrel-tool plot: a picture of one night's results, drawn with Qt Charts off screen. Built
// into the module kestrel-tool-plot.so, which kestrel-tool loads for this command alone
// (PlotModule.h).

#include "app/uWorkerThreads.h"
#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "common/udWindowSystem.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/NightPlot.h"
#include "tools/kestrel-tool/PlotModule.h"
#include "tools/kestrel-tool/RecordingSearch.h"
#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace kestrel::tool {

namespace {

constexpr const char* PlotUsage =
    R"(Usage: kestrel-tool plot RESULTS.edf -o NIGHT.png [--width W] [--height H]
                         [--input RECORDING.edf] [--search DIR]... [--hypnogram FILE]
                         [--epoch S] [--stage-codes aasm|rk] [--force]

Draws one night of a Kestrel results file into a PNG image:
  top     SSP (smoothed power) and SS0 (residual power) on a logarithmic axis, with the piB
          level as a dashed line
  middle  Gain in percent, with the seconds marked by any artefact counter ("HF artifact",
          "LF artifact", "Missing signal") as a red band
  bottom  with --hypnogram: the hypnogram as a step plot (W at the top, then R, N1, N2, N3;
          unscored seconds left blank), on the same time axis
The time axis shows the time of day from the start time of the results file.

The powers are shown in the input's unit squared (for example uV**2) when the input
recording is found (its signal's scaling gives the analysis's own conversion, the one of the
piB in the results header, for every digital range): the one given with
--input, else the file the results header names, next to the results file or in a --search
folder (as "kestrel-tool summary" looks for it). When it is not found they are shown on the
analysis scale and the piB line is left out, which the legend says.

Long nights are drawn in bins (about one per two pixels): powers and Gain are bin means, a
bin counts as marked when any of its seconds is.

A results file that is not complete (as "kestrel-tool summary" reports it: a run that failed
or was cancelled, header texts of a run that did not finish, an incomplete input recorded in
its .log) is refused unless --force is given; then it is drawn with a warning.

The image is written under a temporary name in the folder of NIGHT.png and renamed over it
when complete, so a failed run leaves an existing NIGHT.png as it was. NIGHT.png must not be
the results file, its .log or the recording (also under another name or through a link), nor
a folder or anything but a regular file.

Options:
  -o, --output FILE   PNG file to write (required, once)
  --width W           image width in pixels (default 1600, 200..10000)
  --height H          image height in pixels (default 900, 150..10000)
  --input FILE        the analysed recording (for physical units and the piB line); its
                      signal must be found by the label in the results file
  --search DIR        folder in which to look for the recording without --input (repeatable;
                      the results file's own folder is always searched)
  --hypnogram FILE    the night's hypnogram (forms and alignment as in "kestrel-tool summary
                      --help")
  --epoch S           epoch length of a one-stage-per-line hypnogram and of a Compumedics
                      XML file without EpochLength (default 30)
  --stage-codes aasm|rk
                      the numbering of a hypnogram's integer stage codes (see "kestrel-tool
                      summary --help"; not for the NSRR and Compumedics XML files, which
                      have their own); a hypnogram that holds them is refused without it
  --force             draw a results file that is not complete (with a warning)
  --help              this text

Exit code: 0 when the image was written, 1 for a usage error (an unknown option or a malformed
value), 2 when a required argument is missing or empty, -o is given twice, a file cannot be
read (missing, a folder, not a regular file, empty, a header cut short), the records of the
results file cannot be read or its signals are not labelled as the results layout says, in
its order (also with --force) or it is not complete (without --force), the
--input recording lacks the signal, NIGHT.png is refused, or the image cannot be written.
)";

bool ParseInt(std::string_view text, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrel-tool plot: %s\n", message.c_str());
    return 2;
}

struct TPlotOptions {
    std::string ResultsFile, OutputFile, InputFile, Hypnogram;
    std::vector<std::string> SearchDirs;
    bool HaveInput = false, Force = false;
    int Width = 1600, Height = 900;
    double EpochSeconds = 30;
    TStageCodes StageCodes = TStageCodes::None;
};

// The options of the command line; exit code != 0 (with the message written) when they do not
// make a job.
int ParsePlotArguments(int argc, char** argv, TPlotOptions& options) {
    static constexpr TOptionEntry OptionTable[] = {
        {"--output", "-o", true},   {"--width", nullptr, true},  {"--height", nullptr, true},
        {"--input", nullptr, true}, {"--force", nullptr, false}, {"--hypnogram", nullptr, true},
        {"--epoch", nullptr, true}, {"--search", nullptr, true}, {"--stage-codes", nullptr, true},
    };
    const auto arguments = ReadArguments(argc, argv, OptionTable);
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return ReportUnknownOption("plot", arguments.ProblemArgument, PlotUsage);
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool plot: %s needs a value\n",
                     arguments.ProblemArgument == "--output" ? "-o"
                                                             : arguments.ProblemArgument.c_str());
        return 2;
    }
    if (arguments.Count("--output") > 1)
        return Fail("one output file only (-o given twice)");
    for (const auto& [name, value] : arguments.Options) {
        if (name != "--force" && value.empty()) {
            std::fprintf(stderr, "kestrel-tool plot: %s needs a value\n",
                         name == "--output" ? "-o" : name.c_str());
            return 2;
        }
        if (name == "--output") {
            options.OutputFile = value;
        } else if (name == "--width" || name == "--height") {
            int n = 0;
            if (!ParseInt(value, n) || n < (name == "--width" ? 200 : 150) || n > 10000) {
                std::fprintf(stderr, "kestrel-tool plot: bad %s\n", name.c_str());
                return 1;
            }
            (name == "--width" ? options.Width : options.Height) = n;
        } else if (name == "--input") {
            options.InputFile = value;
            options.HaveInput = true;
        } else if (name == "--hypnogram") {
            options.Hypnogram = value;
        } else if (name == "--search") {
            options.SearchDirs.push_back(value);
        } else if (name == "--epoch") {
            if (!ReadEpochSeconds(value, options.EpochSeconds)) {
                std::fprintf(stderr, "kestrel-tool plot: bad --epoch\n");
                return 1;
            }
        } else if (name == "--stage-codes") {
            if (!ReadStageCodes(value, options.StageCodes)) {
                std::fprintf(stderr, "kestrel-tool plot: bad --stage-codes %s: use %s\n",
                             value.c_str(), StageCodeChoices().c_str());
                return 1;
            }
        } else if (name == "--force") {
            options.Force = true;
        }
    }
    if (arguments.Positional.size() > 1) {
        std::fprintf(stderr, "kestrel-tool plot: one results file only\n");
        return 1;
    }
    if (arguments.Positional.empty() || !arguments.Has("--output")) {
        std::fprintf(stderr, "kestrel-tool plot: a results file and -o FILE are needed\n\n%s",
                     PlotUsage);
        return 2;
    }
    options.ResultsFile = arguments.Positional[0];
    return 0;
}

int Plot(const TPlotOptions& options);

int RunPlot(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(PlotUsage, stdout);
        return 0;
    }
    TPlotOptions options;
    if (const int status = ParsePlotArguments(argc, argv, options); status != 0)
        return status;
    return Plot(options);
}

// Every file is checked before anything is drawn: a FIFO would block the reading, and the
// image must replace none of the files the command reads, nor the recordings the header names
// (beside the results file or in a --search folder). The exit code (its message written) of a
// file in the way, else 0.
int CheckPlotInputs(const TPlotOptions& options) {
    for (const std::string* name :
         {&options.ResultsFile, options.HaveInput ? &options.InputFile : nullptr,
          options.Hypnogram.empty() ? nullptr : &options.Hypnogram})
        if (name)
            if (const std::string error = InputError(*name); !error.empty())
                return Fail(error);
    return 0;
}

int CheckPlotFiles(const TPlotOptions& options, const TResultsFile& results) {
    const std::string& resultsFile = options.ResultsFile;
    const std::vector<std::string> recordings =
        options.HaveInput
            ? std::vector<std::string>{}
            : RecordingCandidates(resultsFile, results.Header.InputFile, options.SearchDirs);
    common::TRunFiles runFiles;
    runFiles.Add(common::TFileRole::Input, resultsFile, "the results file");
    runFiles.Add(common::TFileRole::Input, common::CompanionFileName(resultsFile, ".log"),
                 "the log file");
    runFiles.Add(common::TFileRole::Recording, options.HaveInput ? options.InputFile : "");
    for (const auto& recording : recordings)
        runFiles.Add(common::TFileRole::Recording, recording);
    runFiles.Add(common::TFileRole::Hypnogram, options.Hypnogram);
    runFiles.Add(common::TFileRole::Picture, options.OutputFile);
    return RefuseRunFiles("plot", runFiles);
}

// Whether the night can be drawn: analysed seconds, complete (or --force), the recording
// found when it was given. The exit code (its message written) when not, else 0.
int CheckPlotNight(const TPlotOptions& options, const TResultsFile& results,
                   const TRecordingSignal& recording, const std::string& recordingProblem) {
    const std::string& resultsFile = options.ResultsFile;
    if (!results.Readable || results.Traces.Seconds <= 0)
        return Fail(resultsFile + ": " +
                    (results.Problem.empty() ? "no seconds analysed" : results.Problem));
    if (!results.Complete()) {
        if (!options.Force)
            return Fail(resultsFile + " is not complete: " + results.Problem +
                        " (--force draws it all the same)");
        std::fprintf(stderr, "kestrel-tool plot: warning: %s is not complete: %s\n",
                     resultsFile.c_str(), results.Problem.c_str());
    }
    const bool found = !recording.File.empty();
    if (options.HaveInput && !found)
        return Fail(recordingProblem);
    // Without the recording the legend says so; with it, the note says why its end was not
    // taken.
    if (found && !results.EndNote.empty())
        std::fprintf(stderr, "kestrel-tool plot: note: %s: %s\n", resultsFile.c_str(),
                     results.EndNote.c_str());
    return 0;
}

// The stage of every second of the night from the hypnogram, with its warnings; the exit
// code (its message written) when it cannot be read, else 0.
int ReadPlotStages(const TPlotOptions& options, const TResultsFile& results,
                   std::vector<TSleepStage>& stages) {
    std::string error;
    if (!ReadCommandStages("plot", options.Hypnogram, options.EpochSeconds, options.StageCodes,
                           results.Header.StartDateTime, results.Traces.Seconds, stages, error))
        return Fail(error);
    return 0;
}

// Qt needs a platform and a file descriptor for each of its threads; without them it ends the
// program. Without a display that answers the offscreen platform draws into memory. Run so, in
// a batch job or on a server without a session, Qt notes that it made its own runtime folder:
// that says nothing to the user of a picture, so the note is dropped. Answers the drawing
// threads Qt may start, 0 when there are none (the message written).
unsigned PrepareQt() {
    const unsigned threads = common::WindowSystemThreadBudget("kestrel-tool plot", stderr);
    if (threads == 0)
        return 0;
    (void)common::PrepareDrawingPlatform("kestrel-tool plot", stderr);
    static QtMessageHandler previousHandler = nullptr;
    previousHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (type == QtWarningMsg && message.startsWith("QStandardPaths: XDG_RUNTIME_DIR"))
                return;
            if (previousHandler != nullptr)
                previousHandler(type, context, message);
            else
                std::fprintf(stderr, "%s\n", qPrintable(message));
        });
    return threads;
}

// Encoded in memory, then written under a temporary name in the same folder and renamed over
// the target when complete, so that a failure of the file system says its reason.
int WritePicture(const std::string& outputFile, const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return Fail("Cannot write " + outputFile + ": the PNG image could not be encoded");
    try {
        common::WriteFileSafely(
            outputFile, std::string_view(png.constData(), static_cast<std::size_t>(png.size())));
    } catch (const common::ESafeFile& e) {
        return Fail(e.what());
    }
    return 0;
}

int Plot(const TPlotOptions& options) {
    if (const int refused = CheckPlotInputs(options); refused != 0)
        return refused;
    // The recording gives the end of the night, the physical units and the piB line: the one
    // given with --input, else the one the header names, beside the results file or in a
    // --search folder (as "kestrel-tool summary" looks for it), the first that holds the
    // signal. Not found, the picture says so.
    TRecordingSignal recording;
    std::string recordingProblem;
    const TResultsFile results =
        ReadResultsNight(options.ResultsFile, options.HaveInput ? options.InputFile : "",
                         options.SearchDirs, false, recording, recordingProblem);
    if (const int refused = CheckPlotFiles(options, results); refused != 0)
        return refused;
    if (const int failed = CheckPlotNight(options, results, recording, recordingProblem);
        failed != 0)
        return failed;
    std::vector<TSleepStage> stages;
    if (!options.Hypnogram.empty())
        if (const int failed = ReadPlotStages(options, results, stages); failed != 0)
            return failed;

    const unsigned threads = PrepareQt();
    if (threads == 0)
        return 2;
    int qtArgc = 1;
    char qtName[] = "kestrel-tool";
    char* qtArgv[] = {qtName, nullptr};
    QApplication app(qtArgc, qtArgv);
    if (app::StartWorkerThreads(static_cast<int>(threads)) == 0)
        return Fail("out of memory: cannot start a drawing thread");

    const bool found = !recording.File.empty();
    const std::string& inputFile = results.Header.InputFile;
    TNightPlotInput picture;
    picture.Results = &results;
    picture.PhysicalFactor = found ? recording.PowerFactor : 0;
    if (!found)
        picture.PiBNote = "piB left out: recording " +
                          (inputFile.empty() ? std::string("unknown") : inputFile) + " not found";
    picture.Stages = options.Hypnogram.empty() ? nullptr : &stages;
    picture.Width = options.Width;
    picture.Height = options.Height;
    const QImage image = DrawNight(picture);
    if (image.isNull())
        return Fail("out of memory: no image of " + std::to_string(options.Width) + " x " +
                    std::to_string(options.Height) + " pixels can be made");
    return WritePicture(options.OutputFile, image);
}

} // namespace

} // namespace kestrel::tool

// The module's entry (PlotModule.h). No exception leaves the module: running out of memory, or
// another failure that nothing answered, ends with a message and exit code 2.
extern "C" __attribute__((visibility("default"))) int KestrelToolPlot(int argc, char** argv) {
    return kestrel::common::ExitCodeOf("kestrel-tool plot",
                                       [&] { return kestrel::tool::RunPlot(argc, argv); });
}

// The type the loader expects.
static_assert(std::is_same_v<decltype(&KestrelToolPlot), kestrel::tool::TPlotCommand>);
