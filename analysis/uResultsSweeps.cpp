#include "analysis/uResultsSweeps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace kestrel::analysis::detail {

using common::CheckedDiv;
using common::RoundHalfAway;

// Every pass after the piB detection steps each second of a record in a tight loop. The values
// a step reads (the codec tables, the piB, the thresholds and one pointer per signal of the
// record) and the state it carries to the next second (the smoother's values, the jump
// candidate) live in locals of the record's loop: TSweep, TSignals and TSmootherState. Read
// through a wider object they would be reloaded after every store into the record, since the
// compiler cannot tell the record's bytes from that object's, and the 80-bit smoother values
// stall when loaded right after their store. The sweep state takes the state back at the end
// of each record; a jump restart, which moves across records, works on the same locals.

namespace {

using TBuffer = edf::TRecordBuffer;
// One pointer per results signal into the record buffer, taken again whenever the buffer's
// contents move.
using TSignals = std::array<std::int16_t*, results::SignalCount>;

template <typename T> T Clamp(T value, T low, T high) {
    return value < low ? low : (value > high ? high : value);
}

// Us and Ss after one smoother step from SU and SS (both reset first when reset is set).
inline void SmoothValues(TExtended& smoothedU, TExtended& smoothedS, bool reset, bool reject,
                         TExtended su, TExtended ss, TExtended rate, TExtended piB) {
    if (reset) {
        smoothedU = 0;
        smoothedS = piB;
    }
    if (reject) {
        smoothedU = (1 - rate) * smoothedU;
        smoothedS = (1 - rate) * smoothedS;
    } else {
        const TExtended clippedSU = su > -piB ? su : -piB;
        smoothedU = std::max<TExtended>(smoothedU + rate * (clippedSU - smoothedU), 0);
        smoothedS = smoothedS + rate * (ss - smoothedS);
    }
    if (smoothedS < piB)
        smoothedS = piB;
}

// The exact pair of v, a value the sweeps carry as a pair: a decoded code or the piB.
TExtendedPair Split(TExtended v) {
    const std::optional<TExtendedPair> pair = SplitExtended(v);
    if (!pair)
        throw EMicroContinuity("Smoother value outside the double range");
    return *pair;
}

// CheckedDiv(a, b), inline, for doubles and extended values: the rare cases (and their
// exceptions) are left to CheckedDiv.
template <typename T> inline T Quotient(T a, T b) {
    if (b != 0) {
        const T quotient = a / b;
        if (std::isfinite(quotient))
            return quotient;
    }
    return CheckedDiv(a, b);
}

// The arithmetic of the pass steps, inline: each gives exactly what the common helper it stands
// for gives, and leaves the rare cases (and their exceptions) to that helper.

// RoundHalfAway(x) for x within +-32767, as a 16-bit code.
inline std::int16_t RoundedHalfAway(TExtended x) {
    if (std::isnan(x))
        return static_cast<std::int16_t>(common::RoundHalfAway(x));
    return static_cast<std::int16_t>(static_cast<std::int64_t>(x >= 0 ? x + 0.5L : x - 0.5L));
}

// The two roundings below add their comparisons as numbers: the fraction of a Gain is as good
// as random, and branches on it would be mispredicted half the time.

// RoundHalfAway(x) for a double x within +-32767, as a 16-bit code: the truncation and the
// remainder are exact for such an x, and no extended-precision conversion is needed.
inline std::int16_t RoundedHalfAway(double x) {
    if (std::isnan(x))
        return static_cast<std::int16_t>(common::RoundHalfAway(x));
    const auto whole = static_cast<std::int32_t>(x); // toward zero
    const double rest = x - whole;
    return static_cast<std::int16_t>(whole + static_cast<std::int32_t>(rest >= 0.5) -
                                     static_cast<std::int32_t>(rest <= -0.5));
}

// common::detail::RoundHalfEven(x) for a finite x within +-32767, as a 16-bit code. For such an
// x every step below is exact in double, so the comparisons fall as in extended precision: the
// truncation toward zero less one for a negative fraction is floor(x), and a tie goes to the
// even one of floor(x) and floor(x) + 1.
inline std::int16_t RoundedHalfEven(double x) {
    const auto whole = static_cast<std::int32_t>(x);
    const std::int32_t lower = whole - static_cast<std::int32_t>(x < whole);
    const double diff = x - lower;
    const bool up = diff > 0.5 || (diff == 0.5 && lower % 2 != 0);
    return static_cast<std::int16_t>(lower + static_cast<std::int32_t>(up));
}

// The counters after one second's SS and SU: the HF counter rises with SS - SU well above the
// piB, the LF counter with SS - SU well below it, the missing-signal counter with SS below a
// fraction of the piB; each falls by one otherwise and stays within 0 .. Spread.
inline void StepArtifacts(TArtifactCounters& counters, const TArtifactThresholds& thresholds,
                          bool first, TExtended ss, TExtended su) {
    if (first)
        counters = {0, 0, 0};
    const TExtended piB = thresholds.PiB;
    // SS - SU beyond the piB, in units of the piB.
    const TExtended excess = Clamp<TExtended>(Quotient(ss - su - piB, piB), -1000, 1000);
    if (excess >= thresholds.Plus)
        counters.HF += static_cast<std::int32_t>(
            RoundHalfAway(CheckedDiv(excess, TExtended(thresholds.Plus))));
    else
        counters.HF -= 1;
    counters.HF = Clamp(counters.HF, 0, thresholds.Spread);
    if (excess <= thresholds.Minus)
        counters.LF += static_cast<std::int32_t>(
            RoundHalfAway(CheckedDiv(excess, TExtended(thresholds.Minus))));
    else
        counters.LF -= 1;
    counters.LF = Clamp(counters.LF, 0, thresholds.Spread);
    if (ss <= Quotient(piB, TExtended(thresholds.Zero)))
        counters.Missing += 1;
    else
        counters.Missing -= 1;
    counters.Missing = Clamp(counters.Missing, 0, thresholds.Spread);
}

// The smoother of one sweep: Us and Ss, the direction's own smoothed SU and SS of the last
// second stepped, decoded (index 0 of its delay lines), and the jump candidate.
struct TSmootherState {
    TExtended Us;
    TExtended Ss;
    TExtendedPair OwnU;
    TExtendedPair OwnS;
    TMCJump Jump;
};

// The smoothed values a step combines: the direction's own of the second stepped before, and
// the other direction's of the second stepped.
struct TSmoothedLevels {
    TExtended OwnU;
    TExtended OwnS;
    TExtended OtherU;
    TExtended OtherS;
};

// What the steps of a pass read, fixed during the pass.
struct TSweep {
    const TExtendedPair* Decoded; // the value of code c at c + LogFloatDecodeOffset
    const TLogFloatEncoder* Encoder;
    double Rate; // SmootherRate, exact in extended precision
    TExtendedPair PiB;
    double MCgain;
    std::int64_t EventThreshold;
    std::int64_t JumpWindow;
    double JumpThreshold;
    std::int64_t RestartMargin;
    std::int64_t Samples; // per record
    std::int64_t Total;   // samples of all records
    std::int64_t Lag;     // MCEventSamples
    TArtifactThresholds Artifacts;
    std::array<std::int32_t, results::SignalCount> Offsets; // of the signals in a record

