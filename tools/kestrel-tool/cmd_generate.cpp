// kestrel-tool generate: writes a sleep-like EEG recording (slow waves, spindles, alpha, noise,
// clipping bursts and flat stretches) as a plain EDF file through the EDF library, for examples
// and benchmarks. The same options always give the same file.

#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "edf/uDataFile.h"
#include "edf/uEDF.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrel;

void PrintGenerateUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: kestrel-tool generate OUT.edf [--hours H] [--channels N] [--rate HZ]\n"
                 "                             [--seed S] [--hypnogram FILE]\n"
                 "\n"
                 "Writes a synthetic sleep-like EEG recording as a plain EDF file of 1-second\n"
                 "data records: slow waves, spindles and alpha that follow a sequence of sleep\n"
                 "stages in 30-second epochs, background noise, and artefacts (clipping bursts\n"
                 "and flat stretches). Values are in uV, range -500 to 500. An existing OUT.edf\n"
                 "is replaced once the new file is complete (it is written under a temporary\n"
                 "name in the same folder first, so a failed run leaves it as it was).\n"
                 "\n"
                 "  --hours H      duration in hours (default 0.1, at least 1 second)\n"
                 "  --channels N   number of EEG signals, 1 to 64 (default 2)\n"
                 "  --rate HZ      samples per second, a whole number from 16 to 2048\n"
                 "                 (default 256)\n"
                 "  --seed S       seed of the pseudo-random sequence, a whole number\n"
                 "                 (default 1)\n"
                 "  --hypnogram FILE\n"
                 "                 also writes the sequence of stages as a table of onset,\n"
                 "                 duration (seconds) and stage, one row per epoch\n"
                 "\n"
                 "Exit codes: 0 success, 1 usage error (an unknown option or a malformed value),\n"
                 "2 no OUT.edf given (or an empty name), an option without its value, OUT.edf\n"
                 "or the hypnogram a folder or not a regular file, the two one file (then\n"
                 "nothing is written), or a file cannot be written.\n");
}

bool ParseDouble(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

bool ParseInt(std::string_view text, std::int64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A small deterministic generator (xorshift64*), the same on every platform.
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ULL + 1) {
        for (int i = 0; i < 4; ++i)
            Next();
    }
    std::uint64_t Next() {
        m_State ^= m_State >> 12;
        m_State ^= m_State << 25;
        m_State ^= m_State >> 27;
        return m_State * 0x2545F4914F6CDD1DULL;
    }
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    // Roughly normal, mean 0 and standard deviation 1 (sum of four uniforms).
    double Normal() {
        return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 1.7320508075688772;
    }

private:
    std::uint64_t m_State;
};

// A sine oscillator advanced by rotation (two multiplications per sample, no sin call).
class TOscillator {
public:
    void SetFrequency(double frequency, double rate) {
        const double w = 2 * std::numbers::pi * frequency / rate;
        m_Cos = std::cos(w);
        m_Sin = std::sin(w);
    }
    void SetPhase(double phase) {
        m_X = std::cos(phase);
        m_Y = std::sin(phase);
    }
    double Step() {
        const double x = m_X * m_Cos - m_Y * m_Sin;
        m_Y = m_X * m_Sin + m_Y * m_Cos;
        m_X = x;
        return m_Y;
    }
    // Keeps the amplitude at 1 against rounding drift.
    void Normalise() {
        const double r = std::sqrt(m_X * m_X + m_Y * m_Y);
        m_X /= r;
        m_Y /= r;
    }

private:
    double m_Cos = 1, m_Sin = 0, m_X = 1, m_Y = 0;
};

enum class TStage { Wake, Light, Deep, REM };

struct TChannel {
    TOscillator Slow, Spindle, Alpha, Theta;
    double Gain = 1;
    double Noise = 0; // low-passed noise state
};

constexpr double PhysicalLimit = 500.0; // uV
constexpr std::int64_t EpochSeconds = 30;

