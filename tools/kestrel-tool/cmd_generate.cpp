// kestrel-tool generate: writes a sleep-like EEG recording (slow waves, spindles, alpha, noise,
// clipping bursts and flat stretches) as a plain EDF file through the EDF library, for examples
// and benchmarks; with --hypnogram a night in sleep cycles and its stages. The same options
// always give the same files.

#include "common/udFileRoles.h"
#include "common/udSafeFile.h"
#include "edf/uDataFile.h"
#include "edf/uEDF.h"
#include "tools/kestrel-tool/NightPlan.h"
#include "tools/kestrel-tool/SleepStages.h"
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
using kestrel::tool::SleepStageName;
using kestrel::tool::TSleepStage;
using tool::EpochSeconds;
using tool::PlanNight;
using tool::TRandom;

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
                 "                 makes the recording a night and writes its stages to FILE\n"
                 "                 as a table of onset, duration (seconds) and stage (W, N1,\n"
                 "                 N2, N3, R), one row per epoch: some minutes of wake, then\n"
                 "                 sleep cycles of about 90 minutes with N3 mostly in the first\n"
                 "                 ones, REM periods that grow longer towards the morning and\n"
                 "                 brief awakenings. The stages depend on --hours and --seed\n"
                 "                 only. Without it the stages follow a simple random chain.\n"
                 "\n"
                 "Exit codes: 0 success, 1 usage error (an unknown option or a malformed value),\n"
                 "2 no OUT.edf given (or an empty name), an option without its value, OUT.edf\n"
                 "or the hypnogram a folder or not a regular file, the two one file (then\n"
                 "nothing is written), or a file cannot be written.\n");
}