    const TExtendedPair& Pair(std::int16_t code) const {
        return Decoded[code + LogFloatDecodeOffset];
    }
    TExtended Value(std::int16_t code) const { return Pair(code).Value(); }
    std::int16_t Code(TExtended value) const {
        return static_cast<std::int16_t>(Encoder->Encode(value));
    }
    std::int16_t Code(double value) const {
        return static_cast<std::int16_t>(Encoder->Encode(value));
    }
    bool Rejected(const TSignals& sig, std::int64_t pos) const {
        return sig[results::HFArtifact][pos] > 0 || sig[results::LFArtifact][pos] > 0 ||
               sig[results::MissingSignal][pos] > 0 ||
               std::abs(static_cast<std::int64_t>(sig[results::GainEvent][pos])) > EventThreshold;
    }
    [[gnu::always_inline]] bool JumpEnds(TMCJump& jump, double gainJump, bool first,
                                         std::int64_t now, bool forward) const;
    template <bool forward>
    [[gnu::always_inline]] TSmoothedLevels SmoothOwnAt(TSmootherState& smoother,
                                                       const TSignals& sig, std::int64_t pos,
                                                       bool reject, bool first) const;
    [[gnu::always_inline]] void SmoothForwardAt(TSmootherState& smoother, const TSignals& sig,
                                                std::int64_t pos, bool reject, bool first) const;
    [[gnu::always_inline]] void SmoothBackwardAt(TSmootherState& smoother, const TSignals& sig,
                                                 std::int64_t pos, bool reject, bool first) const;
};

// The state a sweep carries from record to record: the artefact counters, the smoother state
// (Us, Ss) and the delay lines of the smoothed signals, index 0 newest: LU+ of SU+, LU- of SU-,
// LS+ of SS+, LS- of SS-, MCEventSamples + 1 long, and the jump candidate. Made anew for each
// half of a pass, the delay lines filled with 0 (LU) and the piB (LS). The records' loops keep
// it in locals and store it here at the end of every record (the smoothing only index 0 of its
// own direction, the one value it carries to the next second).
struct TSweepState {
    explicit TSweepState(const TSweep& sweep)
        : LUPlus(static_cast<std::size_t>(sweep.Lag) + 1, 0),
          LUMinus(static_cast<std::size_t>(sweep.Lag) + 1, 0),
          LSPlus(static_cast<std::size_t>(sweep.Lag) + 1, sweep.Artifacts.PiB),
          LSMinus(static_cast<std::size_t>(sweep.Lag) + 1, sweep.Artifacts.PiB) {}

