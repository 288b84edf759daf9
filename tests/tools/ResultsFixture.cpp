/*
 * Writes one results file through the EDF library, from header values and sample functions given
 * in a spec. All header fields are set first: defaults for each signal, then the labels, units and
 * scales of the artefact and gain signals unless Pass1Only is set. The header is then written and
 * checked, and the records are filled sample by sample and saved in ascending order. A header that
 * is not accepted ends in std::runtime_error before any record is written.
 */
#include "tests/tools/ResultsFixture.h"

#include "analysis/uResultsLayout.h"
#include "common/uMath.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"
#include "edf/uEDFHeaderInfo.h"

#include <charconv>
#include <stdexcept>

namespace kestrel::testing {

namespace {

namespace results = analysis::results;

// Also cuts a text that is longer than the width.
std::string Pad(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

} // namespace

void WriteResultsNight(const std::string& fileName, const TResultsNightSpec& spec) {
    edf::TEDFFile file;
    file.SetFileName(fileName);
    file.CreateNew(results::SignalCount, true);
    auto& info = file.FileInfo();
    info.SetPatientId("X X X X");
    info.SetRecordingId(
        common::Format(results::RecordingIdFormat, {spec.F0, spec.SignalLabel, spec.InputFile}));
    info.SetStartDateTime(spec.StartDateTime);
    info.SetDataRecordDuration(results::RecordSeconds);

    const std::string transducer = common::Format(
        results::TransducerFormat, {spec.ComputationFrequency, spec.Fc, spec.F0, spec.B});
    std::string suffix = common::Format(results::SmootherRateFormat, {spec.SmootherRate});
    // Replaces every dot in the suffix, while the dots in the transducer text itself stay.
    for (char& c : suffix)
        if (c == '.')
            c = spec.RateSeparator;
    // Padded to 8, the width of the physical dimension field in an EDF header. The same padded
    // text goes into the declaration and serves as the dimension of the artefact signals.
    const std::string at = Pad(common::Format(results::LogFloatDimensionFormat, {spec.F0}), 8);
    const std::string declaration =
        common::Format(results::LogFloatDeclarationFormat, {at, Pad("0.0001", 8), Pad("0.001", 8)});
    const std::string power = spec.Dimension + std::string(results::PowerLabelSuffix);
    for (int i = 0; i < results::SignalCount; ++i) {
        auto& s = file.Signals(i);
        s.SetTransducerType(transducer);
        s.SetPhysicalDimension(edf::LogTransformedDimension);
        // Equal digital and physical ranges make a stored code its own physical value. The gain
        // signals get another physical range further down.
        s.SetDigitalMinimum(-32767);
        s.SetDigitalMaximum(32767);
        s.SetPhysicalMinimum(-32767);
        s.SetPhysicalMaximum(32767);
        s.SetSamplesPerRecord(results::RecordSeconds);
        if (i <= results::SS0) {
            s.SetPrefiltering(declaration);
            if (i <= results::SS)
                s.SetSignalLabel(std::string(i == results::SU ? results::SULabelPrefix
                                                              : results::SSLabelPrefix) +
                                 power);
            else if (!spec.Pass1Only) {
                // Signals 0 and 1 are handled by the branch above, so signal 2 takes the first
                // prefix. With Pass1Only these signals still exist and receive samples, but get no
                // label here.
                s.SetSignalLabel(std::string(results::DerivedLabelPrefixes[i - 2]) + power);
                s.SetTransducerType(transducer + suffix);
            }
        }
    }
    if (!spec.Pass1Only) {
        const struct {
            int Index;
            std::string_view Label;
            const char* Rule;
            int Factor;
        } artefacts[] = {
            {results::HFArtifact, results::HFArtifactLabel, results::HFArtifactPrefilteringFormat,
             9},
            {results::LFArtifact, results::LFArtifactLabel, results::LFArtifactPrefilteringFormat,
             -9},
            {results::MissingSignal, results::MissingSignalLabel,
             results::MissingSignalPrefilteringFormat, 10},
        };
        // These signals keep the plain transducer text; the rate suffix belongs to the derived and
        // gain signals.
        for (const auto& row : artefacts) {
            auto& s = file.Signals(row.Index);
            s.SetSignalLabel(std::string(row.Label));
            s.SetPhysicalDimension(at);
            s.SetPrefiltering(common::Format(row.Rule, {row.Factor, spec.PhysicalPiB}));
        }
        const struct {
            int Index;
            std::string_view Label;
            std::string Prefiltering;
        } gains[] = {
            {results::Gain, results::GainLabel,
             std::string(results::GainPrefilteringPrefix) +
                 common::Format("%.2f", {spec.PhysicalPiB})},
            {results::GainJump, results::GainJumpLabel, std::string(results::GainJumpPrefiltering)},
            {results::GainEvent, results::GainEventLabel,
             common::Format(results::GainEventPrefilteringFormat, {spec.MCEventSamples})},
        };
        for (const auto& row : gains) {
            auto& s = file.Signals(row.Index);
            s.SetSignalLabel(std::string(row.Label));
            s.SetTransducerType(transducer + suffix);
            s.SetPhysicalDimension(std::string(results::GainDimension));
            // A code stands for code / MCgain: with MCgain 7 the range is -4681 to 4681 and code
            // 700 means 100. MCgain must not be zero.
            s.SetPhysicalMinimum(-32767 / spec.MCgain);
            s.SetPhysicalMaximum(32767 / spec.MCgain);
            s.SetPrefiltering(row.Prefiltering);
        }
    }
    file.WriteHeader();
    // A rejected header shows up as a file that is not open, so this has to come before the first
    // record.
    if (!file.IsOpen())
        throw std::runtime_error("results fixture header not valid");

    // A function left unset in the spec gives zeros; calling an empty std::function would throw.
    auto value = [](const std::function<std::int16_t(std::int64_t)>& f, std::int64_t g) {
        return f ? f(g) : std::int16_t{0};
    };
    for (int r = 0; r < spec.Records; ++r) {
        auto& buffer = file.RecordBuffer();
        for (int j = 0; j < 1800; ++j) {
            // Sample index over the whole file: record 2, sample 5 is 3605. The 1800 has to agree
            // with results::RecordSeconds, which sets the samples per record above.
            const std::int64_t g = std::int64_t{r} * 1800 + j;
            auto put = [&](int signal, std::int16_t v) {
                buffer[static_cast<std::size_t>(file.Signals(signal).RecordOffset() + j)] = v;
            };
            // Data may end inside a record: with DataSeconds 2000 the first zero is sample 200 of
            // record 1.
            const bool data = g < spec.DataSeconds;
            // SU and SS: some value above the code 0 while there is data.
            put(0, data ? std::int16_t{9000} : std::int16_t{0});
            put(1, data ? std::int16_t{10000} : std::int16_t{0});
            for (int s = 2; s <= 5; ++s)
                put(s, data ? std::int16_t{9500} : std::int16_t{0});
            // From here on the spec's functions decide alone, and DataSeconds does not cut them
            // off. They must return zero themselves where the data has ended.
            put(6, value(spec.SSP, g));
            put(7, value(spec.SS0, g));
            put(8, value(spec.HF, g));
            put(9, value(spec.LF, g));
            put(10, value(spec.Missing, g));
            put(11, value(spec.Gain, g));
            put(12, value(spec.GainJump, g));
            put(13, value(spec.GainEvent, g));
        }
        file.SaveRecord(r);
    }
    file.Close();
}

} // namespace kestrel::testing
