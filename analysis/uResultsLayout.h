#pragma once
// The layout of a Kestrel results file, in one place for its writer (the analysis) and its
// readers (kestrel-tool summary, plot, export and their tests). No Qt, no code to link.
//
// A results file is a plain EDF file of SignalCount signals at one sample per second in data
// records of RecordSeconds seconds. Signals 0..7 hold log-float codes, 8..10 artefact counts,
// 11..13 the Gain signals in stored units of 1/MCgain percent (physical range +-32767/MCgain).
//
// The header texts are written with the printf-style formats below (through common::Format);
// the readers parse them by the prefixes given beside them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::analysis::results {

// ---- signals
inline constexpr int SU = 0;
inline constexpr int SS = 1;
inline constexpr int SUPlus = 2;  // SU smoothed forward in time
inline constexpr int SUMinus = 3; // SU smoothed backward
inline constexpr int SSPlus = 4;
inline constexpr int SSMinus = 5;
inline constexpr int SSP = 6;
inline constexpr int SS0 = 7;
inline constexpr int HFArtifact = 8;
inline constexpr int LFArtifact = 9;
inline constexpr int MissingSignal = 10;
inline constexpr int Gain = 11;
inline constexpr int GainJump = 12;
inline constexpr int GainEvent = 13;

inline constexpr int SignalCount = 14;
// Samples per data record and its duration in seconds (one sample per second).
inline constexpr int RecordSeconds = 1800;

// What a signal holds, and how a stored value becomes a physical one.
enum class TSignalCoding {
    LogFloat, // a log-float code (common::LogFloatToValue), on the analysis scale
    Count,    // an artefact counter, the stored value itself
    Percent,  // stored units of 1/MCgain percent
};

constexpr TSignalCoding SignalCoding(int signal) {
    return signal <= SS0
               ? TSignalCoding::LogFloat
               : (signal <= MissingSignal ? TSignalCoding::Count : TSignalCoding::Percent);
}

// Names a program can use for the signals (columns of kestrel-tool export), in signal order.
inline constexpr std::array<std::string_view, SignalCount> ExportNames = {"su",
                                                                          "ss",
                                                                          "su_fwd",
                                                                          "su_bwd",
                                                                          "ss_fwd",
                                                                          "ss_bwd",
                                                                          "ssp",
                                                                          "ss0",
                                                                          "hf_artifact",
                                                                          "lf_artifact",
                                                                          "missing_signal",
                                                                          "gain_pct",
                                                                          "gain_jump_pct",
                                                                          "gain_event_pct"};

// ---- labels
// SU and SS: "SU " / "SS " + the input's physical dimension + "**2/x" ("SU uV**2/x").
inline constexpr std::string_view SULabelPrefix = "SU ";
inline constexpr std::string_view SSLabelPrefix = "SS ";
inline constexpr std::string_view PowerLabelSuffix = "**2/x";
// Signals 2..7: the SS label with its first three characters replaced ("SU+uV**2/x").
inline constexpr std::array<std::string_view, 6> DerivedLabelPrefixes = {"SU+", "SU-", "SS+",
                                                                         "SS-", "SSP", "SS0"};
inline constexpr std::string_view HFArtifactLabel = "HF artifact";
inline constexpr std::string_view LFArtifactLabel = "LF artifact";
inline constexpr std::string_view MissingSignalLabel = "Missing signal";
inline constexpr std::string_view GainLabel = "Gain";
inline constexpr std::string_view GainJumpLabel = "GainJump";
inline constexpr std::string_view GainEventLabel = "GainEvent";
// Physical dimension of the Gain signals.
inline constexpr std::string_view GainDimension = "%";