    TArtifactCounters Artifacts;
    TExtended Us = 0;
    TExtended Ss = 0;
    common::TDynExtendedArray LUPlus, LUMinus, LSPlus, LSMinus;
    TMCJump Jump;
};

TSignals Signals(const TSweep& sweep, TBuffer& buffer) {
    TSignals sig{};
    for (std::size_t signal = 0; signal < sig.size(); ++signal)
        sig[signal] = &buffer[static_cast<std::size_t>(sweep.Offsets[signal])];
    return sig;
}

TSmootherState LoadSmoother(const TSweepState& state, bool forward) {
    return {state.Us, state.Ss, Split((forward ? state.LUPlus : state.LUMinus)[0]),
            Split((forward ? state.LSPlus : state.LSMinus)[0]), state.Jump};
}

void StoreSmoother(TSweepState& state, const TSmootherState& smoother, bool forward) {
    state.Us = smoother.Us;
    state.Ss = smoother.Ss;
    (forward ? state.LUPlus : state.LUMinus)[0] = smoother.OwnU.Value();
    (forward ? state.LSPlus : state.LSMinus)[0] = smoother.OwnS.Value();
    state.Jump = smoother.Jump;
}

template <bool forward>
void ArtifactRecord(const TSweep& sweep, TSweepState& state, TBuffer& buffer, std::int64_t record) {
    const TSignals sig = Signals(sweep, buffer);
    const std::int64_t samples = sweep.Samples;
    // The record's position of the direction's first second (outside it for later records).
    const std::int64_t first = (forward ? 0 : sweep.Total - 1) - record * samples;
    const TArtifactThresholds thresholds = sweep.Artifacts;
    TArtifactCounters counters = state.Artifacts;
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t j = forward ? i : samples - 1 - i;
        StepArtifacts(counters, thresholds, j == first, sweep.Value(sig[results::SS][j]),
                      sweep.Value(sig[results::SU][j]));
        // Forward the counters are written, backward added to the forward ones.
        const auto add = [&](int signal, std::int32_t count) {
            sig[signal][j] = static_cast<std::int16_t>(forward ? count : sig[signal][j] + count);
        };
        add(results::HFArtifact, counters.HF);
        add(results::LFArtifact, counters.LF);
        add(results::MissingSignal, counters.Missing);
    }
    state.Artifacts = counters;
    if (forward) {
        // The signals of the later passes start from zero.
        for (const int signal :
             {results::SUPlus, results::SUMinus, results::SSPlus, results::SSMinus, results::SSP,
              results::SS0, results::Gain, results::GainJump, results::GainEvent})
            std::fill_n(sig[signal], samples, std::int16_t{0});
    }
}