// The stage names of a hypnogram: light sleep is scored N2, deep sleep N3.
const char* StageName(TStage stage) {
    switch (stage) {
    case TStage::Wake:
        return "W";
    case TStage::Light:
        return "N2";
    case TStage::Deep:
        return "N3";
    case TStage::REM:
        return "R";
    }
    return "?";
}

// The stage sequence as a table "onset<TAB>duration<TAB>stage" (seconds from the start), one
// row per epoch; the last one is shorter when the recording ends within it. Written under a
// temporary name and renamed when complete; throws common::ESafeFile on failure.
void WriteHypnogram(const std::string& fileName, const std::vector<TStage>& stages,
                    std::int64_t seconds) {
    std::string text = "onset\tduration\tstage\n";
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const std::int64_t onset = static_cast<std::int64_t>(e) * EpochSeconds;
        const std::int64_t duration = std::min(EpochSeconds, seconds - onset);
        text += std::to_string(onset) + "\t" + std::to_string(duration) + "\t" +
                StageName(stages[e]) + "\n";
    }
    common::WriteFileSafely(fileName, text);
}

struct TGenerateOptions {
    std::string Output;
    std::string Hypnogram; // empty: none
    double Hours = 0.1;
    std::int64_t Channels = 2, Rate = 256, Seed = 1;
};

// The options of the command line; exit code != 0 (with the message written) when they do not
// make a job.
int ParseGenerateArguments(int argc, char** argv, TGenerateOptions& options) {
    using kestrel::tool::TArgumentProblem;
    static constexpr kestrel::tool::TOptionEntry OptionTable[] = {
        {"--hours", nullptr, true}, {"--channels", nullptr, true},  {"--rate", nullptr, true},
        {"--seed", nullptr, true},  {"--hypnogram", nullptr, true},
    };
    const auto arguments = kestrel::tool::ReadArguments(argc, argv, OptionTable);
    auto invalid = [](const std::string& argument) {
        std::fprintf(stderr, "kestrel-tool generate: invalid argument %s\n", argument.c_str());
        PrintGenerateUsage(stderr);
        return 1;
    };
    auto missing = [](const std::string& name) {
        std::fprintf(stderr, "kestrel-tool generate: %s needs a value\n", name.c_str());
        return 2;
    };
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return invalid(arguments.ProblemArgument);
    if (arguments.Problem == TArgumentProblem::MissingValue)
        return missing(arguments.ProblemArgument);
    for (const auto& [name, value] : arguments.Options) {
        if (value.empty())
            return missing(name);
        bool ok = true;
        if (name == "--hours")
            ok = ParseDouble(value, options.Hours) && options.Hours * 3600 >= 1 &&
                 options.Hours <= 24 * 366;
        else if (name == "--channels")
            ok = ParseInt(value, options.Channels) && options.Channels >= 1 &&
                 options.Channels <= 64;
        else if (name == "--rate")
            ok = ParseInt(value, options.Rate) && options.Rate >= 16 && options.Rate <= 2048;
        else if (name == "--seed")
            ok = ParseInt(value, options.Seed);
        else if (name == "--hypnogram")
            options.Hypnogram = value;
        if (!ok)
            return invalid(value);
    }
    if (arguments.Positional.size() > 1)
        return invalid(arguments.Positional[1]);
    if (arguments.Positional.empty()) {
        std::fprintf(stderr, "kestrel-tool generate: no OUT.edf given\n");
        PrintGenerateUsage(stderr);
        return 2;
    }
    options.Output = arguments.Positional[0];
    if (options.Output.empty()) {
        std::fprintf(stderr, "kestrel-tool generate: no OUT.edf given\n");
        PrintGenerateUsage(stderr);
        return 2;
    }
    return 0;
}

int Generate(const TGenerateOptions& options);

int RunGenerate(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintGenerateUsage(stdout);
        return 0;
    }
    TGenerateOptions options;
    if (const int status = ParseGenerateArguments(argc, argv, options); status != 0)
        return status;
    return Generate(options);
}

