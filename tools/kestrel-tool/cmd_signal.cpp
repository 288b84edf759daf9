// kestrel-tool signal: reads a combination signal of one or more EDF/EDF+ files through the
// combination layer and writes its samples (or, for an annotation signal, its annotations).

#include "combi/uEDFSignalCombi.h"
#include "combi/uRegExpr.h"
#include "common/uHPDateTime.h"
#include "common/udSafeFile.h"
#include "edf/uDataFile.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"
#include "tools/kestrel-tool/ToolTexts.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using kestrel::tool::Digits;
using namespace kestrel;

// Reads one combination signal from a list of EDF files and writes its samples or annotations to
// standard output, with a summary on standard error. RunSignal parses the command line into
// TOptions and RunWithOptions does the job: it fills the files list, adds the definition to the
// signal array, sets the span and then branches on the kind of signal. Samples are read in two
// passes, first to count and then to write, with a rewind between them; annotations need one read.
// Output gathers in a TOutput, which writes its last part when it is destroyed. Problems end as an
// exit code through UsageError, MissingArgument or Failure.
void PrintSignalUsage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: kestrel-tool signal FILE... --def DEFINITION [--filters \"TEXT\"]\n"
        "                           [--from SECONDS] [--to SECONDS] [--no-widen]\n"
        "                           [--format text|csv|f64le]\n"
        "\n"
        "Opens the files into a files list in the given order, builds the combination signal\n"
        "DEFINITION (such as 0:(2-5) or 0:(2);1:(-2): file index, then signal numbers from 0)\n"
        "and writes its samples to standard output, read block by block to the end.\n"
        "\n"
        "  --def DEFINITION  the combination signal (required)\n"
        "  --filters TEXT    filter chain such as \"HP(1/0.5) LP(1/30)\"; for an annotation\n"
        "                    signal the selection pattern such as \"(Apnea)&(Central)\"\n"
        "  --from SECONDS    start of the span, seconds from the files list's start time\n"
        "                    (default: the start of the recording)\n"
        "  --to SECONDS      end of the span, seconds from the files list's start time\n"
        "                    (default: the end of the recording)\n"
        "  --no-widen        do not widen the window by one sample at each end\n"
        "  --format FORMAT   text: one value per line, 17 significant digits (default);\n"
        "                    csv: time of the sample's interval start in seconds from the\n"
        "                    files list's start, and value; f64le: little-endian doubles\n"
        "\n"
        "Before the samples, standard error shows the label, physical dimension, sampling\n"
        "rate, range maximum and minimum, and the number of stretches and samples. An\n"
        "annotation signal prints onset (seconds from the files list's start), duration and\n"
        "text of each annotation found, separated by tabs.\n"
        "\n"
        "Exit codes: 0 success, 1 usage error (an unknown option or a malformed value), 2 no\n"
        "file or no definition given (or an empty one), a file that cannot be opened\n"
        "(missing, a folder, not a regular file such as a FIFO, empty, not EDF), a definition\n"
        "that is not valid, a filter text that does not parse, sources that cannot be\n"
        "combined (sampling rates, base dimensions), a read error, or a file that holds\n"
        "fewer records than its header says or ends in a record cut short (the samples\n"
        "present are written all the same, and standard error says what is missing).\n");
}

// Accepts a text only if the whole of it is one finite number: "1e3" gives 1000 and "-5" gives -5,
// while "", "10s", " 10" and "+10" give nothing. from_chars does not depend on the locale, so the
// decimal sign is a point everywhere.
std::optional<double> ReadSeconds(const char* text) {
    double value = 0;
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, value);
    // The end check refuses trailing characters such as the "s" of "10s". The isfinite check is
    // needed because from_chars also reads "inf" and "nan" as numbers.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The job as the command line describes it; the initial values are the defaults for options that
// were not given.
struct TOptions {
    std::vector<std::string> Files;
    std::string Definition;
    // Tells a missing --def from one given with an empty text, which get different messages.
    bool HasDefinition = false;
    std::string Filters;
    // Empty means the option was not given. A plain 0 could not say that, since 0 is a valid
    // offset meaning the start time of the files list.
    std::optional<double> From;
    std::optional<double> To;
    bool Widen = true;
    std::string Format = "text";
};