inline bool TSweep::JumpEnds(TMCJump& jump, double gainJump, bool first, std::int64_t now,
                             bool forward) const {
    if (first)
        jump = {true, JumpThreshold, static_cast<std::int32_t>(now)};
    if (std::fabs(gainJump) >= std::fabs(jump.Size))
        jump = {false, gainJump, static_cast<std::int32_t>(now)};
    if (jump.Idle)
        return false;
    const std::int64_t distance = forward ? now - jump.Position : jump.Position - now;
    return distance >= JumpWindow || Quotient(gainJump, jump.Size) < 0;
}

// The record steps below are kept out of line, each a function of its own: inlined into the
// loop over the records, as the compiler would for functions of this source alone, they run
// several per cent slower.
[[gnu::noinline]] void RestartAfterJump(const TSweep& sweep, TSmootherState& smoother,
                                        TResultsStore& store, TBuffer& buffer, std::int64_t record,
                                        std::int64_t now, bool forward);

// The smoothing of every second of the loaded record `record`, in the sweep's direction: with
// jumps (the final pass) the jump candidate is followed first, and when it ends at a second the
// step there becomes a jump restart. The first second of the direction resets the smoother.
template <bool forward>
[[gnu::noinline]] void SmoothRecord(const TSweep& sweep, TSweepState& sweepState,
                                    TResultsStore& store, TBuffer& buffer, std::int64_t record,
                                    bool jumps) {
    TSmootherState smoother = LoadSmoother(sweepState, forward);
    TSignals sig = Signals(sweep, buffer);
    const std::int64_t samples = sweep.Samples;
    const std::int64_t start = record * samples;
    const std::int64_t first = forward ? 0 : sweep.Total - 1;
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t pos = forward ? i : samples - 1 - i;
        const std::int64_t now = start + pos;
        if (jumps && sweep.JumpEnds(smoother.Jump, sig[results::GainJump][pos], now == first, now,
                                    forward)) {
            RestartAfterJump(sweep, smoother, store, buffer, record, now, forward);
            sig = Signals(sweep, buffer); // the restart moved the record's contents
        } else if (forward) {
            sweep.SmoothForwardAt(smoother, sig, pos, sweep.Rejected(sig, pos), now == first);
        } else {
            sweep.SmoothBackwardAt(smoother, sig, pos, sweep.Rejected(sig, pos), now == first);
        }
    }
    StoreSmoother(sweepState, smoother, forward);
}

// The jump restart. Once the pending candidate ends at `now` (JumpEnds), the smoother has
// carried the level from before the jump across it and lags behind. So the stretch from the
// candidate up to `now` is smoothed again: starting from the opposite direction's smoothed SU
// and SS a restart margin beyond the candidate (which lie past the jump), with the first
// RestartMargin seconds of the stretch rejected. Forward the stretch begins at the candidate,
// backward at the second before it in time. The stretch may begin in an earlier record of the
// pass: the records are taken and saved on the way, and at the end `record`, which holds
// `now`, is the loaded record again.
void RestartAfterJump(const TSweep& sweep, TSmootherState& smoother, TResultsStore& store,
                      TBuffer& buffer, std::int64_t record, std::int64_t now, bool forward) {
    const std::int64_t samples = sweep.Samples;
    const std::int64_t jumpAt = smoother.Jump.Position;
    const std::int64_t step = forward ? 1 : -1;
    store.Save(record);
    const std::int64_t seed = forward ? std::min(jumpAt + sweep.RestartMargin, sweep.Total - 1)
                                      : std::max<std::int64_t>(0, jumpAt - sweep.RestartMargin);
    store.Load(seed / samples);
    TSignals sig = Signals(sweep, buffer);
    const TExtendedPair& seedU =
        sweep.Pair(sig[forward ? results::SUMinus : results::SUPlus][seed % samples]);
    const TExtendedPair& seedS =
        sweep.Pair(sig[forward ? results::SSMinus : results::SSPlus][seed % samples]);
    smoother.Us = seedU.Value();
    smoother.Ss = seedS.Value();
    if (!forward) {
        // Backward, the seed also stands for the backward values of the second after the
        // stretch, which SSP, SS0 and Gain of its first second combine with.
        smoother.OwnU = seedU;
        smoother.OwnS = seedS;
    }
    smoother.Jump = {true, sweep.JumpThreshold, static_cast<std::int32_t>(now)};

    std::int64_t second = forward ? std::min(jumpAt, now) : std::max(now, jumpAt - 1);
    std::int64_t forcedRejects =
        std::min(forward ? now - second : second - now, sweep.RestartMargin);
    std::int64_t rec = second / samples;
    std::int64_t pos = second % samples;
    store.Take(rec);
    sig = Signals(sweep, buffer);
    for (;; second += step, pos += step) {
        if (pos == samples || pos < 0) {
            store.Save(rec);
            rec += step;
            store.Take(rec);
            sig = Signals(sweep, buffer);
            pos = forward ? 0 : samples - 1;
        }
        bool reject = sweep.Rejected(sig, pos);
        if (forcedRejects > 0) {
            reject = true;
            --forcedRejects;
        }
        if (forward)
            sweep.SmoothForwardAt(smoother, sig, pos, reject, false);
        else
            sweep.SmoothBackwardAt(smoother, sig, pos, reject, false);
        if (second == now)
            break;
    }
}

