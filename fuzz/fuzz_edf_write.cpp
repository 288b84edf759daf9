// Opens an EDF, EDF+, BDF or BDF+ file, changes header fields through the public setters, writes
// the header back by closing the file and opens the written file again.
//
// Input: edit lines, an empty line, then the file bytes:
//     "+\nL\nF7=12\nS0.0=EEG Fz\nS2.8=250\n\n<file bytes>"
// A line "+" opens the file as EDF+ (else as EDF), "L" turns strict checking off. "F<n>=<value>"
// sets file header field n and "S<i>.<n>=<value>" field n of signal i (modulo the signal count),
// both in file order (FileField, SignalField of uEDFHeaderInfo.h); numeric fields take the value
// as a number. The file bytes are written to a temporary file first, so the real file stream is
// used for reading and writing.
//
// Invariants: nothing crashes; a close that raises is a refused write and proves nothing about
// the file. After a close that succeeded, every field that was valid before closing and reads as
// valid from the written file holds the same value (texts cut to the field width; numbers as
// their field text allows), so no value is changed silently by the writer. Fields that read as
// invalid are the reader's stricter rules (cross-field checks, ranges) and are allowed.

#include "common/udRoot.h"
#include "edf/uEDF.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::edf;

// Names the failed comparison before aborting, so that a finding says what differed.
void Check(bool condition, unsigned line = __builtin_LINE()) {
    if (condition)
        return;
    std::fprintf(stderr, "fuzz_edf_write: check failed at line %u\n", line);
    std::abort();
}

std::string TempPath() {
    std::filesystem::path folder = "/dev/shm";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        const char* tmp = std::getenv("TMPDIR");
        folder = tmp && *tmp ? tmp : "/tmp";
    }
    return (folder / ("kestrel-fuzz-write-" + std::to_string(::getpid()) + ".edf")).string();
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// What the writer puts into a field of that width: the text cut to the width, without the
// trailing blanks the reader drops.
std::string Cut(std::string_view text, int width) {
    return std::string(TrimRight(text.substr(0, static_cast<std::size_t>(width))));
}

std::optional<double> Number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str())
        return std::nullopt;
    return v;
}

std::optional<std::int32_t> Integer(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        return std::nullopt;
    constexpr long long lo = std::numeric_limits<std::int32_t>::min();
    constexpr long long hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

struct TEdit {
    int Signal = -1; // -1: the file header
    int Field = 0;
    std::string Value;
};

struct TInput {
    bool Plus = false;
    bool Strict = true;
    std::vector<TEdit> Edits;
    std::string_view File;
};

std::optional<TInput> Split(std::string_view text) {
    const std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    TInput input;
    input.File = text.substr(end + 2);
    std::string_view lines = text.substr(0, end + 1);
    while (!lines.empty() && input.Edits.size() < 64) {
        const std::size_t eol = lines.find('\n');
        const std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 1);
        if (line == "+") {
            input.Plus = true;
        } else if (line == "L") {
            input.Strict = false;
        } else if (line.size() >= 3 && (line[0] == 'F' || line[0] == 'S')) {
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                continue;
            const std::string key(line.substr(1, eq - 1));
            TEdit edit;
            edit.Value = std::string(line.substr(eq + 1));
            if (line[0] == 'F') {
                edit.Field = std::atoi(key.c_str());
            } else {
                const std::size_t dot = key.find('.');
                if (dot == std::string::npos)
                    continue;
                edit.Signal = std::abs(std::atoi(key.substr(0, dot).c_str()) % 10000);
                edit.Field = std::atoi(key.substr(dot + 1).c_str());
            }
            if (edit.Field >= 0 && edit.Field < FieldCount)
                input.Edits.push_back(std::move(edit));
        }
    }
    return input;
}

void ApplyFileEdit(TCustomEDFFileInfo& info, const TEdit& edit) {
    const std::string& v = edit.Value;
    switch (edit.Field) {
    case FileField::Version:
        info.SetVersion(v);
        break;
    case FileField::PatientId:
        info.SetPatientId(v);
        break;
    case FileField::RecordingId:
        info.SetRecordingId(v);
        break;
    case FileField::StartDate:
        if (auto d = Number(v))
            info.SetStartDate(*d);
        break;
    case FileField::StartTime:
        if (auto d = Number(v))
            info.SetStartTimeOfDay(*d);
        break;
    case FileField::HeaderBytes:
        if (auto n = Integer(v))
            info.SetHeaderBytes(*n);
        break;
    case FileField::Reserved:
        info.SetReserved(v);
        break;
    case FileField::DataRecordCount:
        if (auto n = Integer(v))
            info.SetDataRecordCount(*n);
        break;
    case FileField::DataRecordDuration:
        if (auto d = Number(v))
            info.SetDataRecordDuration(static_cast<TExtended>(*d));
        break;
    case FileField::SignalCount:
        if (auto n = Integer(v))
            info.SetSignalCount(*n);
        break;
    default:
        break;
    }
}