// Returns the exit code it was given, so a caller can report and leave in one statement. The
// default of 1 is for unknown options and malformed values.
int UsageError(const std::string& message, int exitCode = 1) {
    std::fprintf(stderr, "kestrel-tool signal: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kestrel-tool signal --help'.\n");
    return exitCode;
}

// A required argument that is missing or empty: the job cannot be done.
int MissingArgument(const std::string& message) {
    return UsageError(message, 2);
}

// Reports a problem with the job itself, not with the command's syntax, so it gives 2 and no hint
// about --help.
int Failure(const std::string& message) {
    // Works on a copy with the line breaks at its end removed, since a message taken from
    // elsewhere may end in one and the format below adds its own. Breaks inside the text stay.
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::fprintf(stderr, "kestrel-tool signal: %s\n", text.c_str());
    return 2;
}

// Only exactly 1 takes the singular: "1 signal", but "0 signals" and "2 signals".
std::string CountText(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Why the combination array refused a definition, read by the same rules: a term is
// FILE:(SIGNALS) with terms joined by ";", SIGNALS signal numbers joined by "+" and "-", files
// and signals counted from 0 ("signal 2 of file 0 does not exist: it has 2 signals, 0 to 1").
std::string DefinitionProblem(const std::string& definition, edf::TCustomEDFFilesList& list) {
    // Returns a view into the text it is given, without blanks and tabs at either end. The view is
    // valid only as long as that text, here the definition, exists.
    auto trimmed = [](std::string_view text) {
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return std::string_view();
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    const std::string_view text(definition);
    std::size_t pos = 0;
    // The "<=" lets a last, empty term be looked at: in "0:(2);" the position after the semicolon
    // is 6, equal to the size, and the empty term is then reported as having no ":".
    while (pos <= text.size()) {
        std::size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos)
            semi = text.size();
        const std::string_view term = trimmed(text.substr(pos, semi - pos));
        pos = semi + 1;
        const std::string quoted = "\"" + std::string(term) + "\"";
        const std::size_t colon = term.find(':');
        if (colon == std::string_view::npos)
            return "the term " + quoted + " has no \":\" after its file number (as in 0:(2))";
        const std::string_view fileText = trimmed(term.substr(0, colon));
        // At most 9 digits are let through, so the largest number, 999999999, fits an int and the
        // stoi below cannot overflow or meet a character that is no digit.
        if (fileText.empty() || fileText.size() > 9 ||
            fileText.find_first_not_of("0123456789") != std::string_view::npos)
            return "the term " + quoted + " does not start with a file number";
        const int file = std::stoi(std::string(fileText));
        if (file >= list.FileCount())
            return "file " + std::to_string(file) +
                   " does not exist: " + CountText(list.FileCount(), "file is", "files are") +
                   " given, 0 to " + std::to_string(list.FileCount() - 1);
        // The rest is not trimmed at its front, so "0: (2)" is reported as lacking parentheses
        // right after the colon. Blanks after the closing parenthesis are already gone with the
        // trimmed term.
        const std::string_view rest = term.substr(colon + 1);
        if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
            return "the signals of file " + std::to_string(file) + " in " + quoted +
                   " are not in parentheses right after the \":\"";
        const std::string_view signals = rest.substr(1, rest.size() - 2);
        const int count = list.Files(file).SignalsCount();
        std::size_t i = 0;
        // Steps over signs and whole numbers. Signs are not checked for their order, and an empty
        // "()" passes through without a message, so such a term is not explained here.
        while (i < signals.size()) {
            const char c = signals[i];
            if (c == '+' || c == '-') {
                ++i;
                continue;
            }
            if (c < '0' || c > '9')
                return "\"" + std::string(1, c) + "\" in " + quoted +
                       " is no signal number, \"+\" or \"-\"";
            std::size_t end = i;
            while (end < signals.size() && signals[end] >= '0' && signals[end] <= '9')
                ++end;
            const std::string number(signals.substr(i, end - i));
            // The length is tested first, so stoll sees at most 9 digits. With 2 signals in file
            // 0, "0:(2)" stops here, as 2 >= 2, and the message ends in "0 to 1"; for a file
            // without signals the range is left out, as it would read "0 to -1".
            if (number.size() > 9 || std::stoll(number) >= count)
                return "signal " + number + " of file " + std::to_string(file) +
                       " does not exist: it has " + CountText(count, "signal", "signals") +
                       (count > 0 ? ", 0 to " + std::to_string(count - 1) : std::string());
            i = end;
        }
        if (semi == text.size())
            break;
    }
    // Reached when each term could be read and its file and signals exist, so what remains is the
    // way the signals are combined.
    return "its signals cancel out, an annotation signal is subtracted, or annotation signals "
           "and ordinary signals are mixed";
}

// The samples on their way to standard output, written in blocks. A block that cannot be
// written ends the writing (Failed); main reports the failure.
class TOutput {
public:
    // Writes what is still in the buffer. This also happens when an exception leaves
    // RunWithOptions, so samples gathered before a read error reach standard output before the
    // error message is written.
    ~TOutput() { Flush(); }
    void Add(std::string_view text) {
        m_Buffer.append(text);
        // The limit is 1 MiB (1048576 bytes). It is tested after appending, so the buffer can
        // exceed it by the length of the last text.
        if (m_Buffer.size() > (1u << 20))
            Flush();
    }
    // Takes the bytes out by shifting, lowest first, so the result is little-endian on any host:
    // 1.0 has the bits 3FF0000000000000 and becomes 00 00 00 00 00 00 F0 3F.
    void AddDouble(double value) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
        char bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        Add(std::string_view(bytes, 8));
    }
    // After one failure nothing more is written, but the buffer is still cleared, so later calls
    // to Add cannot make it grow without end.
    void Flush() {
        if (!m_Failed && !kestrel::common::WriteStandardOutput(m_Buffer))
            m_Failed = true;
        m_Buffer.clear();
    }
    // Tells of a failure only once a block has been flushed; text still in the buffer has not been
    // tried.
    bool Failed() const { return m_Failed; }

private:
    std::string m_Buffer;
    bool m_Failed = false;
};