// The whole text must be a number: "1.5h" stops at "h" and is refused. from_chars also reads "inf"
// and "nan", which is why the result must be finite too. After a refusal value may already hold
// the parsed prefix, so callers must go by the answer.
bool ParseDouble(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// As strict as ParseDouble: "1e3" is refused because reading stops at "e", and a number beyond 64
// bits is refused through the error code. A minus sign is accepted, so range checks are left to
// the caller.
bool ParseInt(std::string_view text, std::int64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A sine oscillator advanced by rotation (two multiplications per sample, no sin call).
class TOscillator {
public:
    // Only the rotation per sample changes, not the current point on the circle, so a new
    // frequency takes over without a jump in the wave.
    void SetFrequency(double frequency, double rate) {
        const double w = 2 * std::numbers::pi * frequency / rate;
        m_Cos = std::cos(w);
        m_Sin = std::sin(w);
    }
    void SetPhase(double phase) {
        m_X = std::cos(phase);
        m_Y = std::sin(phase);
    }
    // Turns the point (m_X, m_Y) by one sample and answers its sine part: after SetPhase(p) the
    // first call gives sin(p + w), not sin(p).
    double Step() {
        // Held in a local because the next line still needs the old m_X.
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

// What differs between channels. The sleep stage, spindle timing and artefacts live in Generate
// and are common to the channels.
struct TChannel {
    TOscillator Slow, Spindle, Alpha, Theta;
    double Gain = 1;
    double Noise = 0; // low-passed noise state
};

constexpr double PhysicalLimit = 500.0; // uV

// The planned stages as a table (HypnogramText), written under a temporary name and renamed
// when complete; throws common::ESafeFile on failure.
void WriteHypnogram(const std::string& fileName, const std::vector<TSleepStage>& stages,
                    std::int64_t seconds) {
    common::WriteFileSafely(fileName, tool::HypnogramText(stages, seconds));
}

// The signal levels of a stage: amplitudes of the slow waves, alpha and theta in uV, and the
// spindles that start per second.
struct TStageLevels {
    double Slow = 10, Alpha = 20, Theta = 5, Spindles = 0;
    // Trains of larger slow waves that start per second, their amplitude in uV, and the scale of
    // the background noise.
    double SlowBursts = 0, SlowBurstAmplitude = 0, Noise = 1;
};

// A waxing and waning burst (a spindle, a train of slow waves), stepped once per sample: it
// starts with the given chance per second and lasts a random time within the given span.
class TBurst {
public:
    // The envelope at this sample, 0 to 1.
    double Step(double perSecond, double shortest, double longest, int fs, TRandom& random) {
        if (m_Left == 0 && perSecond > 0 && random.Uniform() < perSecond / fs) {
            m_Length = static_cast<std::int64_t>(
                (shortest + (longest - shortest) * random.Uniform()) * fs);
            m_Left = m_Length;
        }
        if (m_Left == 0)
            return 0;
        const double x = 1.0 - static_cast<double>(m_Left) / static_cast<double>(m_Length);
        --m_Left;
        return std::sin(std::numbers::pi * x);
    }

private:
    std::int64_t m_Left = 0, m_Length = 1;
};

// The stages of the recording without a hypnogram: a step of a simple chain of stages at each
// epoch, drawn from the signal's own generator, with fixed levels per stage.
TSleepStage NextChainStage(TSleepStage stage, TRandom& random) {
    const double u = random.Uniform();
    switch (stage) {
    case TSleepStage::W:
        return u < 0.3 ? TSleepStage::N2 : TSleepStage::W;
    case TSleepStage::N1:
    case TSleepStage::N2:
        return u < 0.15
                   ? TSleepStage::N3
                   : (u < 0.22 ? TSleepStage::R : (u < 0.25 ? TSleepStage::W : TSleepStage::N2));
    case TSleepStage::N3:
        return u < 0.1 ? TSleepStage::N2 : TSleepStage::N3;
    case TSleepStage::R:
        return u < 0.1 ? TSleepStage::N2 : (u < 0.13 ? TSleepStage::W : TSleepStage::R);
    case TSleepStage::Unscored: // never generated: every epoch has a stage
        break;
    }
    return stage;
}

TStageLevels ChainLevels(TSleepStage stage) {
    TStageLevels levels;
    levels.Slow = stage == TSleepStage::N3 ? 70 : (stage == TSleepStage::N2 ? 25 : 8);
    levels.Alpha = stage == TSleepStage::W ? 20 : 3;
    levels.Theta = stage == TSleepStage::R ? 15 : 5;
    levels.Spindles = stage == TSleepStage::N2 ? 0.1 : 0;
    return levels;
}

// The signal levels of an epoch of the night: slow waves that follow the depth of sleep (and
// are smaller in the N3 of the morning than in that of the evening), alpha in wake, less in N1
// and REM, theta in N1 and REM, spindles in N2 and a few in N3; occasional trains of larger slow
// waves in wake, N1 and REM and K-complex-like ones in N2; less background noise in sleep than
// in wake. Each epoch is a little different. `nightFraction` is the part of the night before
// the epoch (0 to 1).
TStageLevels NightLevels(TSleepStage stage, double nightFraction, TRandom& random) {
    TStageLevels levels;
    switch (stage) {
    case TSleepStage::W:
        levels = {12, 16, 5, 0, 0.07, 50, 0.8};
        break;
    case TSleepStage::N1:
        levels = {16, 6, 11, 0, 0.07, 50, 0.8};
        break;
    case TSleepStage::N2:
        levels = {30, 3, 6, 0.1, 0.03, 60, 0.7};
        break;
    case TSleepStage::N3:
        levels = {75 - 15 * nightFraction, 2, 5, 0.03, 0, 0, 0.7};
        break;
    case TSleepStage::R:
        levels = {12, 5, 12, 0, 0.06, 50, 0.75};
        break;
    case TSleepStage::Unscored: // never generated: every epoch has a stage
        break;
    }
    levels.Slow *= 0.85 + 0.3 * random.Uniform();
    levels.Alpha *= 0.85 + 0.3 * random.Uniform();
    levels.Theta *= 0.85 + 0.3 * random.Uniform();
    return levels;
}

// The defaults make a job of 360 one-second records with 2 channels of 256 samples each.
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
    // Ends with exit code 1 and the usage text, whereas a missing value below gives 2 and a single
    // line.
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
        // An empty value counts as missing, so it ends with 2 and not as a malformed value with 1.
        if (value.empty())
            return missing(name);
        bool ok = true;
        // At least one second after conversion: 0.0002 hours is 0.72 seconds and is refused. The
        // upper limit of 8784 hours gives 31,622,400 records, which still fits the 8-character
        // record count of an EDF header.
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
        // Values parsed before this point are already in options, so a caller must not use them
        // after a nonzero result.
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

// Declared ahead so that RunGenerate can stand before the long function it ends in.
int Generate(const TGenerateOptions& options);

int RunGenerate(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintGenerateUsage(stdout);
        return 0;
    }
    TGenerateOptions options;
    // Parsing has already written its message, so only the code is passed on.
    if (const int status = ParseGenerateArguments(argc, argv, options); status != 0)
        return status;
    return Generate(options);
}

// The files of the run and the record size; the exit code (its message written) when they do
// not make a job, else 0.
int CheckGenerateJob(const TGenerateOptions& options) {
    // Both outputs are stated before anything is written: neither may be a folder or other
    // than a regular file, and they must not be one file.
    common::TRunFiles runFiles;
    runFiles.Add(common::TFileRole::Output, options.Output, "the recording");
    runFiles.Add(common::TFileRole::Output, options.Hypnogram, "the hypnogram");
    if (const int refused = kestrel::tool::RefuseRunFiles("generate", runFiles); refused != 0)
        return refused;
    // One record of all channels must stay within the EDF record size limit.
    if (options.Channels * options.Rate * 2 > edf::MaxRecordBytes) {
        std::fprintf(stderr, "kestrel-tool generate: too many samples per data record\n");
        return 1;
    }
    return 0;
}

// The header of the recording, one-second records of n EEG channels at fs Hz, and the state of
// each channel (its gain and the phases of its oscillators drawn from random).
std::vector<TChannel> SetUpRecording(edf::TEDFFile& file, int n, int fs, TRandom& random) {
    auto& info = file.FileInfo();
    info.SetPatientId("X X X Synthetic");
    info.SetRecordingId("Startdate 01-JAN-2024 X X kestrel-tool_generate");
    info.SetStartDateTime(45292.0 + 23.0 / 24); // 1 January 2024, 23:00
    info.SetDataRecordDuration(1);
    std::vector<TChannel> channels(static_cast<std::size_t>(n));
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
        auto& ch = channels[static_cast<std::size_t>(c)];
        ch.Gain = 0.8 + 0.4 * random.Uniform();
        ch.Slow.SetPhase(2 * std::numbers::pi * random.Uniform());
        ch.Spindle.SetPhase(2 * std::numbers::pi * random.Uniform());
        ch.Alpha.SetPhase(2 * std::numbers::pi * random.Uniform());
        ch.Theta.SetPhase(2 * std::numbers::pi * random.Uniform());
        ch.Spindle.SetFrequency(13.0, fs);
        ch.Alpha.SetFrequency(10.0, fs);
        ch.Theta.SetFrequency(6.0, fs);
    }
    return channels;
}

// The generated night between two seconds: the stage and its levels, the bursts under way and
// the artefact under way (its samples left).
struct TNightState {
    int Fs = 256;
    std::int64_t Epochs = 0;
    // The stage of each 30-s epoch: planned as a night when the hypnogram is asked for,
    // otherwise drawn epoch by epoch.
    bool Planned = false;
    std::vector<TSleepStage> EpochStages;
    TSleepStage Stage = TSleepStage::W;
    TStageLevels Levels;
    TBurst Spindle, SlowBurst;
    std::int64_t ClipLeft = 0, FlatLeft = 0;
    double NoiseA = 0; // the low-pass of the background noise
};

// The stage and levels of a new epoch, and a new slow-wave frequency for all channels.
void StartEpoch(TNightState& night, std::int64_t epoch, std::vector<TChannel>& channels,
                TRandom& random) {
    if (night.Planned) {
        night.Stage = night.EpochStages[static_cast<std::size_t>(epoch)];
    } else {
        night.Stage = NextChainStage(night.Stage, random);
        night.Levels = ChainLevels(night.Stage);
    }
    const double slowFrequency = 0.6 + 1.2 * random.Uniform();
    for (auto& ch : channels)
        ch.Slow.SetFrequency(slowFrequency, night.Fs);
    if (night.Planned)
        night.Levels = NightLevels(
            night.Stage, static_cast<double>(epoch) / static_cast<double>(night.Epochs), random);
}

// Artefacts: a clipping burst about every 20 minutes, a flat stretch about every 30 minutes;
// both hit all channels. One may start at a second without one under way.
void StartArtefact(TNightState& night, TRandom& random) {
    if (night.ClipLeft != 0 || night.FlatLeft != 0)
        return;
    const double u = random.Uniform();
    if (u < 1.0 / 1200)
        night.ClipLeft = (1 + static_cast<std::int64_t>(random.Uniform() * 5)) * night.Fs;
    else if (u < 1.0 / 1200 + 1.0 / 1800)
        night.FlatLeft = (10 + static_cast<std::int64_t>(random.Uniform() * 50)) * night.Fs;
}

// The digital sample of a value in uV, within the 16-bit range.
std::int16_t Digital(double v) {
    constexpr double Scale = 65535.0 / (2 * PhysicalLimit);
    const double d = std::round(v * Scale - 0.5);
    return static_cast<std::int16_t>(d > 32767 ? 32767 : (d < -32768 ? -32768 : d));
}

// One second of every channel into the record buffer (channel c's samples at c * fs).
void GenerateSecond(TNightState& night, std::vector<TChannel>& channels, TRandom& random,
                    edf::TRecordBuffer& buffer) {
    const int fs = night.Fs;
    const auto& levels = night.Levels;
    for (int i = 0; i < fs; ++i) {
        const double spindleAmplitude =
            25 * night.Spindle.Step(levels.Spindles, 0.5, 2, fs, random);
        const double slowAmplitude =
            levels.Slow +
            levels.SlowBurstAmplitude * night.SlowBurst.Step(levels.SlowBursts, 2, 6, fs, random);
        const bool clipped = night.ClipLeft > 0;
        const bool flat = !clipped && night.FlatLeft > 0;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            auto& ch = channels[c];
            ch.Noise =
                night.NoiseA * ch.Noise + (1 - night.NoiseA) * random.Normal() * 30 * levels.Noise;
            const double v =
                ch.Gain * (slowAmplitude * ch.Slow.Step() + spindleAmplitude * ch.Spindle.Step() +
                           levels.Alpha * ch.Alpha.Step() + levels.Theta * ch.Theta.Step()) +
                ch.Noise;
            std::int16_t digital = 0;
            if (clipped)
                digital = (i / 8) % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768};
            else if (!flat)
                digital = Digital(v);
            buffer[c * static_cast<std::size_t>(fs) + static_cast<std::size_t>(i)] = digital;
        }
        if (night.ClipLeft > 0)
            --night.ClipLeft;
        else if (night.FlatLeft > 0)
            --night.FlatLeft;
    }
    for (auto& ch : channels) {
        ch.Slow.Normalise();
        ch.Spindle.Normalise();
        ch.Alpha.Normalise();
        ch.Theta.Normalise();
    }
}