void ApplySignalEdit(TCustomEDFSignalInfo& signal, const TEdit& edit) {
    const std::string& v = edit.Value;
    switch (edit.Field) {
    case SignalField::Label:
        signal.SetSignalLabel(v);
        break;
    case SignalField::TransducerType:
        signal.SetTransducerType(v);
        break;
    case SignalField::PhysicalDimension:
        signal.SetPhysicalDimension(v);
        break;
    case SignalField::PhysicalMinimum:
        if (auto d = Number(v))
            signal.SetPhysicalMinimum(*d);
        break;
    case SignalField::PhysicalMaximum:
        if (auto d = Number(v))
            signal.SetPhysicalMaximum(*d);
        break;
    case SignalField::DigitalMinimum:
        if (auto n = Integer(v))
            signal.SetDigitalMinimum(*n);
        break;
    case SignalField::DigitalMaximum:
        if (auto n = Integer(v))
            signal.SetDigitalMaximum(*n);
        break;
    case SignalField::Prefiltering:
        signal.SetPrefiltering(v);
        break;
    case SignalField::SamplesPerRecord:
        if (auto n = Integer(v))
            signal.SetSamplesPerRecord(*n);
        break;
    case SignalField::Reserved:
        signal.SetReserved(v);
        break;
    default:
        break;
    }
}

// A real number as an 8-character field keeps at least two significant digits.
bool Close(double written, double read) {
    if (written == read)
        return true;
    return std::fabs(written - read) <= 0.06 * std::fabs(written) + 1e-7;
}

// Whole seconds of a time of day as the writer rounds it.
std::int64_t Seconds(double timeOfDay) {
    const double fraction = timeOfDay - std::floor(timeOfDay);
    return std::min<std::int64_t>(std::llround(fraction * 86400000.0) / 1000, 86399);
}

// Everything the written file must give back, taken before closing.
struct TSnapshot {
    // Closing writes a header part only when it was modified (all signal headers at once).
    bool FileWritten = false;
    bool SignalsWritten = false;
    std::array<bool, FieldCount> Valid{};
    std::string Version, PatientId, RecordingId, Reserved;
    double StartDate = 0, StartTime = 0;
    std::int32_t RecordCount = 0;
    double Duration = 0;
    struct TSignal {
        std::array<bool, FieldCount> Valid{};
        std::string Label, Transducer, Dimension, Prefiltering, Reserved;
        double PhysicalMinimum = 0, PhysicalMaximum = 0;
        std::int32_t DigitalMinimum = 0, DigitalMaximum = 0, Samples = 0;
    };
    std::vector<TSignal> Signals;
};

TSnapshot Take(TCustomBaseEDFFile& file) {
    TSnapshot s;
    const auto& info = file.FileInfo();
    s.FileWritten = info.Modified();
    for (int i = 0; i < FieldCount; ++i)
        s.Valid[static_cast<std::size_t>(i)] = info.FieldValid(i);
    s.Version = info.Version();
    s.PatientId = info.PatientId();
    s.RecordingId = info.RecordingId();
    s.Reserved = info.Reserved();
    s.StartDate = info.StartDate();
    s.StartTime = info.StartTimeOfDay();
    s.RecordCount = info.DataRecordCount();
    s.Duration = static_cast<double>(info.DataRecordDuration());
    for (int k = 0; k < file.SignalsCount(); ++k) {
        const auto& signal = file.Signals(k);
        s.SignalsWritten = s.SignalsWritten || signal.Modified();
        TSnapshot::TSignal t;
        for (int i = 0; i < FieldCount; ++i)
            t.Valid[static_cast<std::size_t>(i)] = signal.FieldValid(i);
        t.Label = signal.SignalLabel();
        t.Transducer = signal.TransducerType();
        t.Dimension = signal.IsLogTransformed() ? std::string(LogTransformedDimension)
                                                : signal.StoredPhysicalDimension();
        t.Prefiltering = signal.Prefiltering();
        t.Reserved = signal.Reserved();
        t.PhysicalMinimum = signal.PhysicalMinimum();
        t.PhysicalMaximum = signal.PhysicalMaximum();
        t.DigitalMinimum = signal.DigitalMinimum();
        t.DigitalMaximum = signal.DigitalMaximum();
        t.Samples = signal.SamplesPerRecord();
        s.Signals.push_back(std::move(t));
    }
    return s;
}

// Both flags set: the field was written from a valid value and reads as valid.
bool Both(const std::array<bool, FieldCount>& before, const TCustomEDFFileHeaderInfo& after,
          int field) {
    return before[static_cast<std::size_t>(field)] && after.FieldValid(field);
}

