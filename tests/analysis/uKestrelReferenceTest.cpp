// An independent check of the microcontinuity analysis: a plain, slow reference computation of
// every results signal, compared sample by sample with what a real run writes.
//
// The reference works on whole arrays (the input signal, then one array per results signal)
// instead of record buffers, and every stage starts from what the results file holds after the
// run, so that one difference shows where it arises and does not spread into later stages:
//   - SU and SS: undersampling, scaling, the DU/E and SE filters (the library's filter classes),
//     the per-second sums with the remainder rule, the log-float coding (our own);
//   - piB: histogram of SS - SU, moving sum, template (evaluated directly, not through the
//     expression parser), correlation and first maximum;
//   - the artefact counters, from the file's SU and SS and the run's piB;
//   - the smoothing, MC-event, resmoothing and final passes (with the jump restarts), from the
//     file's SU, SS and artefact signals;
//   - every header field of the results file, byte for byte.
// Tolerances: codes and counts are compared exactly (the arithmetic is the same: doubles where
// the analysis uses doubles, extended where it uses extended); only the run that reads its input
// from an EDF file allows a difference of one code unit in SU and SS, in at most 0.1 % of the
// seconds, because the reference converts the digital samples to physical values with its own
// formula, which may differ from the library's in the last bit (in practice it is exact too);
// the piB correlation, whose template the analysis evaluates with the expression parser, agrees
// to 1e-9 of its largest entry.

#include "analysis/uKestrel.h"
#include "common/uLocale.h"
#include "filters/uFilter.h"
#include "tests/support/TestSupport.h"
#include "uAnalysisFixtures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using kestrel::testing::TTempDir;
namespace kt = kestrel::testing;