// Writes the recording (and the hypnogram when asked for); throws on failure.
void WriteNight(const TGenerateOptions& options) {
    const auto seconds = static_cast<std::int64_t>(std::llround(options.Hours * 3600));
    const int fs = static_cast<int>(options.Rate);
    TRandom random(static_cast<std::uint64_t>(options.Seed));
    // Written under a temporary name and renamed over OUT.edf when complete.
    common::TPendingFile pending(options.Output);
    edf::TEDFFile file;
    file.SetFileName(pending.TempName());
    file.CreateNew(static_cast<int>(options.Channels), true);
    std::vector<TChannel> channels =
        SetUpRecording(file, static_cast<int>(options.Channels), fs, random);
    file.WriteHeader();

    TNightState night;
    night.Fs = fs;
    night.Epochs = (seconds + EpochSeconds - 1) / EpochSeconds;
    night.Planned = !options.Hypnogram.empty();
    if (night.Planned)
        night.EpochStages = PlanNight(night.Epochs, options.Seed);
    night.NoiseA = std::exp(-2 * std::numbers::pi * 20.0 / fs);
    for (std::int64_t r = 0; r < seconds; ++r) {
        if (r % EpochSeconds == 0)
            StartEpoch(night, r / EpochSeconds, channels, random);
        StartArtefact(night, random);
        GenerateSecond(night, channels, random, file.RecordBuffer());
        file.SaveRecord(r);
    }
    file.Close();
    if (night.Planned)
        WriteHypnogram(options.Hypnogram, night.EpochStages, seconds);
    pending.Commit();
}

int Generate(const TGenerateOptions& options) {
    if (const int refused = CheckGenerateJob(options); refused != 0)
        return refused;
    try {
        WriteNight(options);
    } catch (const edf::EDataFile& e) {
        // The library names the temporary file; the user knows the target.
        const std::string message =
            e.Reason().empty() ? e.what() : "Cannot write " + options.Output + ": " + e.Reason();
        std::fprintf(stderr, "kestrel-tool generate: %s\n", message.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-tool generate: %s\n", e.what());
        return 2;
    }
    return 0;
}

} // namespace

// Nothing in this file calls RunGenerate; it is handed over here with the command name and its
// summary when the program starts.
static const kestrel::tool::TCommandRegistrar registrar{
    "generate", "Write a synthetic sleep-like EEG recording", RunGenerate};