void Compare(const TSnapshot& s, TCustomBaseEDFFile& file) {
    const auto& info = file.FileInfo();
    const auto& raw = info.FieldsAsRead();
    if (s.FileWritten) {
        auto text = [&](int field, const std::string& before) {
            if (s.Valid[static_cast<std::size_t>(field)])
                Check(TrimRight(raw.Field(field)) == Cut(before, FileHeaderFieldWidths[field]));
        };
        text(FileField::Version, s.Version);
        text(FileField::PatientId, s.PatientId);
        text(FileField::RecordingId, s.RecordingId);
        text(FileField::Reserved, s.Reserved);
        // Two-digit years hold 1985 to 2084 only (32874 is 1 January 1990, 67000 is in 2083).
        if (Both(s.Valid, info, FileField::StartDate) && s.StartDate >= 32874 &&
            s.StartDate < 67000)
            Check(std::floor(info.StartDate()) == std::floor(s.StartDate));
        if (Both(s.Valid, info, FileField::StartTime))
            Check(Seconds(info.StartTimeOfDay()) == Seconds(s.StartTime));
        if (s.Valid[FileField::DataRecordCount] && file.HeaderRecordCount() >= 0)
            Check(file.HeaderRecordCount() == s.RecordCount);
        if (Both(s.Valid, info, FileField::DataRecordDuration))
            Check(Close(s.Duration, static_cast<double>(info.DataRecordDuration())));
    }
    if (!s.SignalsWritten || file.SignalsCount() != static_cast<int>(s.Signals.size()))
        return;
    for (int k = 0; k < file.SignalsCount(); ++k) {
        const auto& before = s.Signals[static_cast<std::size_t>(k)];
        const auto& signal = file.Signals(k);
        const auto& sraw = signal.FieldsAsRead();
        auto stext = [&](int field, const std::string& value) {
            if (before.Valid[static_cast<std::size_t>(field)])
                Check(TrimRight(sraw.Field(field)) == Cut(value, SignalHeaderFieldWidths[field]));
        };
        stext(SignalField::Label, before.Label);
        stext(SignalField::TransducerType, before.Transducer);
        stext(SignalField::PhysicalDimension, before.Dimension);
        stext(SignalField::Prefiltering, before.Prefiltering);
        stext(SignalField::Reserved, before.Reserved);
        if (Both(before.Valid, signal, SignalField::PhysicalMinimum))
            Check(Close(before.PhysicalMinimum, signal.PhysicalMinimum()));
        if (Both(before.Valid, signal, SignalField::PhysicalMaximum))
            Check(Close(before.PhysicalMaximum, signal.PhysicalMaximum()));
        if (Both(before.Valid, signal, SignalField::DigitalMinimum))
            Check(signal.DigitalMinimum() == before.DigitalMinimum);
        if (Both(before.Valid, signal, SignalField::DigitalMaximum))
            Check(signal.DigitalMaximum() == before.DigitalMaximum);
        if (Both(before.Valid, signal, SignalField::SamplesPerRecord))
            Check(signal.SamplesPerRecord() == before.Samples);
    }
}

std::unique_ptr<TCustomBaseEDFFile> MakeFile(bool plus, bool strict, const std::string& path) {
    std::unique_ptr<TCustomBaseEDFFile> file;
    if (plus)
        file = std::make_unique<TEDFplusFile>();
    else
        file = std::make_unique<TEDFFile>();
    file->SetStrictChecking(strict);
    file->SetFileName(path);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = Split(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!input)
        return 0;
    static const std::string path = TempPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input->File.data(), static_cast<std::streamsize>(input->File.size()));
        if (!out)
            return 0;
    }

    std::optional<TSnapshot> snapshot;
    try {
        auto file = MakeFile(input->Plus, input->Strict, path);
        file->Open();
        (void)file->IsValid();
        for (const auto& edit : input->Edits) {
            try {
                if (edit.Signal < 0)
                    ApplyFileEdit(file->FileInfo(), edit);
                else if (file->SignalsCount() > 0)
                    ApplySignalEdit(file->Signals(edit.Signal % file->SignalsCount()), edit);
            } catch (const common::ERoot&) {
                // A setter that refuses the change (the data layout is fixed once records exist).
            }
        }
        TSnapshot taken = Take(*file);
        file->Close();
        Check(!file->IsOpen());
        snapshot = std::move(taken);
    } catch (const common::ERoot&) {
        // Refused: a number that does not fit its field, an unreadable file. The file may hold
        // part of the new header, so nothing is compared.
    }

    if (snapshot) {
        try {
            auto file = MakeFile(input->Plus, input->Strict, path);
            file->SetReadOnly(true);
            file->Open();
            Compare(*snapshot, *file);
            (void)file->IsValid();
            const std::int64_t count = file->FileInfo().DataRecordCount();
            for (std::int64_t r = 0; r < count && r < 64; ++r)
                file->LoadRecord(r);
        } catch (const common::ERoot&) {
        }
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    return 0;
}