// Adds the files to list; the exit code of a file that cannot be read (its message written),
// else 0.
int AddFiles(const std::vector<std::string>& files, edf::TEDFFilesList& list) {
    // Stops at the first file that is refused, since a gap would shift the file numbers that the
    // definition counts.
    for (const auto& name : files) {
        // Checked first: a FIFO would block the reading, and the stream's texts name no reason.
        if (const std::string error = kestrel::tool::InputError(name); !error.empty())
            return Failure(error);
        int index = -1;
        std::string refused;
        // A refusal can come as a negative index or as an exception. Both end in the same
        // variables, so one message below serves for either.
        try {
            index = list.AddFile(name, false, false, true);
            if (index < 0)
                refused = list.ErrorMessages().Text();
        } catch (const std::exception& e) {
            refused = e.what();
        }
        if (index < 0) {
            // A text about a header cut short says more precisely what is wrong, so it takes
            // precedence over the list's own reason.
            const std::string cut = edf::HeaderCutTextOf(name);
            return Failure("Cannot open input " + name + ": " + (cut.empty() ? refused : cut));
        }
    }
    return 0;
}

// A recording cut short is read as far as it goes, but the job is not complete: each one is
// named on standard error; true when there is one.
bool ReportCutFiles(edf::TEDFFilesList& list) {
    bool incomplete = false;
    // Goes on after the first incomplete file, so that each one is named.
    for (int i = 0; i < list.FileCount(); ++i) {
        const std::string missing = edf::MissingRecordsText(list.Files(i));
        if (missing.empty())
            continue;
        std::fprintf(stderr, "kestrel-tool signal: %s %s\n", list.Files(i).FileName().c_str(),
                     missing.c_str());
        incomplete = true;
    }
    return incomplete;
}

