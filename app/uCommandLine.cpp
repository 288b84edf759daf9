/*
 * Fills the run settings and the controller from the arguments, and holds the usage and help
 * texts. ParseCommandLine drives it: it clears what an earlier parse reported, reads the
 * positional parameters, stops there when "?" is given, and otherwise reads the flag switches and
 * then the switches with a value. IsSwitchArgument separates switches from parameters by the two
 * name lists, so both lists must match what the readers look for. An unreadable positional number
 * goes on as NaN or 0 without a message, while most unreadable switch values are rejected into the
 * error list and into RejectedValues, which ReportRejectedValues later prints and logs.
 */
#include "app/uCommandLine.h"

#include "common/udStr.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

namespace kestrel::app {

using common::FindSwitch;

namespace {

// Stands for "no readable number" in ReadLenient and ReadFirstNumberOfFile. It compares unequal
// even to itself, so a test for it needs std::isnan.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// These match only as a whole argument. A new flag must be added here as well as in
// ReadFlagSwitches, or IsSwitchArgument takes it for a positional parameter.
constexpr std::array<std::string_view, 5> FlagSwitches{"?", "Batch", "Overwrite", "PrintPiB",
                                                       "BMP"};
// These need ":" or "=" straight after the name. A switch read in ReadValueSwitches but left out
// here would count as a positional parameter too.
constexpr std::array<std::string_view, 8> ValueSwitches{
    "LP", "HP", "Undersample", "XPiBPlus", "XPiBMinus", "XPiBZero", "IIRBackpolate", "DUE"};

// An absolute path ("/data/night.edf") and a negative number ("-5") begin like a switch as well,
// so this test alone decides nothing; the name after the character has to match too.
bool IsSwitchChar(char c) {
    return c == '-' || c == '/';
}

// Changes the letters a to z alone and leaves other bytes as they are, so that switch names
// compare the same under every locale.
char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    // The loop indexes b with the positions of a, which is valid only for equal lengths.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
            return false;
    return true;
}

// The whole rest of the argument must be the name: "/BMP" and "-bmp" match, "/BMPs" and "/BMP:1"
// do not. The length test comes first because an empty argument has no arg[0].
bool IsFlagSwitch(std::string_view arg, std::string_view name) {
    return arg.size() >= 2 && IsSwitchChar(arg[0]) && SameText(arg.substr(1), name);
}

// The 2 counts the switch character and the separator. For "LP" an argument needs at least 4
// characters, and the separator is at index 3: "/LP:35" matches, and so does "/LP:" with nothing
// after it, but "/LP" does not.
bool NamesValueSwitch(std::string_view arg, std::string_view name) {
    return arg.size() >= name.size() + 2 && IsSwitchChar(arg[0]) &&
           SameText(arg.substr(1, name.size()), name) &&
           (arg[name.size() + 1] == ':' || arg[name.size() + 1] == '=');
}

double ReadLenient(const std::string& text) {
    return common::StrToFloatLenientDef(text, true, NaN);
}

// The value of the value switch name; none when absent or empty.
std::optional<std::string> SwitchValue(const std::vector<std::string>& args,
                                       std::string_view name) {
    std::string value;
    if (!common::SwitchValue(args, name, value))
        return std::nullopt;
    return value;
}

// A whole number in the signed 32-bit range, blanks around it allowed.
std::optional<std::int32_t> ReadInt32(std::string_view text) {
    std::int32_t value = 0;
    if (!common::TryTextToInt32(text, value))
        return std::nullopt;
    return value;
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        c = AsciiUpper(c);
    return text;
}

} // namespace

