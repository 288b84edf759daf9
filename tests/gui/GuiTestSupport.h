#pragma once
// Fixtures of the window tests: EDF files built in code and a recorder of message boxes.

#include "app/uWindowToolkit.h"
#include "tests/support/uEdfBuilder.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace kestrel::testing {

// A plain EDF file of `seconds` one-second records with one signal per label, each sampled at
// `rate` Hz, holding a mixture of sines and pseudo-random noise, with the given local patient
// identification.
inline std::string BuildRecording(const std::vector<std::string>& labels, int rate, int seconds,
                                  const std::string& patientId = "MCN-0042 F 02-MAR-1961 X") {
    std::vector<TEdfSignalSpec> signalSpecs;
    for (const auto& label : labels)
        signalSpecs.push_back(MakeSignal(label, rate, "uV", "-500", "500"));
    TEdfFileSpec spec = MakeEdfSpec(signalSpecs);
    spec.PatientId = patientId;
    std::vector<TEdfRecordSpec> records(static_cast<std::size_t>(seconds));
    std::uint32_t noise = 12345;
    for (int r = 0; r < seconds; ++r) {
        auto& record = records[static_cast<std::size_t>(r)];
        record.Samples.resize(labels.size());
        for (std::size_t s = 0; s < labels.size(); ++s)
            for (int i = 0; i < rate; ++i) {
                noise = noise * 1664525u + 1013904223u;
                const double t = r + static_cast<double>(i) / rate;
                const double value = 3000.0 * std::sin(2 * std::numbers::pi * 1.0 * t) +
                                     1500.0 * std::sin(2 * std::numbers::pi * 11.0 * t) +
                                     static_cast<double>(noise >> 20) - 2048.0;
                record.Samples[s].push_back(static_cast<std::int16_t>(value));
            }
    }
    return BuildEdf(spec, records);
}

// Records the message boxes shown while it lives, instead of showing them.
class TMessageRecorder {
public:
    struct TMessage {
        app::TMessageKind Kind;
        std::string Text;
        std::string Caption;
    };
    TMessageRecorder() {
        app::SetMessageBoxHook(
            [this](app::TMessageKind kind, const std::string& text, const std::string& caption) {
                m_Messages.push_back({kind, text, caption});
            });
    }
    ~TMessageRecorder() { app::SetMessageBoxHook(nullptr); }
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    const std::vector<TMessage>& Messages() const { return m_Messages; }

private:
    std::vector<TMessage> m_Messages;
};

} // namespace kestrel::testing