// The span to read: the whole files list, or --from and --to seconds from its start.
void SetSpan(combi::TEDFCombiSignalArray& array, edf::TEDFFilesList& list,
             const TOptions& options) {
    // Both times must exist, which RunWithOptions checks before it gets here. --from and --to are
    // each counted from the start of the files list, so --to is no length: --from 10 --to 40 spans
    // 30 seconds.
    common::IHPDateTimePtr start = common::MakeHPDateTime(*list.StartTime(), 0);
    if (options.From)
        start = common::MakeHPDateTime(*list.StartTime(), *options.From);
    common::IHPDateTimePtr end = common::CloneHPDateTime(list.EndTime());
    if (options.To)
        end = common::MakeHPDateTime(*list.StartTime(), *options.To);
    array.SetSpan(start, end);
}

// The annotations of the span: label and count on standard error, one "onset<TAB>duration<TAB>
// text" line each (seconds from the start of the files list) on the output.
void WriteAnnotations(combi::TEDFCombiSignalArray& array, int index, edf::TEDFFilesList& list,
                      TOutput& out) {
    // The reference is taken before the read but its contents are used after it, because ReadNext
    // is what fills in the annotations of the span.
    auto& annotations = array.AnnotationSignal(index);
    (void)array.ReadNext();
    std::fprintf(stderr, "Label: %s\n", annotations.Label().c_str());
    std::fprintf(stderr, "Annotations: %lld\n",
                 static_cast<long long>(annotations.Annotations().size()));
    const auto& found = annotations.Annotations();
    const auto& times = annotations.AnnotationTimes();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto* a = found[i];
        // times runs parallel to found. Where it has an entry, the onset is counted from the start
        // of the files list; otherwise the annotation's own onset is used as it stands.
        const double onset = i < times.size() && times[i]
                                 ? static_cast<double>(times[i]->SecondsSince(*list.StartTime()))
                                 : static_cast<double>(a->Onset());
        out.Add(Digits(onset));
        out.Add("\t");
        out.Add(Digits(static_cast<double>(a->Duration())));
        out.Add("\t");
        out.Add(a->Text());
        out.Add("\n");
    }
}

// The counting pass over the span: its stretches and samples, with the signal's label,
// dimension, rate and range, on standard error.
void ReportSamples(combi::TEDFCombiSignalArray& array, combi::TEDFSamplesCombiSignal& samples) {
    std::int64_t stretches = 0;
    std::int64_t total = 0;
    for (;;) {
        // Both numbers must be taken before ReadNext, which moves on. If they are equal, nothing
        // of the stretch has been read yet: a stretch of 1000 samples read in blocks of 400 gives
        // 1000, 600 and 200 remaining, and only the first equals 1000.
        const std::int64_t remaining = samples.SamplesRemaining();
        const std::int64_t count = samples.StretchSampleCount();
        if (!array.ReadNext())
            break;
        // Has to come before the comparison below, or a read without samples could be counted as a
        // stretch.
        if (samples.BlockSampleCount() <= 0)
            continue;
        if (remaining == count)
            ++stretches;
        total += samples.BlockSampleCount();
    }
    std::fprintf(stderr, "Label: %s\n", samples.Label().c_str());
    std::fprintf(stderr, "Physical dimension: %s\n", samples.GetPhysicalDimension().c_str());
    std::fprintf(stderr, "Sampling rate: %s Hz\n",
                 Digits(static_cast<double>(samples.SampleFrequency())).c_str());
    std::fprintf(stderr, "Range maximum: %s\n", Digits(samples.GetRangeMaximum()).c_str());
    std::fprintf(stderr, "Range minimum: %s\n", Digits(samples.GetRangeMinimum()).c_str());
    std::fprintf(stderr, "Stretches: %lld\n", static_cast<long long>(stretches));
    std::fprintf(stderr, "Samples: %lld\n", static_cast<long long>(total));
}