// The smoothing step both directions share: Us and Ss from SU and SS at pos, written as the
// direction's own smoothed signals (SU+ and SS+ forward, SU- and SS- backward); answers the
// direction's own values of the second stepped before and the other direction's at pos.
template <bool forward>
inline TSmoothedLevels TSweep::SmoothOwnAt(TSmootherState& smoother, const TSignals& sig,
                                           std::int64_t pos, bool reject, bool first) const {
    SmoothValues(smoother.Us, smoother.Ss, first, reject, Value(sig[results::SU][pos]),
                 Value(sig[results::SS][pos]), Rate, PiB.Value());
    const std::int16_t codeU = Code(smoother.Us);
    const std::int16_t codeS = Code(smoother.Ss);
    sig[forward ? results::SUPlus : results::SUMinus][pos] = codeU;
    sig[forward ? results::SSPlus : results::SSMinus][pos] = codeS;
    const TSmoothedLevels levels{smoother.OwnU.Value(), smoother.OwnS.Value(),
                                 Value(sig[forward ? results::SUMinus : results::SUPlus][pos]),
                                 Value(sig[forward ? results::SSMinus : results::SSPlus][pos])};
    smoother.OwnU = Pair(codeU);
    smoother.OwnS = Pair(codeS);
    return levels;
}

// One smoothing step forward at pos, then GainJump from the forward values of the second
// before and the backward values of this one.
inline void TSweep::SmoothForwardAt(TSmootherState& smoother, const TSignals& sig, std::int64_t pos,
                                    bool reject, bool first) const {
    const TSmoothedLevels smoothed = SmoothOwnAt<true>(smoother, sig, pos, reject, first);
    const double levels = static_cast<double>(smoothed.OwnS + smoothed.OtherS);
    const double jump =
        levels > 0 ? static_cast<double>((smoothed.OtherU - smoothed.OwnU) / levels) : 0.0;
    double gainJump = MCgain * 100 * jump;
    if (std::fabs(gainJump) > 32767)
        gainJump = gainJump < 0 ? -32767 : 32767;
    sig[results::GainJump][pos] = RoundedHalfEven(gainJump);
}

// One smoothing step backward at pos, then SSP, SS0 and Gain from the forward values of this
// second and the backward values of the second after.
inline void TSweep::SmoothBackwardAt(TSmootherState& smoother, const TSignals& sig,
                                     std::int64_t pos, bool reject, bool first) const {
    const TSmoothedLevels smoothed = SmoothOwnAt<false>(smoother, sig, pos, reject, first);
    const double levels = static_cast<double>(smoothed.OtherS + smoothed.OwnS);
    const double gain =
        levels > 0 ? static_cast<double>((smoothed.OwnU + smoothed.OtherU) / levels) : 0.0;
    sig[results::SSP][pos] = Code(levels / 2);
    sig[results::SS0][pos] = Code((1 - gain) * levels / 2);
    sig[results::Gain][pos] = RoundedHalfAway(Clamp(100 * MCgain * gain, -32767.0, 32767.0));
}

