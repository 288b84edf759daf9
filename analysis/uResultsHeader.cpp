/*
 * Builds the header fields of the EDF results file in stages and stores them through the file
 * object, which is the only state the stages share. WriteResultsHeaderTexts has to run first: it
 * gives the result signals their common fields and completes SU and SS. The later writers build on
 * that, since DefineDerivedSignal reads the label and prefiltering of SS back from the file, and
 * WriteArtifactSignalTexts reads the dimension of SU. Each of the four writers ends by writing the
 * header, so a stage's texts reach the file with that stage.
 */
#include "analysis/uResultsHeader.h"

#include "analysis/uResultsLayout.h"
#include "common/uLocale.h"
#include "common/udStr.h"

#include <algorithm>
#include <string>

namespace kestrel::analysis::detail {

namespace {

// The label prefix of a derived signal (SU+ .. SS0), which replaces the "SS " of the SS label.
std::string_view DerivedLabelPrefix(int signal) {
    // Valid for signals 2 to 7 only: SUPlus (2) reads entry 0, "SU+", and SS0 (7) reads entry 5,
    // "SS0". Other indices fall outside the array, and nothing here checks for them.
    return results::DerivedLabelPrefixes[static_cast<std::size_t>(signal - results::SUPlus)];
}

// The file-name part of a path.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    // Only '/' separates folders: "night/a.edf" gives "a.edf", and a path that ends in '/' gives
    // an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text without its leading and trailing blanks.
std::string Trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(' ');
    const auto end = text.find_last_not_of(' ');
    // For empty or all-blank text both searches give npos, and substr from npos would throw, so
    // that case is answered first.
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string CommonTransducerText(const TCustomMCAnalysis& analysis, double computationFrequency) {
    // The order of the values is fixed by TransducerFormat, which names them fCompute, fc, f0 and
    // B.
    return common::Format(results::TransducerFormat,
                          {computationFrequency, analysis.Fc(), analysis.F0(), analysis.B()});
}

// A rate of 0.01 with a decimal comma gives " Smootherrate=0,010000/s".
std::string SmootherRateSuffix(const TCustomMCAnalysis& analysis) {
    // This one number follows the user's decimal separator; every other header number is
    // written with ".".
    return results::WithSmootherRateSeparator(
        common::Format(results::SmootherRateFormat, {analysis.SmootherRate()}),
        common::LocaleSettings(common::LOCALE_USER_DEFAULT).DecimalSeparator);
}

// The transducer text of the signals the smoothing derives.
std::string DerivedTransducerText(const TCustomMCAnalysis& analysis, double computationFrequency) {
    return CommonTransducerText(analysis, computationFrequency) + SmootherRateSuffix(analysis);
}

std::string LogFloatDeclaration(const TCustomMCAnalysis& analysis) {
    constexpr int width = results::LogFloatFieldWidth;
    const auto& settings = analysis.FormatSettings();
    // An F0 of 1.0 gives "at 1.0Hz", which fills the 8 characters exactly.
    const std::string dimension =
        common::PadCut(common::Format(results::LogFloatDimensionFormat, {analysis.F0()}), width);
    const std::string scale =
        common::FloatToPaddedText(width, settings, static_cast<double>(analysis.LogFloat_Y0()));
    const std::string factor =
        common::FloatToPaddedText(width, settings, static_cast<double>(analysis.LogFloat_A()));
    return common::Format(results::LogFloatDeclarationFormat, {dimension, scale, factor});
}

void DefineDerivedSignal(edf::TEDFFile& file, int index, const std::string& transducer) {
    const auto& ssSignal = file.Signals(results::SS);
    std::string label = ssSignal.SignalLabel();
    // "SS uV**2/x" becomes "SU+uV**2/x" for SUPlus. A label shorter than three characters is
    // replaced whole.
    label.replace(0, std::min<std::size_t>(3, label.size()), DerivedLabelPrefix(index));
    auto& signal = file.Signals(index);
    signal.SetSignalLabel(label);
    signal.SetTransducerType(transducer);
    signal.SetPrefiltering(ssSignal.Prefiltering());
}

void WriteFileIdentification(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                             const TAnalysisInput& input) {
    auto& info = file.FileInfo();
    info.SetPatientId(HeaderSafeText(analysis.PatientId()));
    // The cleaning comes after the formatting, so that it also covers the characters brought in by
    // the signal label and the file name.
    info.SetRecordingId(HeaderSafeText(
        common::Format(results::RecordingIdFormat,
                       {analysis.F0(), input.Label(), BaseName(input.SourceFileName())})));
    info.SetStartTimeStamp(analysis.RunStartTime()
                               ? common::MakeHPDateTime(*analysis.RunStartTime())
                               : common::MakeHPDateTime(0));
    // Results have one sample per second, so the number of samples in a record is also its
    // duration in seconds.
    info.SetDataRecordDuration(analysis.ResultRecordSamples());
}

} // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes "__". Trailing blanks are kept, and
// all-blank text gives an empty string.
std::string HeaderSafeText(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && text[first] == ' ')
        ++first;
    std::string result;
    result.reserve(text.size() - first);
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto character = static_cast<unsigned char>(text[i]);
        result += (character >= 0x20 && character <= 0x7E) ? static_cast<char>(character) : '_';
    }
    return result;
}

void WriteResultsHeaderTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                             const TAnalysisInput& input, double computationFrequency) {
    WriteFileIdentification(file, analysis, input);
    file.WriteHeader();
    const std::string transducer = CommonTransducerText(analysis, computationFrequency);
    const std::string declaration = LogFloatDeclaration(analysis);
    // Blanks around the dimension would otherwise end up inside the label, as in "SU uV  **2/x".
    const std::string dimension = Trimmed(input.PhysicalDimension());
    for (int i = 0; i < analysis.ResultSignalCount(); ++i) {
        auto& signal = file.Signals(i);
        signal.SetTransducerType(transducer);
        signal.SetPhysicalDimension(edf::LogTransformedDimension);
        // Equal digital and physical limits make the physical value the stored number itself.
        // WriteGainSignalTexts later changes only the physical limits, for the three Gain signals.
        signal.SetDigitalMinimum(-32767);
        signal.SetDigitalMaximum(32767);
        signal.SetPhysicalMinimum(-32767);
        signal.SetPhysicalMaximum(32767);
        signal.SetSamplesPerRecord(analysis.ResultRecordSamples());
        // The other signals get their label and prefiltering from the later writers; signals 2 to
        // 7 copy the declaration set here on SS.
        if (i == results::SU || i == results::SS) {
            signal.SetPrefiltering(declaration);
            const auto prefix = i == results::SU ? results::SULabelPrefix : results::SSLabelPrefix;
            signal.SetSignalLabel(HeaderSafeText(std::string(prefix) + dimension +
                                                 std::string(results::PowerLabelSuffix)));
        }
    }
    file.WriteHeader();
}

void WriteSmoothedSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                              double computationFrequency) {
    for (const int index : {results::SUPlus, results::SUMinus, results::SSPlus, results::SSMinus})
        DefineDerivedSignal(file, index, DerivedTransducerText(analysis, computationFrequency));
    file.WriteHeader();
}

void WriteGainSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                          double computationFrequency, double physicalPiB, double mcGain,
                          std::int32_t mcEventSamples) {
    DefineDerivedSignal(file, results::SSP, DerivedTransducerText(analysis, computationFrequency));
    DefineDerivedSignal(file, results::SS0, DerivedTransducerText(analysis, computationFrequency));
    const std::string transducer = DerivedTransducerText(analysis, computationFrequency);
    // Stored units are 1/mcGain percent: with an mcGain of 100 the limits are +-327.67, and a
    // stored 5000 reads as 50 %. mcGain must be above zero, or the limits become infinite or
    // change places.
    const double low = -32767 / mcGain, high = 32767 / mcGain;
    const std::string physical = common::Format("%.2f", {physicalPiB});
    const struct {
        int Index;
        std::string_view Label;
        std::string Prefiltering;
    } rows[] = {
        {results::Gain, results::GainLabel,
         std::string(results::GainPrefilteringPrefix) + physical},
        {results::GainJump, results::GainJumpLabel, std::string(results::GainJumpPrefiltering)},
        {results::GainEvent, results::GainEventLabel,
         common::Format(results::GainEventPrefilteringFormat, {mcEventSamples})},
    };
    for (const auto& row : rows) {
        auto& signal = file.Signals(row.Index);
        signal.SetSignalLabel(row.Label);
        // Replaces the common transducer text with the one that also carries the smoother rate.
        signal.SetTransducerType(transducer);
        signal.SetPhysicalDimension(results::GainDimension);
        signal.SetPhysicalMinimum(low);
        signal.SetPhysicalMaximum(high);
        signal.SetPrefiltering(row.Prefiltering);
    }
    file.WriteHeader();
}

void WriteArtifactSignalTexts(edf::TEDFFile& file, const TCustomMCAnalysis& analysis,
                              double physicalPiB) {
    const std::string dimension = file.Signals(results::SU).PhysicalDimension();
    // The texts state the conditions StepArtifacts counts by: HF at or above XPiBPlus, LF at or
    // below XPiBMinus, and missing signal when SS is at most piB / XPiBZero. The factors are
    // padded to three places, so 9 is written as ">=  9".
    const struct {
        int Index;
        std::string_view Label;
        std::string Prefiltering;
    } rows[] = {
        {results::HFArtifact, results::HFArtifactLabel,
         common::Format(results::HFArtifactPrefilteringFormat, {analysis.XPiBPlus(), physicalPiB})},
        {results::LFArtifact, results::LFArtifactLabel,
         common::Format(results::LFArtifactPrefilteringFormat,
                        {analysis.XPiBMinus(), physicalPiB})},
        {results::MissingSignal, results::MissingSignalLabel,
         common::Format(results::MissingSignalPrefilteringFormat,
                        {analysis.XPiBZero(), physicalPiB})},
    };
    // Transducer, sample count and limits stay as WriteResultsHeaderTexts set them, so a counter
    // reads as its stored value.
    for (const auto& row : rows) {
        auto& signal = file.Signals(row.Index);
        signal.SetSignalLabel(row.Label);
        signal.SetPhysicalDimension(dimension);
        signal.SetPrefiltering(row.Prefiltering);
    }
    file.WriteHeader();
}

} // namespace kestrel::analysis::detail