namespace detail {

// Answers NaN for every failure: a file that cannot be opened or read, one with nothing but
// blanks, or a first word that is not entirely a number. "12.5 Hz" gives 12.5, but "12.5Hz" and
// "12,5" give NaN.
double ReadFirstNumberOfFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in)
        return NaN;
    // A number is short; reading a bounded prefix keeps a huge file from being loaded whole.
    constexpr std::size_t limit = 1 << 16;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    // A file shorter than the limit sets the end and fail flags although the read went well, so
    // only bad() counts as an error here; gcount() then tells how much of the text is real.
    if (in.bad())
        return NaN;
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t pos = 0;
    // Every byte up to the space counts as blank, tabs and line ends included. The cast keeps
    // bytes above 127 from turning negative, and so into blanks, where char is signed.
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ')
        ++pos;
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ')
        ++end;
    // A word that touches the end of a full prefix of 65536 bytes may go on behind it, and its
    // first part could read as a different number.
    if (end == text.size() && text.size() == limit)
        return NaN; // no complete token within the prefix
    std::string_view token(text.data() + pos, end - pos);
    // std::from_chars takes a leading minus sign but no plus sign.
    if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
    // Plain decimal notation only: digits, one ".", an exponent; no "inf", "nan" or hex.
    if (token.empty() || token.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
        return NaN;
    double value = 0;
    const auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), value,
                                            std::chars_format::general);
    // The number must use up the whole word: "1.2.3" stops after "1.2" and is refused, and "1e999"
    // is refused as out of range.
    if (ec != std::errc() || stop != token.data() + token.size() || !std::isfinite(value))
        return NaN;
    return value;
}

// Makes the name absolute against the current folder without needing the file to exist. In /data,
// "./a//b/../c.edf" becomes "/data/a/b/../c.edf". An empty name stays empty, and a name that
// cannot be made absolute comes back unchanged.
std::string ExpandFileName(const std::string& name) {
    if (name.empty())
        return name;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(name, ec);
    if (ec)
        return name;
    // "." parts and doubled slashes go; ".." stays, because only the system knows where it
    // leads: after a symbolic link it is the parent of the link's target, not of the link.
    std::string expanded;
    for (const auto& part : absolute) {
        const std::string text = part.string();
        if (text == "." || text.empty())
            continue;
        if (text == "/") {
            expanded.assign(1, '/'); // (not = "/": GCC 12 warns falsely of overlap there)
            continue;
        }
        // The root already ends in a slash, so the first name after it gets no second one.
        if (!expanded.empty() && expanded.back() != '/')
            expanded += '/';
        expanded += text;
    }
    // The path ends in an empty part when the name ends in a slash, and the loop drops that part;
    // the slash is put back so that the name still denotes a folder.
    if (name.back() == '/' && !expanded.empty() && expanded.back() != '/')
        expanded += '/';
    return expanded.empty() ? name : expanded;
}

} // namespace detail