// The MC events of every second of the loaded record, in the sweep's direction. The delay lines
// hold the smoothed signals (decoded) of the latest seconds before the record in the sweep's
// order, index 0 the latest; the values MCEventSamples seconds back that lie within the record
// are decoded from it. GainJump and GainEvent serve as scratch space between the two halves: the
// forward half parks there (encoded) the SU difference and the SS mean of `lag` seconds earlier;
// the backward half adds those of `lag` seconds later, writes GainEvent and clears GainJump.
template <bool forward>
void MCEventRecord(const TSweep& sweep, TSweepState& state, TBuffer& buffer) {
    const TSignals sig = Signals(sweep, buffer);
    const std::int64_t samples = sweep.Samples;
    const std::int64_t lag = sweep.Lag;
    // The value of signal `lag` seconds before pos in the sweep's order.
    const auto back = [&](int signal, const common::TDynExtendedArray& line, std::int64_t pos) {
        const std::int64_t from = forward ? pos - lag : pos + lag;
        if (from >= 0 && from < samples)
            return sweep.Value(sig[signal][from]);
        return line[static_cast<std::size_t>(forward ? -from - 1 : from - samples)];
    };
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t j = forward ? i : samples - 1 - i;
        const TExtended uPlus = back(results::SUPlus, state.LUPlus, j);
        const TExtended uMinus = back(results::SUMinus, state.LUMinus, j);
        const TExtended sPlus = back(results::SSPlus, state.LSPlus, j);
        const TExtended sMinus = back(results::SSMinus, state.LSMinus, j);
        if (forward) {
            sig[results::GainJump][j] = sweep.Code((uMinus - uPlus) / 2);
            sig[results::GainEvent][j] = sweep.Code((sMinus + sPlus) / 2);
        } else {
            const TExtended suChange =
                sweep.Value(sig[results::GainJump][j]) + (uPlus - uMinus) / 2;
            const TExtended ssLevel =
                sweep.Value(sig[results::GainEvent][j]) + (sPlus + sMinus) / 2;
            const TExtended event = Clamp<TExtended>(
                100 * TExtended(sweep.MCgain) * Quotient(suChange, ssLevel), -32767, 32767);
            sig[results::GainJump][j] = 0;
            sig[results::GainEvent][j] = RoundedHalfAway(event);
        }
    }
    // The delay lines move on by the record: index k takes the second k before the record's
    // end in the sweep's order, from the record or, for a record shorter than the lines, from
    // the lines themselves (read before they are overwritten, the highest index first).
    const auto roll = [&](int signal, common::TDynExtendedArray& line) {
        for (std::int64_t k = lag; k >= 0; --k) {
            const std::int64_t from = forward ? samples - 1 - k : k;
            line[static_cast<std::size_t>(k)] = from >= 0 && from < samples
                                                    ? sweep.Value(sig[signal][from])
                                                    : line[static_cast<std::size_t>(k - samples)];
        }
    };
    roll(results::SUPlus, state.LUPlus);
    roll(results::SUMinus, state.LUMinus);
    roll(results::SSPlus, state.LSPlus);
    roll(results::SSMinus, state.LSMinus);
}

// Steps every second of the loaded record `record` in the pass's mode, forward (sample 0 first)
// or backward (the last sample first).
template <bool forward>
[[gnu::noinline]] void StepRecord(TPassMode mode, const TSweep& sweep, TSweepState& state,
                                  TResultsStore& store, TBuffer& buffer, std::int64_t record) {
    switch (mode) {
    case TPassMode::pmArtifacts:
        ArtifactRecord<forward>(sweep, state, buffer, record);
        break;
    case TPassMode::pmSmoothing:
    case TPassMode::pmFinal:
        SmoothRecord<forward>(sweep, state, store, buffer, record, mode == TPassMode::pmFinal);
        break;
    case TPassMode::pmMCEvents:
        MCEventRecord<forward>(sweep, state, buffer);
        break;
    }
}