int Generate(const TGenerateOptions& options) {
    const std::string& output = options.Output;
    const double hours = options.Hours;
    const std::int64_t channels = options.Channels, rate = options.Rate, seed = options.Seed;
    // Both outputs are stated before anything is written: neither may be a folder or other
    // than a regular file, and they must not be one file.
    common::TRunFiles runFiles;
    runFiles.Add(common::TFileRole::Output, output, "the recording");
    runFiles.Add(common::TFileRole::Output, options.Hypnogram, "the hypnogram");
    if (const int refused = kestrel::tool::RefuseRunFiles("generate", runFiles); refused != 0)
        return refused;
    // One record of all channels must stay within the EDF record size limit.
    if (channels * rate * 2 > edf::MaxRecordBytes) {
        std::fprintf(stderr, "kestrel-tool generate: too many samples per data record\n");
        return 1;
    }

    try {
        const auto seconds = static_cast<std::int64_t>(std::llround(hours * 3600));
        const int n = static_cast<int>(channels);
        const int fs = static_cast<int>(rate);
        TRandom random(static_cast<std::uint64_t>(seed));

        // Written under a temporary name and renamed over OUT.edf when complete.
        common::TPendingFile pending(output);
        edf::TEDFFile file;
        file.SetFileName(pending.TempName());
        file.CreateNew(n, true);
        auto& info = file.FileInfo();
        info.SetPatientId("X X X Synthetic");
        info.SetRecordingId("Startdate 01-JAN-2024 X X kestrel-tool_generate");
        info.SetStartDateTime(45292.0 + 23.0 / 24); // 1 January 2024, 23:00
        info.SetDataRecordDuration(1);
        std::vector<TChannel> state(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) {
            auto& signal = file.Signals(c);
            signal.SetSignalLabel("EEG " + std::to_string(c + 1));
            signal.SetTransducerType("AgAgCl electrode");
            signal.SetPhysicalDimension("uV");
            signal.SetPhysicalMinimum(-PhysicalLimit);
            signal.SetPhysicalMaximum(PhysicalLimit);
            signal.SetDigitalMinimum(-32768);
            signal.SetDigitalMaximum(32767);
            signal.SetPrefiltering("HP:0.5Hz LP:70Hz");
            signal.SetSamplesPerRecord(fs);
            auto& ch = state[static_cast<std::size_t>(c)];
            ch.Gain = 0.8 + 0.4 * random.Uniform();
            ch.Slow.SetPhase(2 * std::numbers::pi * random.Uniform());
            ch.Spindle.SetPhase(2 * std::numbers::pi * random.Uniform());
            ch.Alpha.SetPhase(2 * std::numbers::pi * random.Uniform());
            ch.Theta.SetPhase(2 * std::numbers::pi * random.Uniform());
            ch.Spindle.SetFrequency(13.0, fs);
            ch.Alpha.SetFrequency(10.0, fs);
            ch.Theta.SetFrequency(6.0, fs);
        }
        file.WriteHeader();

        const double scale = 65535.0 / (2 * PhysicalLimit);
        TStage stage = TStage::Wake;
        std::vector<TStage> epochStages; // the stage of each 30-s epoch, for --hypnogram
        std::int64_t spindleLeft = 0, spindleLength = 1;
        std::int64_t clipLeft = 0, flatLeft = 0;
        double slowAmplitude = 10, alphaAmplitude = 20, thetaAmplitude = 5, spindleAmplitude = 0;
        const double noiseA = std::exp(-2 * std::numbers::pi * 20.0 / fs);
        for (std::int64_t r = 0; r < seconds; ++r) {
            if (r % EpochSeconds == 0) {
                // A new epoch: a step of a simple chain of sleep stages.
                const double u = random.Uniform();
                switch (stage) {
                case TStage::Wake:
                    stage = u < 0.3 ? TStage::Light : TStage::Wake;
                    break;
                case TStage::Light:
                    stage = u < 0.15 ? TStage::Deep
                                     : (u < 0.22 ? TStage::REM
                                                 : (u < 0.25 ? TStage::Wake : TStage::Light));
                    break;
                case TStage::Deep:
                    stage = u < 0.1 ? TStage::Light : TStage::Deep;
                    break;
                case TStage::REM:
                    stage = u < 0.1 ? TStage::Light : (u < 0.13 ? TStage::Wake : TStage::REM);
                    break;
                }
                slowAmplitude = stage == TStage::Deep ? 70 : (stage == TStage::Light ? 25 : 8);
                alphaAmplitude = stage == TStage::Wake ? 20 : 3;
                thetaAmplitude = stage == TStage::REM ? 15 : 5;
                epochStages.push_back(stage);
                const double slowFrequency = 0.6 + 1.2 * random.Uniform();
                for (auto& ch : state)
                    ch.Slow.SetFrequency(slowFrequency, fs);
            }
            // Artefacts: a clipping burst about every 20 minutes, a flat stretch about every
            // 30 minutes; both hit all channels.
            if (clipLeft == 0 && flatLeft == 0) {
                const double u = random.Uniform();
                if (u < 1.0 / 1200)
                    clipLeft = (1 + static_cast<std::int64_t>(random.Uniform() * 5)) * fs;
                else if (u < 1.0 / 1200 + 1.0 / 1800)
                    flatLeft = (10 + static_cast<std::int64_t>(random.Uniform() * 50)) * fs;
            }
            auto& buffer = file.RecordBuffer();
            for (int i = 0; i < fs; ++i) {
                if (spindleLeft == 0 && stage == TStage::Light && random.Uniform() < 0.1 / fs) {
                    spindleLength = static_cast<std::int64_t>((0.5 + 1.5 * random.Uniform()) * fs);
                    spindleLeft = spindleLength;
                }
                if (spindleLeft > 0) {
                    const double x = 1.0 - static_cast<double>(spindleLeft) / spindleLength;
                    spindleAmplitude = 25 * std::sin(std::numbers::pi * x);
                    --spindleLeft;
                } else {
                    spindleAmplitude = 0;
                }
                const bool clipped = clipLeft > 0;
                const bool flat = !clipped && flatLeft > 0;
                for (int c = 0; c < n; ++c) {
                    auto& ch = state[static_cast<std::size_t>(c)];
                    ch.Noise = noiseA * ch.Noise + (1 - noiseA) * random.Normal() * 30;
                    double v =
                        ch.Gain *
                            (slowAmplitude * ch.Slow.Step() + spindleAmplitude * ch.Spindle.Step() +
                             alphaAmplitude * ch.Alpha.Step() + thetaAmplitude * ch.Theta.Step()) +
                        ch.Noise;
                    std::int16_t digital = 0;
                    if (clipped) {
                        digital = (i / 8) % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768};
                    } else if (!flat) {
                        const double d = std::round(v * scale - 0.5);
                        digital = static_cast<std::int16_t>(d > 32767 ? 32767
                                                                      : (d < -32768 ? -32768 : d));
                    }
                    buffer[static_cast<std::size_t>(c * fs + i)] = digital;
                }
                if (clipLeft > 0)
                    --clipLeft;
                else if (flatLeft > 0)
                    --flatLeft;
            }
            for (auto& ch : state) {
                ch.Slow.Normalise();
                ch.Spindle.Normalise();
                ch.Alpha.Normalise();
                ch.Theta.Normalise();
            }
            file.SaveRecord(r);
        }
        file.Close();
        if (!options.Hypnogram.empty())
            WriteHypnogram(options.Hypnogram, epochStages, seconds);
        pending.Commit();
    } catch (const edf::EDataFile& e) {
        // The library names the temporary file; the user knows the target.
        const std::string message =
            e.Reason().empty() ? e.what() : "Cannot write " + output + ": " + e.Reason();
        std::fprintf(stderr, "kestrel-tool generate: %s\n", message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-tool generate: %s\n", e.what());
        return 2;
    }
    return 0;
}

} // namespace

static const kestrel::tool::TCommandRegistrar registrar{
    "generate", "Write a synthetic sleep-like EEG recording", RunGenerate};