// ---- header texts
// Recording identification: f0 (Hz), signal label, input file name without folders.
inline constexpr const char* RecordingIdFormat = "Kestrel analysis at %.1fHz of %s in %s";
inline constexpr std::string_view RecordingIdPrefix = "Kestrel analysis at ";
inline constexpr std::string_view RecordingIdLabelMark = "Hz of ";
inline constexpr std::string_view RecordingIdFileMark = " in ";
// Transducer of every signal: computation frequency, Fc, f0, B (Hz).
inline constexpr const char* TransducerFormat = "fCompute/fc/f0/B=%.3f/%.3f/%.3f/%.3fHz.";
inline constexpr std::string_view TransducerPrefix = "fCompute/fc/f0/B=";
// Appended to the transducer of signals 2..7 and 11..13: the smoother rate (1/s). Its decimal
// separator is the user's (the one number of the header written so); all others use '.'.
inline constexpr const char* SmootherRateFormat = " Smootherrate=%8.6f/s";
inline constexpr std::string_view SmootherRateKey = "Smootherrate=";
// The separator the smoother rate is written with, given the user's decimal separator: that
// one, or '.' when it is not printable ASCII (the header holds printable ASCII only).
constexpr char SmootherRateSeparator(char userSeparator) {
    return userSeparator < 0x21 || userSeparator > 0x7E ? '.' : userSeparator;
}
// The suffix as written: text formatted with SmootherRateFormat (so with '.'), every '.' of it
// replaced by SmootherRateSeparator(userSeparator).
inline std::string WithSmootherRateSeparator(std::string text, char userSeparator) {
    const char separator = SmootherRateSeparator(userSeparator);
    for (char& c : text)
        if (c == '.')
            c = separator;
    return text;
}
// Prefiltering of SU..SS0: the declaration of the log-float code (dimension "at%4.1fHz" padded
// to 8, then Y0 and A as 8-character numbers).
inline constexpr const char* LogFloatDeclarationFormat =
    "sign*LN[sign*(%s)/(%s)]/(%s) (Varn:J Sleep Res 1998-supp2:132)";
inline constexpr const char* LogFloatDimensionFormat = "at%4.1fHz";
// Width of the dimension, Y0 and A fields of the declaration.
inline constexpr int LogFloatFieldWidth = 8;
// Prefiltering of the Gain signals; piB with two decimals.
inline constexpr std::string_view GainPrefilteringPrefix =
    "Microcontinuity (Method T.Varn) physical piB=";
inline constexpr std::string_view GainJumpPrefiltering =
    "Microcontinuity jump = 100 * [[SU-/SS-] - [SU+/SS+]]";
inline constexpr const char* GainEventPrefilteringFormat = "Microcontinuity event <= %2ds";
// Prefiltering of the artefact counters: the threshold factor and the physical piB.
inline constexpr const char* HFArtifactPrefilteringFormat =
    "Detected when [[SS-SU-piB] div piB] >=%3d with physical piB=%.2f";
inline constexpr const char* LFArtifactPrefilteringFormat =
    "Detected when [[SS-SU-piB] div piB] <=%3d with physical piB=%.2f";
inline constexpr const char* MissingSignalPrefilteringFormat =
    "Detected when [piB div [SS]] >=%3d with physical piB=%.2f";
inline constexpr std::string_view PhysicalPiBKey = "physical piB=";

// ---- fixed factors of the MC event and jump detection (not recorded in the file)
// event threshold = round(MCEventFactor x smoother rate x 100 x MCgain), jump threshold =
// MCJumpFactor x 100 x MCgain, both in stored units.
inline constexpr double MCEventFactor = 2.0;
inline constexpr double MCJumpFactor = 0.5;

// ---- the log beside the results file
// First line of the entry appended after a run on an incomplete input.
inline constexpr std::string_view IncompleteInputPrefix = "Incomplete input: ";
// First line of the entry appended after a run on an input that holds bytes beyond the records
// its header counts: the night is complete, but those bytes were not read.
inline constexpr std::string_view InputWarningPrefix = "Input warning: ";

} // namespace kestrel::analysis::results