// One half of a pass: every record in the direction's order, taken, stepped and saved, with
// the in-pass percentage from 0 to just under 50 forward and from 50 to just under 100
// backward.
template <bool forward>
void SweepHalf(TPassMode mode, const TSweep& sweep, TResultsStore& store, TBuffer& buffer,
               common::TMultiCastProgressEvent& progress, std::int64_t records) {
    TSweepState state(sweep);
    for (std::int64_t i = 0; i < records; ++i) {
        const std::int64_t r = forward ? i : records - 1 - i;
        progress.SetPercent(
            forward ? static_cast<double>(RoundHalfAway(TExtended(r) / TExtended(records) * 50))
                    : static_cast<double>(
                          100 - RoundHalfAway(TExtended(r + 1) / TExtended(records) * 50)));
        progress.Fire();
        store.Take(r);
        StepRecord<forward>(mode, sweep, state, store, buffer, r);
        store.Save(r);
    }
}

TSweep MakeSweep(const TCustomMCAnalysis& analysis, const TKestrelConstants& constants,
                 const TResultsCodec& codec, std::int64_t records) {
    if (codec.DecodePairs().empty())
        throw EMicroContinuity("The log-float constants give values outside the double range");
    if (!codec.Encoder().Prepared())
        throw EMicroContinuity("Log-float tables not prepared");
    const TPassValues values = ComputePassValues(analysis.SmootherRate(), constants);
    const std::int64_t samples = analysis.ResultRecordSamples();
    TSweep sweep{.Decoded = codec.DecodePairs().data(),
                 .Encoder = &codec.Encoder(),
                 .Rate = analysis.SmootherRate(),
                 .PiB = Split(analysis.PiBValue()),
                 .MCgain = constants.MCgain,
                 .EventThreshold = values.EventThreshold,
                 .JumpWindow = values.JumpWindow,
                 .JumpThreshold = values.JumpThreshold,
                 .RestartMargin = values.RestartMargin,
                 .Samples = samples,
                 .Total = records * samples,
                 .Lag = constants.MCEventSamples,
                 .Artifacts = {analysis.PiBValue(), analysis.XPiBPlus(), analysis.XPiBMinus(),
                               analysis.XPiBZero(), constants.ArtifactSpread},
                 .Offsets = {}};
    for (std::size_t signal = 0; signal < sweep.Offsets.size(); ++signal)
        sweep.Offsets[signal] = analysis.ResultSignalOffset(signal);
    return sweep;
}

} // namespace

TPassValues ComputePassValues(TExtended smootherRate, const TKestrelConstants& constants) {
    TPassValues values;
    values.JumpWindow = RoundHalfAway(CheckedDiv(1.0L, smootherRate)) + 1;
    values.RestartMargin = values.JumpWindow / 20 + 1;
    values.JumpThreshold = constants.MCJumpFactor * 100 * constants.MCgain;
    values.EventThreshold =
        RoundHalfAway(TExtended(constants.MCEventFactor) * smootherRate * 100 * constants.MCgain);
    return values;
}

void TArtifactCounter::ArtifactStep(bool first, TExtended ss, TExtended su) {
    StepArtifacts(Counts, Thresholds, first, ss, su);
}

std::pair<TExtended, TExtended> TSmoother::SmoothStep(bool reset, bool reject, TExtended su,
                                                      TExtended ss) {
    SmoothValues(Us, Ss, reset, reject, su, ss, Rate, PiB);
    return {Us, Ss};
}

void SweepResults(TPassMode mode, TCustomMCAnalysis& analysis, const TKestrelConstants& constants,
                  const TResultsCodec& codec, TResultsStore& store) {
    auto& progress = analysis.OnProgress();
    auto& buffer = store.Buffer();
    const std::int64_t records = store.RecordCount();
    // The records go to the file at the end of the pass; a failed pass leaves the records it
    // saved unwritten, and the run is a failure whose file is discarded.
    store.DeferWrites();
    struct TEndDeferral {
        TResultsStore& Store;
        ~TEndDeferral() { Store.EndDeferral(); }
    } endDeferral{store};
    const TSweep sweep = MakeSweep(analysis, constants, codec, records);
    SweepHalf<true>(mode, sweep, store, buffer, progress, records);
    SweepHalf<false>(mode, sweep, store, buffer, progress, records);
    store.Flush();
}

} // namespace kestrel::analysis::detail