namespace {

using TSignal = std::vector<std::int16_t>;
using TResults = std::array<TSignal, 14>;

constexpr long double Y0 = 0.0001L;
constexpr long double A = 0.001L;
constexpr int RecordSamples = 1800;

// ---------------------------------------------------------------------------------------------
// Rounding and the log-float code, written out again.

std::int64_t RefRoundHalfAway(long double x) {
    return x >= 0 ? static_cast<std::int64_t>(std::truncl(x + 0.5L))
                  : static_cast<std::int64_t>(std::truncl(x - 0.5L));
}

std::int16_t RefEncode(long double v) {
    if (v >= -Y0 && v <= Y0)
        return 0;
    if (v > Y0) {
        const long double q = std::min((std::log(v) - std::log(Y0)) / A, 32767.0L);
        return static_cast<std::int16_t>(std::nearbyintl(q)); // ties to even
    }
    const long double q = std::max((std::log(Y0) - std::log(-v)) / A, -32767.0L);
    return static_cast<std::int16_t>(std::nearbyintl(q));
}

long double RefDecode(std::int32_t c) {
    if (c > 0)
        return Y0 * std::exp(static_cast<long double>(c) * A);
    if (c < 0)
        return -Y0 * std::exp(static_cast<long double>(-c) * A);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Parameters of one run.

struct TRunRow {
    const char* Name;
    double Fs;              // Hz
    std::int64_t Spr;       // samples per input record
    double F0, B, Fc, Rate; // Hz, Hz, Hz, 1/s
    double LP, HP;          // Hz
    int Seconds;            // length of the recording
    int ExpectedUnderSampling;
    bool FromEdfFile; // read through the EDF library instead of from memory
    const char* DUEFilter = "DUE";
    double Backpolate = 0.5;
    std::int32_t XPiBPlus = 9, XPiBMinus = -9, XPiBZero = 10;
};

// ctest shows the row's name instead of its bytes.
void PrintTo(const TRunRow& row, std::ostream* os) {
    *os << row.Name;
}

// The undersampling factor: the candidates between the limits, nearest to 56 Hz, smallest
// factor on a tie.
int RefUnderSampling(const TRunRow& p) {
    const double fMin = std::max(p.Fc, p.F0) * 3.0;
    const double fMax = std::min(p.Fs, 0.75 * p.LP);
    const int uMin = static_cast<int>(std::trunc(p.Fs * 0.99 / fMax)) + 1;
    const int uMax = static_cast<int>(std::trunc(p.Fs / fMin));
    int best = 0;
    double bestF = -1;
    for (int u = uMin; u <= uMax; ++u) {
        const double f = p.Fs / u;
        if (bestF < 0 || std::fabs(56 - f) < std::fabs(56 - bestF)) {
            best = u;
            bestF = f;
        }
    }
    return best;
}

// The test recording: a sleep-like signal with a stretch of missing signal, a burst of fast
// activity, a large slow wave, a change of the slow rhythm (which moves the gain), short bursts
// and a gap across the boundary of the first results record.
double TestSample(double fs, std::int64_t i) {
    const double t = static_cast<double>(i) / fs;
    constexpr double pi = std::numbers::pi;
    if ((t >= 300 && t < 330) || (t >= 1790 && t < 1810))
        return 0;
    double v = kt::SleepLikeSample(fs, i);
    if (t >= 700 && t < 720)
        v += 400 * std::sin(2 * pi * 25 * t);
    if (t >= 1000 && t < 1040)
        v += 800 * std::sin(2 * pi * 0.3 * t);
    if (t >= 1300 && t < 1700)
        v += 150 * std::sin(2 * pi * 2.0 * t);
    // Short bursts of a faster rhythm, which the MC event pass marks.
    if (t >= 100 && t < 1200 && std::fmod(t, 37.0) < 2)
        v += 120 * std::sin(2 * pi * 1.3 * t);
    return std::clamp(v, -3276.0, 3276.0);
}

// ---------------------------------------------------------------------------------------------
// SU and SS.

struct TPass1Values {
    double Fc = 0, T = 0, KU = 0, KS = 0, Q = 0, P = 0;
    std::int32_t W = 0;
    std::int64_t R = 0;
};

TPass1Values RefPass1Values(const TRunRow& p, int u, double rangeMin, double rangeMax) {
    TPass1Values v;
    v.Fc = p.Fs / u;
    v.W = static_cast<std::int32_t>(std::trunc(v.Fc));
    const double duration = static_cast<double>(p.Spr) / p.Fs;
    v.R = p.Spr - RefRoundHalfAway(static_cast<long double>(u * duration * v.W));
    v.T = 1 / v.Fc;
    v.KU = 1.0 / (32767 / std::sqrt(2.0));
    v.KS = (200.0 / 8.0) * v.KU * v.T;
    v.Q = 65534 / (rangeMax - rangeMin);
    v.P = v.Q * v.Q * 8.0 * 200.0 * v.KU;
    return v;
}

// The clock of the per-second sums. Tick counts one filtered sample and tells whether it
// completes a second; `elapsed` is then the time k * T by which the sums are divided, or 0 when
// they are not divided (whole-number computation frequency), and `samples` the samples summed.
struct TRefSecondClock {
    double T;
    std::int32_t W;
    std::int64_t R;
    double Time = 0;
    std::int32_t K = 0;

    bool Tick(double& elapsed, std::int32_t& samples) {
        Time = Time + T;
        K = K + 1;
        elapsed = 0;
        samples = K;
        if (R == 0 && K == W) {
            K = 0;
            Time = 0;
            return true;
        }
        if (R > 0 && Time >= 1.0) {
            elapsed = K * T;
            K = 0;
            Time = Time - 1.0;
            return true;
        }
        return false;
    }
};

// SU (signal 0) and SS (signal 1) as the results file holds them: whole records, zero-filled.
std::pair<TSignal, TSignal> RefSUSS(const std::vector<double>& input, const TRunRow& p, int u,
                                    const TPass1Values& v, double rangeMin) {
    // Undersample and scale: the u-th, 2u-th, ... samples.
    std::vector<double> x;
    for (std::size_t i = static_cast<std::size_t>(u) - 1; i < input.size();
         i += static_cast<std::size_t>(u))
        x.push_back((input[i] - rangeMin) * v.Q + -32767.0);

    auto due = filters::CreateFilter(p.DUEFilter);
    auto* dueIIR = dynamic_cast<filters::TCustomIIRFilter*>(due.get());
    auto se = std::make_unique<filters::TSEFilter>();
    if (dueIIR == nullptr)
        ADD_FAILURE() << "DUE is no IIR filter";
    if (dueIIR == nullptr)
        return {};
    dueIIR->SetIncludeFeedForward(true);
    dueIIR->SetBackpolate(0);
    due->SetSetting(1, v.Fc);
    due->SetSetting(2, 200);
    due->SetSetting(3, p.Fc);
    se->SetIncludeFeedForward(false);
    se->SetBackpolate(p.Backpolate);
    se->SetSetting(1, v.Fc);
    se->SetSetting(2, 8);
    se->SetSetting(3, p.Fc);
    se->SetSetting(4, p.F0);
    se->SetSetting(5, p.B);
    for (filters::TCustomFilter* f : {due.get(), static_cast<filters::TCustomFilter*>(se.get())}) {
        f->SetInputType(filters::TSampleType::Float64);
        f->SetOutputType(filters::TSampleType::Float64);
        f->Reset();
    }
    std::vector<double> du(x.size()), s(x.size());
    const auto last = static_cast<std::int32_t>(x.size()) - 1;
    due->Process(x, du, 0, last, -1);
    se->Process(x, s, 0, last, -1);

    TSignal su, ss;
    double sumUS = 0, sumSS = 0;
    TRefSecondClock clock{v.T, v.W, v.R};
    for (std::size_t i = 0; i < x.size(); ++i) {
        sumUS = sumUS + du[i] * s[i];
        sumSS = sumSS + s[i] * s[i];
        double elapsed = 0;
        std::int32_t samples = 0;
        const bool complete = clock.Tick(elapsed, samples);
        if (complete && elapsed > 0) {
            sumUS = sumUS / elapsed;
            sumSS = sumSS / elapsed;
        }
        if (complete) {
            su.push_back(RefEncode(sumUS * v.KU));
            ss.push_back(RefEncode(sumSS * v.KS));
            sumUS = sumSS = 0;
        }
    }
    const std::size_t padded = (su.size() + RecordSamples - 1) / RecordSamples * RecordSamples;
    su.resize(padded, 0);
    ss.resize(padded, 0);
    return {su, ss};
}

// ---------------------------------------------------------------------------------------------
// piB.

long double Heaviside(long double x) {
    return x >= 0 ? 1 : 0;
}

struct TRefHistogram {
    std::vector<std::int32_t> Counts;
    std::vector<double> Smoothed; // moving average over 2K + 1 bins
    std::vector<double> Template; // before the mean is subtracted
    std::vector<double> Correlation;
    double TemplateMean = 0;
    int Peak = 0;
    std::int32_t PiB = 0;
};

TRefHistogram RefPiB(const TSignal& su, const TSignal& ss) {
    TRefHistogram out;
    constexpr int low = -2000, high = 30000, bins = high - low + 1, points = 6000;
    std::vector<std::int32_t> h(bins, 0);
    for (std::size_t j = 0; j < su.size(); ++j) {
        const long double u = RefDecode(su[j]), s = RefDecode(ss[j]);
        if (!(std::fabs(u) >= Y0 || std::fabs(s) >= Y0))
            continue;
        const std::int16_t c = RefEncode(s - u);
        if (c >= low && c <= high && c != 0)
            ++h[static_cast<std::size_t>(c - low)];
    }
    const int K = static_cast<int>(std::trunc(std::log(1 + 0.2) / 0.001 / 2));
    EXPECT_EQ(K, 91);
    std::vector<std::int32_t> sm(bins, 0);
    for (int m = K; m <= bins - 1 - K; ++m)
        for (int i = m - K; i <= m + K; ++i)
            sm[static_cast<std::size_t>(m)] += h[static_cast<std::size_t>(i)];

    constexpr long double pi = std::numbers::pi_v<long double>;
    std::vector<double> c(points, 0.0);
    for (int j = 1; j <= points - 2; ++j) {
        const long double x = static_cast<long double>(j) / (points - 1) * 3 * pi - 2 * pi;
        const long double sinc = std::sin(2 * x) / (2 * x);
        c[static_cast<std::size_t>(j)] = static_cast<double>(
            (2.0L / 3) * (-0.5894L) * (Heaviside(x + 2 * pi) - Heaviside(x + pi / 2)) +
            (Heaviside(x + pi / 2) - Heaviside(x)) * sinc +
            (Heaviside(x) - Heaviside(x - pi / 2)) * sinc);
    }
    out.Template = c;
    double mean = 0;
    for (const double e : c)
        mean += e;
    mean /= points;
    for (double& e : c)
        e -= mean;
    int pk = 0;
    double top = 0;
    for (int j = 0; j < points; ++j)
        if (c[static_cast<std::size_t>(j)] > top) {
            top = c[static_cast<std::size_t>(j)];
            pk = j;
        }
    EXPECT_EQ(pk, 3999);

    std::vector<double> r(bins, 0.0);
    for (int m = 0; m <= (bins - 1) - (points - 1); ++m) {
        long double sum = 0;
        for (int i = 0; i < points; ++i)
            sum += static_cast<long double>(sm[static_cast<std::size_t>(m + i)]) *
                   c[static_cast<std::size_t>(i)];
        r[static_cast<std::size_t>(pk + m)] = static_cast<double>(sum);
    }
    double best = 0;
    int pos = -1;
    for (int i = 0; i < bins; ++i)
        if (r[static_cast<std::size_t>(i)] > best) {
            best = r[static_cast<std::size_t>(i)];
            pos = i;
        }
    out.Counts = h;
    out.Smoothed.resize(bins);
    for (int m = 0; m < bins; ++m)
        out.Smoothed[static_cast<std::size_t>(m)] =
            static_cast<double>(sm[static_cast<std::size_t>(m)]) / (2 * K + 1);
    out.Correlation = r;
    out.TemplateMean = mean;
    out.Peak = pk;
    out.PiB = pos >= 0 ? low + pos : 0;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The passes over the results file, on whole arrays.

class TRefPasses {
public:
    TRefPasses(TResults& s, long double piB, double rate) : S(s), PiB(piB), Rate(rate) {
        N = static_cast<std::int64_t>(S[0].size());
        JumpWindow =
            static_cast<std::int32_t>(RefRoundHalfAway(1 / static_cast<long double>(rate))) + 1;
        RestartMargin = JumpWindow / 20 + 1;
        JumpThreshold = 0.5 * 100 * 10.0;
        EventThreshold = static_cast<std::int32_t>(
            RefRoundHalfAway(static_cast<long double>(2.0 * rate * 100 * 10.0)));
    }

    // Counters of the artefact pass: forward writes, backward adds.
    void Artifacts(std::int32_t plus, std::int32_t minus, std::int32_t zero) {
        for (int dir = 0; dir < 2; ++dir) {
            std::int32_t hf = 0, lf = 0, missing = 0;
            for (std::int64_t step = 0; step < N; ++step) {
                const std::int64_t g = dir == 0 ? step : N - 1 - step;
                const long double su = RefDecode(At(0, g)), ss = RefDecode(At(1, g));
                const long double d = std::clamp((ss - su - PiB) / PiB, -1000.0L, 1000.0L);
                hf =
                    d >= plus ? hf + static_cast<std::int32_t>(RefRoundHalfAway(d / plus)) : hf - 1;
                hf = std::clamp(hf, 0, 7);
                lf = d <= minus ? lf + static_cast<std::int32_t>(RefRoundHalfAway(d / minus))
                                : lf - 1;
                lf = std::clamp(lf, 0, 7);
                missing = ss <= PiB / zero ? missing + 1 : missing - 1;
                missing = std::clamp(missing, 0, 7);
                if (dir == 0) {
                    At(8, g) = static_cast<std::int16_t>(hf);
                    At(9, g) = static_cast<std::int16_t>(lf);
                    At(10, g) = static_cast<std::int16_t>(missing);
                    for (const int k : {2, 3, 4, 5, 6, 7, 11, 12, 13})
                        At(k, g) = 0;
                } else {
                    At(8, g) = static_cast<std::int16_t>(At(8, g) + hf);
                    At(9, g) = static_cast<std::int16_t>(At(9, g) + lf);
                    At(10, g) = static_cast<std::int16_t>(At(10, g) + missing);
                }
            }
        }
    }

    enum class TMode { Smoothing, MCEvents, Final };

    void Pass(TMode mode) {
        for (int dir = 0; dir < 2; ++dir) {
            LUp = {0, 0};
            LUm = {0, 0};
            LSp = {PiB, PiB};
            LSm = {PiB, PiB};
            bool first = true;
            for (std::int64_t step = 0; step < N; ++step) {
                const std::int64_t g = dir == 0 ? step : N - 1 - step;
                if (mode == TMode::MCEvents)
                    MCEvent(g, dir == 0);
                else if (dir == 0)
                    Forward(mode == TMode::Final, first, g);
                else
                    Backward(mode == TMode::Final, first, g);
                first = false;
            }
        }
    }

    int Restarts = 0;     // jump restarts
    int EndRestarts = 0;  // restarts whose values are taken at the first or last second
    int ClampedGains = 0; // Gain or GainJump values cut to +-32767

private:
    TResults& S;
    long double PiB;
    double Rate;
    std::int64_t N = 0;
    std::int32_t JumpWindow = 0, RestartMargin = 0, EventThreshold = 0;
    double JumpThreshold = 0;
    long double Us = 0, Ss = 0;
    std::array<long double, 2> LUp{}, LUm{}, LSp{}, LSm{};
    bool Idle = true;
    double Size = 0;
    std::int64_t Position = 0;

    std::int16_t& At(int signal, std::int64_t g) {
        return S[static_cast<std::size_t>(signal)][static_cast<std::size_t>(g)];
    }

    bool Rejected(std::int64_t g) {
        return At(8, g) > 0 || At(9, g) > 0 || At(10, g) > 0 ||
               std::abs(At(13, g)) > EventThreshold;
    }

    void Smooth(bool reset, bool reject, long double su, long double ss) {
        if (reset) {
            Us = 0;
            Ss = PiB;
        }
        if (reject) {
            Us = (1 - Rate) * Us;
            Ss = (1 - Rate) * Ss;
        } else {
            const long double suc = su > -PiB ? su : -PiB;
            Us = std::max(Us + Rate * (suc - Us), 0.0L);
            Ss = Ss + Rate * (ss - Ss);
        }
        if (Ss < PiB)
            Ss = PiB;
    }

    void Forward(bool jumps, bool& first, std::int64_t n) {
        std::int64_t d = n;
        if (jumps) {
            if (first) {
                Idle = true;
                Position = n;
                Size = JumpThreshold;
            }
            const double gj = At(12, n);
            if (std::fabs(gj) >= std::fabs(Size)) {
                Idle = false;
                Position = n;
                Size = gj;
            }
            if (!Idle) {
                const std::int64_t o = Position;
                if (n - o >= JumpWindow || gj / Size < 0) {
                    const std::int64_t i = std::min(o + RestartMargin, N - 1);
                    EndRestarts += o + RestartMargin > N - 1;
                    Us = RefDecode(At(3, i));
                    Ss = RefDecode(At(5, i));
                    d = std::min(o, n);
                    Idle = true;
                    Position = n;
                    Size = JumpThreshold;
                    ++Restarts;
                }
            }
        }
        std::int64_t h = std::min<std::int64_t>(n - d, RestartMargin);
        for (; d <= n; ++d) {
            bool reject = Rejected(d);
            if (jumps && h > 0) {
                reject = true;
                --h;
            }
            Smooth(first, reject, RefDecode(At(0, d)), RefDecode(At(1, d)));
            At(2, d) = RefEncode(Us);
            At(4, d) = RefEncode(Ss);
            first = false;
            LUp[1] = LUp[0];
            LSp[1] = LSp[0];
            LUm[0] = RefDecode(At(3, d));
            LSm[0] = RefDecode(At(5, d));
            LUp[0] = RefDecode(At(2, d));
            LSp[0] = RefDecode(At(4, d));
            const double den = static_cast<double>(LSp[1] + LSm[0]);
            const long double f = den > 0 ? (LUm[0] - LUp[1]) / den : 0;
            long double gain = 10.0 * 100 * f;
            if (std::fabs(gain) > 32767) {
                gain = gain < 0 ? -32767 : 32767;
                ++ClampedGains;
            }
            At(12, d) = static_cast<std::int16_t>(std::nearbyintl(gain));
        }
    }

    void Backward(bool jumps, bool& first, std::int64_t n) {
        std::int64_t d = n;
        if (jumps) {
            if (first) {
                Idle = true;
                Position = n;
                Size = JumpThreshold;
            }
            const double gj = At(12, n);
            if (std::fabs(gj) >= std::fabs(Size)) {
                Idle = false;
                Position = n;
                Size = gj;
            }
            if (!Idle) {
                const std::int64_t o = Position;
                if (o - n >= JumpWindow || gj / Size < 0) {
                    const std::int64_t i = std::max<std::int64_t>(0, o - RestartMargin);
                    EndRestarts += o - RestartMargin < 0;
                    LUm[0] = RefDecode(At(2, i));
                    LSm[0] = RefDecode(At(4, i));
                    Us = LUm[0];
                    Ss = LSm[0];
                    d = std::max(n, o - 1);
                    Idle = true;
                    Position = n;
                    Size = JumpThreshold;
                    ++Restarts;
                }
            }
        }
        std::int64_t h = std::min<std::int64_t>(d - n, RestartMargin);
        for (; d >= n; --d) {
            bool reject = Rejected(d);
            if (jumps && h > 0) {
                reject = true;
                --h;
            }
            Smooth(first, reject, RefDecode(At(0, d)), RefDecode(At(1, d)));
            At(3, d) = RefEncode(Us);
            At(5, d) = RefEncode(Ss);
            first = false;
            LUm[1] = LUm[0];
            LSm[1] = LSm[0];
            LUm[0] = RefDecode(At(3, d));
            LSm[0] = RefDecode(At(5, d));
            LUp[0] = RefDecode(At(2, d));
            LSp[0] = RefDecode(At(4, d));
            const double den = static_cast<double>(LSp[0] + LSm[1]);
            const long double f = den > 0 ? (LUm[1] + LUp[0]) / den : 0;
            At(6, d) = RefEncode(den / 2);
            At(7, d) = RefEncode((1 - f) * den / 2);
            At(11, d) = static_cast<std::int16_t>(
                RefRoundHalfAway(std::clamp(100 * 10.0L * f, -32767.0L, 32767.0L)));
            ClampedGains += std::fabs(100 * 10.0L * f) > 32767;
        }
    }

    void MCEvent(std::int64_t j, bool forward) {
        LUp[1] = LUp[0];
        LUm[1] = LUm[0];
        LSp[1] = LSp[0];
        LSm[1] = LSm[0];
        LUp[0] = RefDecode(At(2, j));
        LUm[0] = RefDecode(At(3, j));
        LSp[0] = RefDecode(At(4, j));
        LSm[0] = RefDecode(At(5, j));
        if (forward) {
            At(12, j) = RefEncode((LUm[1] - LUp[1]) / 2);
            At(13, j) = RefEncode((LSm[1] + LSp[1]) / 2);
        } else {
            const long double a = RefDecode(At(12, j)) + (LUp[1] - LUm[1]) / 2;
            const long double b = RefDecode(At(13, j)) + (LSp[1] + LSm[1]) / 2;
            const long double e = std::clamp(100 * 10.0L * a / b, -32767.0L, 32767.0L);
            At(12, j) = 0;
            At(13, j) = static_cast<std::int16_t>(RefRoundHalfAway(e));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Comparison helpers.

// Compares two signals; reports the first few differences with their second.
void ExpectSameSignal(const TSignal& expected, const TSignal& actual, const std::string& name,
                      int tolerance = 0, double allowedShare = 0) {
    ASSERT_EQ(expected.size(), actual.size()) << name;
    std::size_t differ = 0, reported = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const int diff = std::abs(expected[i] - actual[i]);
        if (diff == 0)
            continue;
        ++differ;
        if (diff > tolerance && reported < 5) {
            ++reported;
            ADD_FAILURE() << name << " at second " << i << ": expected " << expected[i]
                          << ", actual " << actual[i];
        }
    }
    EXPECT_LE(static_cast<double>(differ), allowedShare * static_cast<double>(expected.size()))
        << name << ": " << differ << " seconds differ";
}

std::string Fixed(double v, int decimals) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

std::string Field(const std::string& text, std::size_t width) {
    std::string s = text.substr(0, std::min(width, text.size()));
    s.resize(width, ' ');
    return s;
}

std::string IntText(long long v, std::size_t width) {
    return Field(std::to_string(v), width);
}

// Right-aligned in at least `width` characters, as a printf field width does.
std::string RightAligned(const std::string& text, std::size_t width) {
    return std::string(width - std::min(width, text.size()), ' ') + text;
}

// The header texts of the results file as the tables give them, all 256 + 14 * 256 bytes.
std::string ExpectedHeader(const TRunRow& p, double fC, long double piB, double physicalFactor,
                           std::int64_t records, const std::string& dimension) {
    // The recordings: TMemoryInput ("EEG Fpz-Cz", day 40000 at 06:00) or WriteRecording
    // ("EEG 1", day 40000 at 12:00).
    const std::string label = p.FromEdfFile ? "EEG 1" : "EEG Fpz-Cz";
    const std::string time = p.FromEdfFile ? "12.00.00" : "06.00.00";
    const std::string patient = "P-1 M 01-JAN-1970 Test";
    const std::string recording =
        "Kestrel analysis at " + Fixed(p.F0, 1) + "Hz of " + label + " in in.edf";
    // Day 40000 of the day count that starts on 30 December 1899.
    const std::chrono::year_month_day day{
        std::chrono::sys_days{std::chrono::year{1899} / std::chrono::December / 30} +
        std::chrono::days{40000}};
    char date[16];
    std::snprintf(date, sizeof date, "%02u.%02u.%02d", static_cast<unsigned>(day.day()),
                  static_cast<unsigned>(day.month()), static_cast<int>(day.year()) % 100);
    std::string header = Field("0", 8) + Field(patient, 80) + Field(recording, 80) +
                         Field(date, 8) + Field(time, 8) + IntText(256 + 14 * 256, 8) +
                         Field("", 44) + IntText(records, 8) + IntText(1800, 8) + IntText(14, 4);

    const std::string common = "fCompute/fc/f0/B=" + Fixed(fC, 3) + "/" + Fixed(p.Fc, 3) + "/" +
                               Fixed(p.F0, 3) + "/" + Fixed(p.B, 3) + "Hz.";
    std::string rate = RightAligned(Fixed(p.Rate, 6), 8);
    const char separator = common::LocaleSettings(common::LOCALE_USER_DEFAULT).DecimalSeparator;
    std::replace(rate.begin(), rate.end(), '.', separator);
    const std::string suffix = " Smootherrate=" + rate + "/s";
    const std::string atF0 = "at" + RightAligned(Fixed(p.F0, 1), 4) + "Hz";
    const std::string declaration = "sign*LN[sign*(" + Field(atF0, 8) + ")/(" + Field("0.0001", 8) +
                                    ")]/(" + Field("0.001", 8) +
                                    ") (Varn:J Sleep Res 1998-supp2:132)";
    std::string trimmedAtF0 = Field(atF0, 8);
    trimmedAtF0.erase(0, trimmedAtF0.find_first_not_of(' '));
    trimmedAtF0.erase(trimmedAtF0.find_last_not_of(' ') + 1);
    const std::string physical = Fixed(static_cast<double>(piB / physicalFactor), 2);
    auto threshold = [](int v) { return RightAligned(std::to_string(v), 3); };

    struct TSignalTexts {
        std::string Label, Transducer, Dimension, PhysMin, PhysMax, Prefiltering;
    };
    const std::string su = "SU " + dimension + "**2/x", ss = "SS " + dimension + "**2/x";
    auto smoothed = [&](const char* prefix) { return std::string(prefix) + ss.substr(3); };
    const std::vector<TSignalTexts> signals{
        {su, common, "Filtered", "-32767", "32767", declaration},
        {ss, common, "Filtered", "-32767", "32767", declaration},
        {smoothed("SU+"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {smoothed("SU-"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {smoothed("SS+"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {smoothed("SS-"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {smoothed("SSP"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {smoothed("SS0"), common + suffix, "Filtered", "-32767", "32767", declaration},
        {"HF artifact", common, trimmedAtF0, "-32767", "32767",
         "Detected when [[SS-SU-piB] div piB] >=" + threshold(p.XPiBPlus) +
             " with physical piB=" + physical},
        {"LF artifact", common, trimmedAtF0, "-32767", "32767",
         "Detected when [[SS-SU-piB] div piB] <=" + threshold(p.XPiBMinus) +
             " with physical piB=" + physical},
        {"Missing signal", common, trimmedAtF0, "-32767", "32767",
         "Detected when [piB div [SS]] >=" + threshold(p.XPiBZero) +
             " with physical piB=" + physical},
        {"Gain", common + suffix, "%", "-3276.7", "3276.7",
         "Microcontinuity (Method T.Varn) physical piB=" + physical},
        {"GainJump", common + suffix, "%", "-3276.7", "3276.7",
         "Microcontinuity jump = 100 * [[SU-/SS-] - [SU+/SS+]]"},
        {"GainEvent", common + suffix, "%", "-3276.7", "3276.7", "Microcontinuity event <=  1s"},
    };
    for (const auto& s : signals)
        header += Field(s.Label, 16);
    for (const auto& s : signals)
        header += Field(s.Transducer, 80);
    for (const auto& s : signals)
        header += Field(s.Dimension, 8);
    for (const auto& s : signals)
        header += Field(s.PhysMin, 8);
    for (const auto& s : signals)
        header += Field(s.PhysMax, 8);
    for (int i = 0; i < 14; ++i)
        header += Field("-32767", 8);
    for (int i = 0; i < 14; ++i)
        header += Field("32767", 8);
    for (const auto& s : signals)
        header += Field(s.Prefiltering, 80);
    for (int i = 0; i < 14; ++i)
        header += Field("1800", 8);
    for (int i = 0; i < 14; ++i)
        header += Field("", 32);
    return header;
}

struct TPassStats {
    int ArtefactSeconds = 0, Events = 0, Restarts = 0, EndRestarts = 0, ClampedGains = 0;
};

// Checks piB and passes 3 to 7 of a finished run against the reference, each stage starting
// from the file's own input signals.
TPassStats ExpectPassesAgree(const TResults& file, const analysis::TKestrelAnalysis& a,
                             const analysis::THistogramInfo& info, double rate, std::int32_t plus,
                             std::int32_t minus, std::int32_t zero) {
    TPassStats stats;
    // piB from the file's SU and SS, with the histogram the analysis handed out.
    const std::int32_t piBCode = a.PiBCode();
    const TRefHistogram histogram = RefPiB(file[0], file[1]);
    EXPECT_EQ(histogram.PiB, piBCode);
    EXPECT_EQ(info.PiB, piBCode);
    EXPECT_EQ(info.HistogramLow, -2000);
    EXPECT_EQ(info.Histogram, histogram.Counts);
    EXPECT_EQ(info.SmoothedHistogram, histogram.Smoothed);
    // The template goes through the expression parser in the analysis and is evaluated
    // directly here: the correlations agree to rounding.
    if (info.Correlation.size() == histogram.Correlation.size()) {
        double largest = 0;
        for (const double e : histogram.Correlation)
            largest = std::max(largest, std::fabs(e));
        std::size_t differ = 0;
        for (std::size_t i = 0; i < info.Correlation.size(); ++i)
            differ += std::fabs(info.Correlation[i] - histogram.Correlation[i]) > 1e-9 * largest;
        EXPECT_EQ(differ, 0u) << "correlation entries that differ";
    } else {
        ADD_FAILURE() << "correlation of " << info.Correlation.size() << " entries";
    }
    const long double piB = RefDecode(piBCode);
    EXPECT_EQ(piB, a.PiBValue());

    // The artefact counters from the file's SU and SS.
    TResults ref = file;
    TRefPasses passes(ref, piB, rate);
    passes.Artifacts(plus, minus, zero);
    {
        SCOPED_TRACE("artefact pass");
        for (const int s : {8, 9, 10})
            ExpectSameSignal(ref[static_cast<std::size_t>(s)], file[static_cast<std::size_t>(s)],
                             "signal " + std::to_string(s));
    }
    for (std::size_t g = 0; g < ref[10].size(); ++g)
        stats.ArtefactSeconds += ref[8][g] > 0 || ref[9][g] > 0 || ref[10][g] > 0;

    // The smoothing passes from the file's SU, SS and artefact signals.
    ref = file;
    for (const int s : {2, 3, 4, 5, 6, 7, 11, 12, 13})
        std::fill(ref[static_cast<std::size_t>(s)].begin(), ref[static_cast<std::size_t>(s)].end(),
                  std::int16_t{0});
    TRefPasses smoothing(ref, piB, rate);
    smoothing.Pass(TRefPasses::TMode::Smoothing);
    smoothing.Pass(TRefPasses::TMode::MCEvents);
    for (const auto e : ref[13])
        stats.Events += std::abs(e) > RefRoundHalfAway(2.0L * rate * 1000);
    smoothing.Pass(TRefPasses::TMode::Smoothing);
    for (int k = 0; k < 3; ++k)
        smoothing.Pass(TRefPasses::TMode::Final);
    {
        SCOPED_TRACE("smoothing passes");
        for (const int s : {2, 3, 4, 5, 6, 7, 11, 12, 13})
            ExpectSameSignal(ref[static_cast<std::size_t>(s)], file[static_cast<std::size_t>(s)],
                             "signal " + std::to_string(s));
    }
    stats.Restarts = smoothing.Restarts;
    stats.EndRestarts = smoothing.EndRestarts;
    stats.ClampedGains = smoothing.ClampedGains;
    return stats;
}

TResults ReadResults(const std::string& fileName) {
    TResults file;
    for (int s = 0; s < 14; ++s)
        file[static_cast<std::size_t>(s)] = kt::ReadResultsSignal(fileName, s);
    return file;
}

// ---------------------------------------------------------------------------------------------

class TKestrelReferenceTest : public ::testing::TestWithParam<TRunRow> {};

TEST_P(TKestrelReferenceTest, RunAgreesWithTheReferenceComputation) {
    const TRunRow& p = GetParam();
    TTempDir dir;
    const std::string output = dir.File("out.edf");

    std::vector<double> input(static_cast<std::size_t>(p.Fs * p.Seconds));
    double rangeMin = -3276.7, rangeMax = 3276.7;
    std::unique_ptr<analysis::TAnalysisInput> source;
    if (p.FromEdfFile) {
        const int fs = static_cast<int>(p.Fs);
        const std::string name = dir.File("in.edf");
        kt::WriteRecording(name, fs, p.Seconds, 1,
                           [&](int, std::int64_t i) { return TestSample(p.Fs, i); });
        // Physical values of the digital samples the recording holds (see WriteRecording).
        rangeMin = -3276.8;
        rangeMax = 3276.7;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const double digital = std::clamp(
                std::round(TestSample(p.Fs, static_cast<std::int64_t>(i)) * 10), -32768.0, 32767.0);
            input[i] = (digital + 32768) * ((rangeMax - rangeMin) / 65535) + rangeMin;
        }
        source = std::make_unique<analysis::TEDFSignalInput>(name, 0);
    } else {
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = TestSample(p.Fs, static_cast<std::int64_t>(i));
        source = std::make_unique<kt::TMemoryInput>(p.Fs, p.Spr, input);
    }

    analysis::TKestrelAnalysis a;
    a.SetF0(p.F0);
    a.SetB(p.B);
    a.SetFc(p.Fc);
    a.SetSmootherRate(p.Rate);
    a.SetLowestLPFilter(p.LP);
    a.SetHighestHPFilter(p.HP);
    a.SetOutputFileName(output);
    a.SetPatientId("P-1 M 01-JAN-1970 Test");
    a.SetDUEFilter(p.DUEFilter);
    a.SetIIRBackpolate(p.Backpolate);
    a.SetXPiBPlus(p.XPiBPlus);
    a.SetXPiBMinus(p.XPiBMinus);
    a.SetXPiBZero(p.XPiBZero);
    a.SetInputSignal(std::move(source));
    analysis::THistogramInfo info;
    a.SetOnHistogram([&info](void*, const analysis::THistogramInfo& seen) { info = seen; });
    ASSERT_TRUE(a.Run()) << a.Errors().Text();

    // Undersampling.
    const int u = RefUnderSampling(p);
    EXPECT_EQ(u, p.ExpectedUnderSampling);
    ASSERT_EQ(a.UnderSampling(), u);

    const TResults file = ReadResults(output);

    // SU and SS.
    const TPass1Values v = RefPass1Values(p, u, rangeMin, rangeMax);
    const auto [su, ss] = RefSUSS(input, p, u, v, rangeMin);
    const int tolerance = p.FromEdfFile ? 1 : 0;
    const double share = p.FromEdfFile ? 0.001 : 0;
    {
        SCOPED_TRACE("pass 1");
        ExpectSameSignal(su, file[0], "SU", tolerance, share);
        ExpectSameSignal(ss, file[1], "SS", tolerance, share);
    }

    const TPassStats stats =
        ExpectPassesAgree(file, a, info, p.Rate, p.XPiBPlus, p.XPiBMinus, p.XPiBZero);
    EXPECT_GT(stats.ArtefactSeconds, 0) << "the recording should hold artefacts";
    RecordProperty("artefact_seconds", stats.ArtefactSeconds);
    RecordProperty("events", stats.Events);
    RecordProperty("restarts", stats.Restarts);
    const long double piB = RefDecode(a.PiBCode());

    // The header, byte for byte.
    std::ifstream in(output, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto records = static_cast<std::int64_t>(file[0].size() / RecordSamples);
    const std::string expected = ExpectedHeader(p, v.Fc, piB, v.P, records, "uV");
    ASSERT_GE(bytes.size(), expected.size());
    ASSERT_EQ(bytes.size(), expected.size() + static_cast<std::size_t>(records) * 14 * 1800 * 2);
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (bytes[i] != expected[i]) {
            ADD_FAILURE() << "header byte " << i << ": expected \""
                          << expected.substr(i - i % 8, 80) << "\", actual \""
                          << bytes.substr(i - i % 8, 80) << "\"";
            break;
        }
}

// The reference itself reproduces the worked examples: the lengths of the output seconds at
// 51.2 Hz and 50 Hz, and the template around its peak.
TEST(TKestrelReferenceSelfTest, ReferenceFollowsTheWorkedExamples) {
    {
        TRunRow p{"", 256, 256, 1, 1.5, 1.8, 0.01666, 70, 0.5, 0, 5, false};
        const TPass1Values v = RefPass1Values(p, RefUnderSampling(p), -3276.7, 3276.7);
        EXPECT_EQ(v.R, 1);
        TRefSecondClock clock{v.T, v.W, v.R};
        std::vector<std::int32_t> lengths;
        while (lengths.size() < 11) {
            double elapsed = 0;
            std::int32_t samples = 0;
            if (clock.Tick(elapsed, samples)) {
                lengths.push_back(samples);
                EXPECT_EQ(elapsed, samples * v.T);
            }
        }
        EXPECT_EQ(lengths, (std::vector<std::int32_t>{52, 51, 51, 51, 51, 52, 51, 51, 51, 51, 52}));
    }
    {
        TRunRow p{"", 250, 250, 1, 1.5, 1.8, 0.01666, 70, 0.5, 0, 5, false};
        const TPass1Values v = RefPass1Values(p, RefUnderSampling(p), -3276.7, 3276.7);
        EXPECT_EQ(v.R, 0);
        TRefSecondClock clock{v.T, v.W, v.R};
        for (int second = 0; second < 5; ++second)
            for (int i = 1; i <= 50; ++i) {
                double elapsed = 0;
                std::int32_t samples = 0;
                ASSERT_EQ(clock.Tick(elapsed, samples), i == 50);
                EXPECT_EQ(elapsed, 0);
            }
    }
    const TRefHistogram empty = RefPiB(TSignal(1800, 0), TSignal(1800, 0));
    EXPECT_EQ(empty.PiB, 0);
    EXPECT_EQ(empty.Peak, 3999);
    EXPECT_NEAR(empty.Template[3999], 0.99999982, 1e-8);
    EXPECT_NEAR(empty.Template[4000], 0.99999927, 1e-8);
    EXPECT_NEAR(empty.TemplateMean, 6.27e-5, 0.01e-5);
}

// Passes 3 to 7 on given SU and SS traces (the first pass writes them instead of computing
// them): jumps close to both ends of the recording, gains beyond the stored range, SU below
// -piB, all three kinds of artefact and frequent gain steps in both directions. (A restart whose
// values come from the first or last second is counted but not required: the smoothers' own
// start-up at the ends of the recording makes it hard to provoke with plain traces.)
TEST(TKestrelReferenceTracesTest, PassesAgreeWithTheReferenceOnGivenTraces) {
    struct TTraceRow {
        const char* Name;
        std::size_t Seconds;
        double Rate;
        std::function<double(std::size_t)> Gain;  // SU / SS at a second
        std::function<double(std::size_t)> Power; // SS at a second, in units of the base level
        std::int32_t XPiBPlus = 9, XPiBMinus = -9, XPiBZero = 10;
    };
    auto noise = [](std::size_t t) {
        std::uint64_t x = t * 6364136223846793005ULL + 1442695040888963407ULL;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 32;
        return static_cast<double>(x % 10001) / 10000.0; // 0 .. 1
    };
    const std::vector<TTraceRow> rows{
        // Exactly two records: the recording ends with the last second of a record, and gain
        // steps 1 s apart sit at both ends.
        {"StepsAtBothEnds", 3600, 0.01666,
         [](std::size_t t) { return (t >= 1 && t < 3) || (t >= 3596 && t < 3598) ? 0.1 : 1.5; },
         [&](std::size_t t) { return 1 + 0.2 * noise(t); }},
        // Gains of 100 (10000 %) and a power that varies, with SU below -piB in places.
        {"LargeAndNegativeGains", 2500, 0.02,
         [&](std::size_t t) {
             if (t >= 500 && t < 700)
                 return 100.0;
             if (t >= 1200 && t < 1300)
                 return -3.0;
             return 0.3 + 0.1 * noise(t);
         },
         [&](std::size_t t) { return 1 + 0.5 * noise(t + 7); }, 9, -30000, 10},
        // Artefacts: bursts of power (HF), SU far above SS (LF) and no power (missing signal).
        {"Artefacts", 2000, 0.05,
         [&](std::size_t t) {
             if (t % 301 == 100)
                 return 40.0;
             return 0.5 + 0.2 * noise(t);
         },
         [&](std::size_t t) {
             if (t % 211 == 50)
                 return 60.0;
             if (t % 397 >= 200 && t % 397 < 205)
                 return 0.001;
             return 1 + 0.3 * noise(t + 3);
         }},
        // Gain levels that change every 20 to 220 s, up and down.
        {"RandomSteps", 5000, 0.01,
         [&](std::size_t t) {
             std::size_t start = 0, level = 0;
             while (true) {
                 const auto length = 20 + static_cast<std::size_t>(200 * noise(1000 + level));
                 if (t < start + length)
                     break;
                 start += length;
                 ++level;
             }
             return 0.05 + 1.5 * noise(5000 + level);
         },
         [&](std::size_t t) { return 1 + 0.2 * noise(t + 11); }},
    };
    TPassStats total;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TTempDir dir;
        kt::TTracesAnalysis a;
        a.ApplyQuickSettings(analysis::TQuickSetting::SlowWave);
        a.SetSmootherRate(row.Rate);
        a.SetLowestLPFilter(70);
        a.SetHighestHPFilter(0.5);
        a.SetXPiBPlus(row.XPiBPlus);
        a.SetXPiBMinus(row.XPiBMinus);
        a.SetXPiBZero(row.XPiBZero);
        a.SetOutputFileName(dir.File("out.edf"));
        a.SetInputSignal(std::make_unique<kt::TMemoryInput>(256, 256, std::vector<double>{}));
        const long double base = RefDecode(8000);
        for (std::size_t t = 0; t < row.Seconds; ++t) {
            const long double ss = base * row.Power(t);
            a.SS.push_back(ss);
            a.SU.push_back(ss * row.Gain(t));
        }
        analysis::THistogramInfo info;
        a.SetOnHistogram([&info](void*, const analysis::THistogramInfo& seen) { info = seen; });
        ASSERT_TRUE(a.Run()) << a.Errors().Text();
        const TResults file = ReadResults(dir.File("out.edf"));
        const TPassStats stats =
            ExpectPassesAgree(file, a, info, row.Rate, row.XPiBPlus, row.XPiBMinus, row.XPiBZero);
        total.ArtefactSeconds += stats.ArtefactSeconds;
        total.Events += stats.Events;
        total.Restarts += stats.Restarts;
        total.EndRestarts += stats.EndRestarts;
        total.ClampedGains += stats.ClampedGains;
    }
    // The traces reach the rarer branches of the passes.
    EXPECT_GT(total.Restarts, 0);
    EXPECT_GT(total.ClampedGains, 0);
    EXPECT_GT(total.Events, 0);
    RecordProperty("restarts", total.Restarts);
    RecordProperty("end_restarts", total.EndRestarts);
    RecordProperty("clamped_gains", total.ClampedGains);
    RecordProperty("events", total.Events);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TKestrelReferenceTest,
    ::testing::Values(
        // Slow Wave preset at 256 Hz: 51.2 Hz, remainder 1.
        TRunRow{"SlowWave256", 256, 256, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, false},
        // 250 Hz: 50 Hz, whole seconds of 50 samples; records of 2 s.
        TRunRow{"SlowWave250", 250, 500, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, false},
        // 200 Hz: 50 Hz with factor 4.
        TRunRow{"SlowWave200", 200, 200, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 4, false},
        // An alpha band at 256 Hz with a faster smoother.
        TRunRow{"Alpha256", 256, 256, 10, 3.5, 1.8, 0.05, 70, 0.5, 2400, 5, false},
        // 512 Hz: factor 9, 56.89 Hz, remainder 8.
        TRunRow{"Delta512", 512, 512, 2, 1, 1.0, 0.1, 100, 0.3, 2000, 9, false},
        // The Slow Wave preset at 256 Hz read from an EDF file.
        TRunRow{"SlowWave256Edf", 256, 256, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, true},
        // 128 Hz: factor 3, 42.67 Hz, remainder 2.
        TRunRow{"SlowWave128", 128, 128, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 3, false},
        // Input records of 30 s, so that one block holds 7680 samples.
        TRunRow{"LongRecords256", 256, 7680, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, false},
        // Exactly one results record at 51.2 Hz; f0 = 0.75 is written as 0.8 with one decimal.
        TRunRow{"OneRecord256", 256, 256, 0.75, 1.2, 1.8, 0.02, 70, 0.5, 1800, 5, false},
        // The other DU/E filters, another backpolation and other artefact thresholds.
        TRunRow{"DUE1987", 250, 250, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, false, "DUE1987", 0.25,
                4, -4, 5},
        TRunRow{"DUE2007", 256, 512, 1, 1.5, 1.8, 0.01666, 70, 0.5, 2400, 5, false, "DUE2007", 0.0,
                12, -15, 3}),
    [](const ::testing::TestParamInfo<TRunRow>& row) { return std::string(row.param.Name); });

} // namespace