// The writing pass over the span: the samples as text, as "time,value" (seconds from the start
// of the files list, each stretch from the middle of its first sample) or as binary doubles.
void WriteSamples(combi::TEDFCombiSignalArray& array, combi::TEDFSamplesCombiSignal& samples,
                  edf::TEDFFilesList& list, const std::string& format, TOutput& out) {
    // The seconds between two samples, 0.01 at 100 Hz. A rate of 0 gives 0 instead of a division
    // by zero.
    const double sampleTime =
        samples.SampleFrequency() > 0 ? static_cast<double>(1 / samples.SampleFrequency()) : 0;
    double stretchStart = 0;
    std::int64_t inStretch = 0;
    const bool csv = format == "csv";
    const bool binary = format == "f64le";
    for (;;) {
        // As in ReportSamples, the state before the read tells whether the coming block opens a
        // new stretch.
        const std::int64_t remaining = samples.SamplesRemaining();
        const std::int64_t count = samples.StretchSampleCount();
        // A copy: ReadNext replaces the window start when it enters the next stretch.
        common::IHPDateTimePtr windowStart = // NOLINT(performance-unnecessary-copy-initialization)
            samples.WindowStart();
        if (!array.ReadNext())
            break;
        const std::int64_t n = samples.BlockSampleCount();
        if (n <= 0)
            continue;
        // Half a sample is taken off because the window start lies at the middle of the first
        // sample, while the csv time is the start of its interval. At 100 Hz a window start of 30
        // s gives 29.995, then 30.005 and 30.015.
        if (remaining == count) {
            inStretch = 0;
            stretchStart = windowStart
                               ? static_cast<double>(windowStart->SecondsSince(*list.StartTime())) -
                                     sampleTime / 2
                               : 0;
        }
        const auto& block = samples.Block();
        for (std::int64_t j = 0; j < n; ++j) {
            if (binary) {
                out.AddDouble(block[j]);
            } else if (csv) {
                // The time is computed from the sample's number in the stretch, not by adding up
                // sample times, so rounding errors do not build up over a long stretch.
                out.Add(Digits(stretchStart + static_cast<double>(inStretch + j) * sampleTime));
                out.Add(",");
                out.Add(Digits(block[j]));
                out.Add("\n");
            } else {
                out.Add(Digits(block[j]));
                out.Add("\n");
            }
        }
        // Carries the position over to the next block, so that times run on within a stretch; only
        // a new stretch sets it back to 0.
        inStretch += n;
        // Ends the reading early once output has failed, for instance on a closed pipe, instead of
        // going through the rest of the recording.
        if (out.Failed())
            break;
    }
}

int RunWithOptions(const TOptions& options) {
    edf::TEDFFilesList list;
    // The records are read once, in order (twice: counting, then writing): a bounded cache
    // keeps the memory independent of the recording's length.
    list.SetRecordCacheLimit(edf::StreamingRecordCacheLimit);
    // AddFiles has already written its message, so the code is only passed on.
    if (const int failed = AddFiles(options.Files, list); failed != 0)
        return failed;
    if (!list.StartTime() || !list.EndTime())
        return Failure("the files list has no start or end time");
    // Kept until the end: a recording cut short is still written as far as it goes, but the
    // command then returns 2 instead of 0.
    const int done = ReportCutFiles(list) ? 2 : 0;

    // Declared after the list it points to, so it is destroyed first and does not outlive it.
    combi::TEDFCombiSignalArray array;
    array.SetFilesList(&list);
    const int index = array.Add(options.Definition);
    if (index < 0)
        return Failure("Invalid signal definition: \"" + options.Definition + "\"\n" +
                       DefinitionProblem(options.Definition, list));
    array.SetWidenWindow(options.Widen);

    // Created only once the definition has been accepted, so the failures above leave standard
    // output empty.
    TOutput out;
    if (array.Signal(index).SignalKind() == combi::TCombiSignalKind::Annotations) {
        array.AnnotationSignal(index).SetFilterString(options.Filters);
        SetSpan(array, list, options);
        WriteAnnotations(array, index, list, out);
        return done;
    }
    auto& samples = array.SamplesSignal(index);
    // The filters are checked now but built only for the pass that writes the samples: the
    // counting pass must not advance their state.
    samples.SetFilterString(options.Filters);
    // Cleared again for the counting pass. Should the filter text above be refused with an
    // exception, the command ends before any summary or sample is written.
    samples.SetFilterString("");
    SetSpan(array, list, options);
    ReportSamples(array, samples);
    samples.SetFilterString(options.Filters);
    // The counting pass has read to the end of the span; without going back, the writing pass
    // would find nothing to read.
    array.Rewind();
    WriteSamples(array, samples, list, options.Format, out);
    return done;
}