std::string UsageText() {
    // The size must follow the number of lines: too small does not compile, too large adds empty
    // lines at the end.
    static constexpr std::array<std::string_view, 25> lines{
        "Program parameters:",
        "",
        "Kestrel EDFFile SignalNr OutFile F0 B Fc Rate [/OPTION]",
        "",
        "EDFFile  = EDF inputfile",
        "SignalNr = signal to be analysed (1=first signal)",
        "OutFile  = filename of results file",
        "F0       = ",
        "B        = ",
        "Fc       = ",
        "Rate     = ",
        "",
        "Options:",
        "/Batch          = for batch processing, no user interaction",
        "/Overwrite      = overwrite results file",
        "/PrintPiB       = print PiB histogram using default printer",
        "/BMP            = export PiB histogram to OutFile.BMP",
        "/LP:            = set LP filter value",
        "/HP:            = set HP filter value",
        "/Undersample=   = force undersample value",
        "/XPiBPlus=      = override XpiBPlus default value",
        "/XPiBMinus=     = override XpiBMinus default value",
        "/XPiBZero=      = override XpiBZero default value",
        "/IIRBackpolate= = backpolate value for SE filter",
        "/DUE=           = DU/E filter (DUE1987 or DUE2007)",
    };
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line breaks go between the lines, so the text ends without one, as HelpText does.
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

// The ranges given here are mostly not enforced by the parser below, which itself checks only that
// the undersampling factor is above 0 and that the DU/E name is known. A changed switch, limit or
// default has to be carried into this text by hand.
std::string HelpText() {
    return R"(Usage: kestrel EDFFile SignalNr OutFile F0 B Fc Rate [/OPTION]...
       kestrel --help | --version | /?

The microcontinuity analysis of one signal of an EDF or EDF+ recording (or BDF, BDF+): a
results file of 14 signals with one sample per second. Without /Batch the analysis window
opens, filled from the command line.

Parameters:
  EDFFile   the recording: EDF or EDF+ (continuous or discontinuous), BDF or BDF+
  SignalNr  the signal to analyse: its number, 1 = first signal (as kestrel-tool info
            numbers them), or its label ("EEG Fpz-Cz", compared without regard to case and
            surrounding blanks); with /Batch a list separated by "," ("1,3,5",
            "C3-M2,C4-M1"), all analysed from one reading of the recording
  OutFile   the results file to write; for a list a name with {n} (the signal's number)
            or {label} (its label's ASCII letters and digits), such as night1-{label}.edf
  F0        centre frequency of the analysed band, Hz (above 0)
  B         bandwidth of the analysed band, Hz (above 0 and below 2 x F0)
  Fc        cut-off frequency of the inverse low-pass part of the filters, Hz (above 0)
  Rate      rate of the exponential smoother, per second (above 0 and below 1; 0.01666 is
            a time constant of about one minute)
  F0, B and Fc must also lie below the sampling frequency and, once the signal is thinned
  to its computation frequency (near 56 Hz), at most at half of that.

Presets (the quick settings of the window):
  Slow Wave  F0 1 Hz, B 1.5 Hz, Fc 1.8 Hz, Rate 0.01666 per second
  Alpha      B 3.5 Hz, Fc 1.8 Hz; F0 and Rate are left to you
  Spindles   B 3.5 Hz, Fc 1.8 Hz; F0 and Rate are left to you

Options:
  /Batch             start at once, without user interaction; the program ends after the run
  /Overwrite         replace an existing results file
  /LP:HZ             the low-pass filter already applied to the signal, Hz (required)
  /HP:HZ             the high-pass filter already applied to the signal, Hz (required; at
                     most LP and below 3 x F0). The prefiltering field of the signal's header,
                     which kestrel-tool info shows, says what the recorder applied.
  /Undersample=N     force the undersampling factor, a whole number above 0, instead of
                     choosing it
  /XPiBPlus=N        threshold of the HF artefact counter, in piB (default 9, at least 1)
  /XPiBMinus=N       threshold of the LF artefact counter, in piB (default -9, at most -1)
  /XPiBZero=N        the signal counts as missing below piB / N (default 10, at least 1)
  /IIRBackpolate=X   weight of the SE filter's previous output, 0 <= X < 1 (default 0.5)
  /DUE=NAME          variant of the DU/E filter: DUE (default), DUE1987 or DUE2007
  /PrintPiB          print the piB histogram (without a printer: a PDF beside the results)
  /BMP               save the histogram window as OutFile with the extension .bmp
  /?                 show the usage text and end with exit status 1

Numbers may be typed with "." or "," as the decimal separator. A text of one to three
digits, the separator and exactly three digits ("1.500") could also be a thousands group:
it is read by the locale (LC_ALL, LC_NUMERIC or LANG), and refused where the locale reads
the separator as a thousands separator.

Exit status: 0 when the results were written (also after --help and --version), 1 after the
usage text, 2 when no run was made or it failed; an existing results file is then left as
it was.)";
}

// A null stream skips the printing but not the log. The entries of settings.Warnings are not
// reported here.
void ReportRejectedValues(const TRunSettings& settings, std::FILE* stream, bool logIsSafe) {
    if (settings.RejectedValues.empty())
        return;
    std::string text;
    for (const auto& message : settings.RejectedValues) {
        if (stream)
            std::fprintf(stream, "%s\n", message.c_str());
        text += message;
        text += "\r\n";
    }
    // The log's name is derived from the results file's name, so without an output file there is
    // nowhere to write. All messages go into it as one text.
    if (settings.Batch && !settings.OutputFileName.empty() && logIsSafe)
        TCustomKestrelController::AppendToLogFile(
            TCustomKestrelController::LogFileName(settings.OutputFileName), text);
}

// "/LP=35" and "-batch" are switches. "/data/night.edf" matches no name and stays a parameter, and
// so does "/LP" without a separator.
bool IsSwitchArgument(std::string_view arg) {
    if (arg.empty() || !IsSwitchChar(arg.front()))
        return false;
    for (const auto name : FlagSwitches)
        if (IsFlagSwitch(arg, name))
            return true;
    for (const auto name : ValueSwitches)
        if (NamesValueSwitch(arg, name))
            return true;
    return false;
}

namespace {

std::string IgnoredArgumentWarning(const std::string& arg) {
    std::string warning = "Ignored argument \"";
    warning += arg;
    warning += "\": it is no switch of the program and no parameter";
    return warning;
}

// The positional parameters: EDFFile SignalNr OutFile F0 B Fc Rate; anything after them is
// reported as ignored.
void ReadParameters(const std::vector<std::string>& args, TCustomKestrelController& controller,
                    TRunSettings& settings) {
    std::size_t position = 0;
    for (const std::string& arg : args) {
        // A switch takes up a position too, so the parameters have to come before the options: in
        // "/Batch night.edf" the file name would be at position 2 and be read as the signal.
        if (IsSwitchArgument(arg)) {
            ++position;
            continue;
        }
        switch (++position) {
        case 1:
            settings.InputFileName = detail::ExpandFileName(arg);
            break;
        case 2:
            // A label or a list such as "1,3,5" is no whole number and gives 0, which no signal
            // has, as they count from 1. SignalText keeps what was typed.
            settings.SignalNr = ReadInt32(arg).value_or(0);
            settings.SignalText = arg;
            break;
        case 3:
            settings.OutputFileName = detail::ExpandFileName(arg);
            break;
        case 4: {
            std::error_code ec;
            // An existing file goes before a number: with a file named "1" in the current folder,
            // the argument "1" is read from that file. The error code form keeps a failed lookup
            // from throwing; the argument then counts as typed text.
            const bool isFile = !arg.empty() && std::filesystem::is_regular_file(arg, ec);
            controller.SetF0(isFile ? detail::ReadFirstNumberOfFile(arg) : ReadLenient(arg));
            // At most one of F0FileName and F0Text is filled, and the other is emptied, so a
            // second parse into the same settings leaves no stale source of F0.
            settings.F0FileName = isFile ? detail::ExpandFileName(arg) : std::string();
            settings.F0Text = isFile ? std::string() : arg;
            break;
        }
        case 5:
            // Here and for the next two parameters, unreadable text reaches the controller as NaN
            // without a rejection; the text as typed is kept beside it.
            controller.SetB(ReadLenient(arg));
            settings.BText = arg;
            break;
        case 6:
            controller.SetFc(ReadLenient(arg));
            settings.FcText = arg;
            break;
        case 7:
            controller.SetSmootherRate(ReadLenient(arg));
            settings.RateText = arg;
            break;
        default:
            // Nothing reads it: most likely a misspelt switch ("/Overwrit"), which the user
            // should hear about even though it changes nothing.
            settings.Warnings.push_back(IgnoredArgumentWarning(arg));
            break;
        }
    }
}

// The switches without a value: /Batch, /Overwrite, /PrintPiB, /BMP.
void ReadFlagSwitches(const std::vector<std::string>& args, TCustomKestrelController& controller,
                      TRunSettings& settings) {
    // The flags are only ever switched on. Parsing again into the same objects without a switch
    // does not take back what an earlier parse set.
    if (FindSwitch(args, "Batch")) {
        settings.Batch = true;
        controller.SetBatch(true);
    }
    if (FindSwitch(args, "Overwrite"))
        controller.SetOverwrite(true);
    if (FindSwitch(args, "PrintPiB")) {
        settings.PrintPiB = true;
        controller.SetPrintPiB(true);
    }
    if (FindSwitch(args, "BMP")) {
        settings.SaveBMP = true;
        controller.SetSaveBMP(true);
    }
}

// The switches with a value, in this order; an unreadable value is rejected with its message.
void ReadValueSwitches(const std::vector<std::string>& args, TCustomKestrelController& controller,
                       TRunSettings& settings, const std::function<void(const char*)>& reject) {
    // LP and HP go into the settings, not to the controller. An unreadable value becomes NaN
    // without a rejection, and an absent switch leaves the field as it was.
    if (const auto value = SwitchValue(args, "LP")) {
        settings.LP = ReadLenient(*value);
        settings.LPText = *value;
    }
    if (const auto value = SwitchValue(args, "HP")) {
        settings.HP = ReadLenient(*value);
        settings.HPText = *value;
    }
    if (const auto value = SwitchValue(args, "Undersample")) {
        const auto factor = ReadInt32(*value);
        // Both an unreadable text and a number below 1 are refused. A factor of 0 would make the
        // computation frequency, which is the sample frequency divided by it, a division by zero.
        if (factor && *factor > 0)
            controller.SetUnderSampling(*factor);
        else
            reject("Invalid undersample factor");
    }
    // Any whole number passes for the three piB thresholds, as no range is checked here. A
    // rejected value leaves the controller's setting alone.
    if (const auto value = SwitchValue(args, "XPiBPlus")) {
        if (const auto number = ReadInt32(*value))
            controller.SetXPiBPlus(*number);
        else
            reject("Invalid XpiBplus");
    }
    if (const auto value = SwitchValue(args, "XPiBMinus")) {
        if (const auto number = ReadInt32(*value))
            controller.SetXPiBMinus(*number);
        else
            reject("Invalid XpiBminus");
    }
    if (const auto value = SwitchValue(args, "XPiBZero")) {
        if (const auto number = ReadInt32(*value))
            controller.SetXPiBZero(*number);
        else
            reject("Invalid XpiBzero");
    }
    if (const auto value = SwitchValue(args, "IIRBackpolate")) {
        double number = 0;
        // The form with a success flag is used, since ReadLenient would hand a NaN to the
        // controller instead of rejecting the text.
        if (common::TryStrToFloatLenient(*value, true, number))
            controller.SetIIRBackpolate(number);
        else
            reject("Invalid IIRbackpolate");
    }
    if (const auto value = SwitchValue(args, "DUE")) {
        // Upper case makes "due2007" match, and the controller gets the name in that one spelling.
        const std::string name = UpperCase(*value);
        if (name == "DUE" || name == "DUE1987" || name == "DUE2007")
            controller.SetDUEFilter(name);
        else
            reject("Invalid IIRBackpolate value (using default = DUE)");
    }
}

} // namespace

// True means that no switch value was rejected, not that the settings are complete: missing
// parameters, NaN values and ignored arguments do not make it false. A rejected value does not
// stop the parse, so with "/XPiBPlus=abc /BMP" the answer is false and the histogram is still to
// be saved.
bool ParseCommandLine(const std::vector<std::string>& args, TCustomKestrelController& controller,
                      TRunSettings& settings, common::TErrorMessage& errors) {
    errors.Clear();
    settings.RejectedValues.clear();
    settings.Warnings.clear();
    settings.ShowUsage = false;
    ReadParameters(args, controller, settings);
    // The parameters are read by now, but no other switch will be. Nothing has added an error
    // since the Clear above, so a request for the usage text answers true.
    if (FindSwitch(args, "?")) {
        settings.ShowUsage = true;
        return !errors.HasErrors();
    }
    ReadFlagSwitches(args, controller, settings);
    // Each rejection goes into both lists: errors decides the answer of this parse, and
    // RejectedValues keeps the message in the settings for ReportRejectedValues.
    ReadValueSwitches(args, controller, settings, [&](const char* message) {
        errors.Add(message, 0);
        settings.RejectedValues.emplace_back(message);
    });
    return !errors.HasErrors();
}

} // namespace kestrel::app
