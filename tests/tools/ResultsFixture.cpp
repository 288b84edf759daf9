#include "tests/tools/ResultsFixture.h"

#include "common/uMath.h"
#include "edf/uEDF.h"
#include "edf/uEDFHeaderInfo.h"

#include <charconv>
#include <stdexcept>

namespace kestrel::testing {

namespace {

std::string Fixed(double value, int digits) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return std::string(buffer, end);
}

std::string Pad(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

} // namespace

void WriteResultsNight(const std::string& fileName, const TResultsNightSpec& spec) {
    edf::TEDFFile file;
    file.SetFileName(fileName);
    file.CreateNew(14, true);
    auto& info = file.FileInfo();
    info.SetPatientId("X X X X");
    info.SetRecordingId("Kestrel analysis at " + Fixed(spec.F0, 1) + "Hz of " + spec.SignalLabel +
                        " in " + spec.InputFile);
    info.SetStartDateTime(spec.StartDateTime);
    info.SetDataRecordDuration(1800);

    const std::string common = "fCompute/fc/f0/B=" + Fixed(spec.ComputationFrequency, 3) + "/" +
                               Fixed(spec.Fc, 3) + "/" + Fixed(spec.F0, 3) + "/" +
                               Fixed(spec.B, 3) + "Hz.";
    std::string rate = Fixed(spec.SmootherRate, 6);
    for (char& c : rate)
        if (c == '.')
            c = spec.RateSeparator;
    const std::string suffix = " Smootherrate=" + rate + "/s";
    std::string number = Fixed(spec.F0, 1);
    if (number.size() < 4)
        number.insert(0, 4 - number.size(), ' ');
    const std::string at = "at" + number + "Hz";
    const std::string declaration = "sign*LN[sign*(" + Pad(at, 8) + ")/(" + Pad("0.0001", 8) +
                                    ")]/(" + Pad("0.001", 8) +
                                    ") (Varn:J Sleep Res 1998-supp2:132)";
    const std::string piB = Fixed(spec.PhysicalPiB, 2);
    const char* names[] = {"SU+", "SU-", "SS+", "SS-", "SSP", "SS0"};
    for (int i = 0; i < 14; ++i) {
        auto& s = file.Signals(i);
        s.SetTransducerType(common);
        s.SetPhysicalDimension("Filtered");
        s.SetDigitalMinimum(-32767);
        s.SetDigitalMaximum(32767);
        s.SetPhysicalMinimum(-32767);
        s.SetPhysicalMaximum(32767);
        s.SetSamplesPerRecord(1800);
        if (i <= 7) {
            s.SetPrefiltering(declaration);
            if (i < 2)
                s.SetSignalLabel(std::string(i == 0 ? "SU " : "SS ") + spec.Dimension + "**2/x");
            else if (!spec.Pass1Only) {
                s.SetSignalLabel(std::string(names[i - 2]) + spec.Dimension + "**2/x");
                s.SetTransducerType(common + suffix);
            }
        }
    }
    if (!spec.Pass1Only) {
        const char* artefacts[] = {"HF artifact", "LF artifact", "Missing signal"};
        const char* rules[] = {"Detected when [[SS-SU-piB] div piB] >=  9",
                               "Detected when [[SS-SU-piB] div piB] <= -9",
                               "Detected when [piB div [SS]] >= 10"};
        for (int k = 0; k < 3; ++k) {
            auto& s = file.Signals(8 + k);
            s.SetSignalLabel(artefacts[k]);
            s.SetPhysicalDimension(at);
            s.SetPrefiltering(std::string(rules[k]) + " with physical piB=" + piB);
        }
        const char* gains[] = {"Gain", "GainJump", "GainEvent"};
        const std::string prefilterings[] = {
            "Microcontinuity (Method T.Varn) physical piB=" + piB,
            "Microcontinuity jump = 100 * [[SU-/SS-] - [SU+/SS+]]",
            "Microcontinuity event <= " + std::string(spec.MCEventSamples < 10 ? " " : "") +
                std::to_string(spec.MCEventSamples) + "s"};
        for (int k = 0; k < 3; ++k) {
            auto& s = file.Signals(11 + k);
            s.SetSignalLabel(gains[k]);
            s.SetTransducerType(common + suffix);
            s.SetPhysicalDimension("%");
            s.SetPhysicalMinimum(-32767 / spec.MCgain);
            s.SetPhysicalMaximum(32767 / spec.MCgain);
            s.SetPrefiltering(prefilterings[k]);
        }
    }
    file.WriteHeader();
    if (!file.IsOpen())
        throw std::runtime_error("results fixture header not valid");

    auto value = [](const std::function<std::int16_t(std::int64_t)>& f, std::int64_t g) {
        return f ? f(g) : std::int16_t{0};
    };
    for (int r = 0; r < spec.Records; ++r) {
        auto& buffer = file.RecordBuffer();
        for (int j = 0; j < 1800; ++j) {
            const std::int64_t g = std::int64_t{r} * 1800 + j;
            auto put = [&](int signal, std::int16_t v) {
                buffer[static_cast<std::size_t>(file.Signals(signal).RecordOffset() + j)] = v;
            };
            const bool data = g < spec.DataSeconds;
            // SU and SS: some value above the code 0 while there is data.
            put(0, data ? std::int16_t{9000} : std::int16_t{0});
            put(1, data ? std::int16_t{10000} : std::int16_t{0});
            for (int s = 2; s <= 5; ++s)
                put(s, data ? std::int16_t{9500} : std::int16_t{0});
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