// The options of the command line; exit code != 0 (with the message written) when they do not
// make a job.
int ParseSignalArguments(int argc, char** argv, TOptions& options) {
    using kestrel::tool::TArgumentProblem;
    // The last field tells which options take a value; --no-widen is the only one without.
    static constexpr kestrel::tool::TOptionEntry OptionTable[] = {
        {"--def", nullptr, true}, {"--filters", nullptr, true},   {"--from", nullptr, true},
        {"--to", nullptr, true},  {"--no-widen", nullptr, false}, {"--format", nullptr, true},
    };
    const auto arguments = kestrel::tool::ReadArguments(argc, argv, OptionTable,
                                                        kestrel::tool::TOptionSyntax::DoubleDash);
    const std::string& problem = arguments.ProblemArgument;
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return UsageError("unknown option: " + problem);
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        // The messages name what each option expects; --from and --to are what is left for the
        // last one.
        if (problem == "--def")
            return MissingArgument("--def needs a definition");
        if (problem == "--filters")
            return MissingArgument("--filters needs a text");
        if (problem == "--format")
            return MissingArgument("--format needs text, csv or f64le");
        return MissingArgument(problem + " needs a number of seconds");
    }
    // Options are applied in order, so when one is repeated its last value counts. A malformed
    // value is reported even if a later one would have replaced it.
    for (const auto& [name, value] : arguments.Options) {
        if (name == "--def") {
            options.Definition = value;
            options.HasDefinition = true;
        } else if (name == "--filters") {
            options.Filters = value;
        } else if (name == "--from" || name == "--to") {
            // An empty value counts as missing and gives 2, while a text that is no number, such
            // as "abc", gives 1.
            if (value.empty())
                return MissingArgument(name + " needs a number of seconds");
            auto seconds = ReadSeconds(value.c_str());
            if (!seconds)
                return UsageError(name + ": not a number of seconds: " + value);
            (name == "--from" ? options.From : options.To) = seconds;
        } else if (name == "--no-widen") {
            options.Widen = false;
        } else if (name == "--format") {
            if (value.empty())
                return MissingArgument("--format needs text, csv or f64le");
            options.Format = value;
            if (options.Format != "text" && options.Format != "csv" && options.Format != "f64le")
                return UsageError("unknown format: " + options.Format);
        }
    }
    options.Files = arguments.Positional;
    if (options.Files.empty())
        return MissingArgument("no file given");
    if (!options.HasDefinition)
        return MissingArgument("--def is required");
    // Catches a definition that is empty or only blanks and tabs here, before any file is opened.
    if (options.Definition.find_first_not_of(" \t") == std::string::npos)
        return MissingArgument("the definition (--def) is empty");
    return 0;
}

int RunSignal(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintSignalUsage(stdout);
        return 0;
    }
    TOptions options;
    if (const int status = ParseSignalArguments(argc, argv, options); status != 0)
        return status;
    // Exceptions from reading files, building the signal or parsing filters end here as a message
    // and code 2.
    try {
        return RunWithOptions(options);
    } catch (const std::exception& e) {
        return Failure(e.what());
    }
}

} // namespace

// Its constructor receives the name, the summary and the function, which is the only link between
// the command and RunSignal.
static const kestrel::tool::TCommandRegistrar registrar{
    "signal", "Read a combination signal of EDF/EDF+ files", RunSignal};
