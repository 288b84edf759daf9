/*
 * Builds EDF files in memory from a spec, so that tests can write them out or change chosen bytes.
 * BuildEdf settles the record count, has BuildEdfHeader write the header, then appends the samples
 * record by record. The same two width tables drive the writing and the offset functions, so the
 * functions that read or patch a field look where the builder put it. Counts set in the spec are
 * written as given, even if they disagree with the data.
 */
#include "tests/support/uEdfBuilder.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrel::testing {

namespace {

// Each table adds up to 256, the size of the file header and of one signal's share of the rest.
// The order must follow the edf_field numbering, since BuildEdfHeader uses one index for both
// width and text.
constexpr int FileWidths[10] = {8, 80, 80, 8, 8, 8, 44, 8, 8, 4};
constexpr int SignalWidths[10] = {16, 80, 8, 8, 8, 8, 8, 80, 8, 32};

// Spaces around the number are dropped and the rest must be a whole non-negative int: " 100 "
// gives 100, while "12a", "-5" and a number too large for int give 0.
int ReadCount(const std::string& text) {
    std::size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos)
        return 0;
    std::size_t e = text.find_last_not_of(' ');
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e + 1, value);
    if (ec != std::errc() || ptr != text.data() + e + 1 || value < 0)
        return 0;
    return value;
}

std::string Decimal(std::size_t n) {
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    return std::string(buffer, ptr);
}

} // namespace

int FileFieldWidth(int field) {
    return field >= 0 && field < 10 ? FileWidths[field] : 0;
}
int SignalFieldWidth(int field) {
    return field >= 0 && field < 10 ? SignalWidths[field] : 0;
}

std::string& TEdfSignalSpec::Field(int field) {
    switch (field) {
    case edf_field::Label:
        return Label;
    case edf_field::TransducerType:
        return TransducerType;
    case edf_field::PhysicalDimension:
        return PhysicalDimension;
    case edf_field::PhysicalMinimum:
        return PhysicalMinimum;
    case edf_field::PhysicalMaximum:
        return PhysicalMaximum;
    case edf_field::DigitalMinimum:
        return DigitalMinimum;
    case edf_field::DigitalMaximum:
        return DigitalMaximum;
    case edf_field::Prefiltering:
        return Prefiltering;
    case edf_field::SamplesPerRecord:
        return SamplesPerRecord;
    case edf_field::SignalReserved:
        return Reserved;
    default:
        throw std::out_of_range("signal field index");
    }
}

const std::string& TEdfSignalSpec::Field(int field) const {
    // The cast lets both overloads share one switch, which holds as long as the other overload
    // only picks a member and writes nothing.
    return const_cast<TEdfSignalSpec*>(this)->Field(field);
}

std::string TEdfFileSpec::FieldText(int field) const {
    switch (field) {
    case edf_field::Version:
        return Version;
    case edf_field::PatientId:
        return PatientId;
    case edf_field::RecordingId:
        return RecordingId;
    case edf_field::StartDate:
        return StartDate;
    case edf_field::StartTime:
        return StartTime;
    case edf_field::HeaderBytes:
        return HeaderBytes.value_or("");
    case edf_field::Reserved:
        return Reserved;
    case edf_field::DataRecordCount:
        return DataRecordCount.value_or("");
    case edf_field::DataRecordDuration:
        return DataRecordDuration;
    case edf_field::SignalCount:
        return SignalCount.value_or("");
    default:
        throw std::out_of_range("file field index");
    }
}

TEdfSignalSpec MakeSignal(const std::string& label, int samplesPerRecord,
                          const std::string& dimension, const std::string& physicalMinimum,
                          const std::string& physicalMaximum) {
    TEdfSignalSpec s;
    s.Label = label;
    s.TransducerType = "AgAgCl electrode";
    s.PhysicalDimension = dimension;
    s.PhysicalMinimum = physicalMinimum;
    s.PhysicalMaximum = physicalMaximum;
    s.Prefiltering = "HP:0.1Hz LP:75Hz";
    s.SamplesPerRecord = Decimal(static_cast<std::size_t>(samplesPerRecord));
    return s;
}

TEdfSignalSpec MakeAnnotationSignal(int samplesPerRecord) {
    TEdfSignalSpec s;
    s.Label = "EDF Annotations";
    s.PhysicalMinimum = "-1";
    s.PhysicalMaximum = "1";
    s.SamplesPerRecord = Decimal(static_cast<std::size_t>(samplesPerRecord));
    return s;
}

TEdfFileSpec MakeEdfSpec(std::vector<TEdfSignalSpec> signals) {
    TEdfFileSpec spec;
    spec.PatientId = "Patient 1";
    spec.RecordingId = "Recording 1";
    spec.Signals = std::move(signals);
    return spec;
}

TEdfFileSpec MakeEdfPlusSpec(std::vector<TEdfSignalSpec> signals) {
    TEdfFileSpec spec;
    spec.PatientId = "MCH-0234567 F 02-MAY-1951 Haagse_Harry";
    spec.RecordingId = "Startdate 01-FEB-2003 PSG-1234/2003 NN Telemetry03";
    spec.Reserved = "EDF+C";
    spec.Signals = std::move(signals);
    return spec;
}

void MakeBdf(TEdfFileSpec& spec, int signal) {
    // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
    // the \xFF escape.
    spec.Version = "\xFF"
                   "BIOSEMI";
    // Only this signal gets the 24-bit limits; at throws std::out_of_range when the index is bad.
    auto& target = spec.Signals.at(static_cast<std::size_t>(signal));
    target.DigitalMinimum = "-8388608";
    target.DigitalMaximum = "8388607";
}

std::string PadField(const std::string& text, int width) {
    // Longer text is cut and shorter text filled with spaces, so that no field shifts the next: at
    // width 4, "12345" gives "1234" and "7" gives a 7 and three spaces.
    std::string r = text.substr(0, static_cast<std::size_t>(width));
    r.resize(static_cast<std::size_t>(width), ' ');
    return r;
}

std::string BuildEdfHeader(const TEdfFileSpec& spec) {
    const std::size_t ns = spec.Signals.size();
    TEdfFileSpec s = spec;
    // Only unset values are worked out: two signals give (2 + 1) * 256 = 768. A value set to an
    // empty text stays and becomes a blank field.
    if (!s.HeaderBytes)
        s.HeaderBytes = Decimal((ns + 1) * 256);
    if (!s.SignalCount)
        s.SignalCount = Decimal(ns);
    if (!s.DataRecordCount)
        s.DataRecordCount = "0";
    std::string bytes;
    for (int f = 0; f < 10; ++f)
        bytes += PadField(s.FieldText(f), FileWidths[f]);
    // Signal fields are grouped by field, not by signal: field 0 of every signal, then field 1 of
    // every signal. SignalFieldOffset depends on this loop order.
    for (int f = 0; f < 10; ++f)
        for (const TEdfSignalSpec& signal : spec.Signals)
            bytes += PadField(signal.Field(f), SignalWidths[f]);
    return bytes;
}

std::string BuildEdf(const TEdfFileSpec& spec, const std::vector<TEdfRecordSpec>& records) {
    TEdfFileSpec s = spec;
    // This must come before BuildEdfHeader, which puts 0 for an unset count.
    if (!s.DataRecordCount)
        s.DataRecordCount = Decimal(records.size());
    std::string bytes = BuildEdfHeader(s);
    for (const TEdfRecordSpec& record : records) {
        for (std::size_t i = 0; i < spec.Signals.size(); ++i) {
            const std::size_t count =
                static_cast<std::size_t>(ReadCount(spec.Signals[i].SamplesPerRecord));
            auto raw = record.RawBytes.find(static_cast<int>(i));
            if (raw != record.RawBytes.end()) {
                // Raw bytes replace the signal's samples and are cut or filled with zero bytes to
                // its exact size, so that whatever follows keeps its place.
                std::string part = raw->second.substr(0, 2 * count);
                part.resize(2 * count, '\0');
                bytes += part;
                continue;
            }
            for (std::size_t k = 0; k < count; ++k) {
                // Samples missing from the record are written as 0.
                std::int16_t v = 0;
                if (i < record.Samples.size() && k < record.Samples[i].size())
                    v = record.Samples[i][k];
                // The low byte goes first whatever the machine's byte order: -2 becomes 0xFFFE and
                // is written as FE FF.
                const auto u = static_cast<std::uint16_t>(v);
                bytes += static_cast<char>(u & 0xFF);
                bytes += static_cast<char>(u >> 8);
            }
        }
    }
    return bytes;
}

std::size_t FileFieldOffset(int field) {
    std::size_t offset = 0;
    for (int f = 0; f < field && f < 10; ++f)
        offset += static_cast<std::size_t>(FileWidths[f]);
    return offset;
}

std::size_t SignalFieldOffset(int signalCount, int signal, int field) {
    // Skips the file header, the whole blocks of earlier fields, then the earlier signals in this
    // block: with 2 signals, field 1 of signal 1 starts at 256 + 16 * 2 + 80 = 368.
    std::size_t offset = 256;
    for (int f = 0; f < field && f < 10; ++f)
        offset += static_cast<std::size_t>(SignalWidths[f]) * static_cast<std::size_t>(signalCount);
    return offset +
           static_cast<std::size_t>(SignalFieldWidth(field)) * static_cast<std::size_t>(signal);
}

// recordSamples is the sum over all signals, at two bytes a sample: with 2 signals and 100
// samples, record 3 starts at 768 + 3 * 200 = 1368.
std::size_t RecordOffset(int signalCount, int recordSamples, int record) {
    return static_cast<std::size_t>(signalCount + 1) * 256 +
           static_cast<std::size_t>(record) * 2 * static_cast<std::size_t>(recordSamples);
}

std::string FileFieldText(const std::string& bytes, int field) {
    const std::size_t offset = FileFieldOffset(field);
    const auto width = static_cast<std::size_t>(FileFieldWidth(field));
    if (bytes.size() < offset + width)
        return {};
    return bytes.substr(offset, width);
}

std::string SignalFieldText(const std::string& bytes, int signalCount, int signal, int field) {
    const std::size_t offset = SignalFieldOffset(signalCount, signal, field);
    const auto width = static_cast<std::size_t>(SignalFieldWidth(field));
    if (bytes.size() < offset + width)
        return {};
    return bytes.substr(offset, width);
}

void Patch(std::string& bytes, std::size_t offset, const std::string& replacement) {
    // Fills any gap with spaces first, as replace throws when offset lies beyond the end. The
    // replacement then covers exactly as many bytes as it has, so nothing after it moves.
    if (bytes.size() < offset + replacement.size())
        bytes.resize(offset + replacement.size(), ' ');
    bytes.replace(offset, replacement.size(), replacement);
}

void PatchFileField(std::string& bytes, int field, const std::string& text) {
    Patch(bytes, FileFieldOffset(field), PadField(text, FileFieldWidth(field)));
}

void PatchSignalField(std::string& bytes, int signalCount, int signal, int field,
                      const std::string& text) {
    Patch(bytes, SignalFieldOffset(signalCount, signal, field),
          PadField(text, SignalFieldWidth(field)));
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadBytes(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < maxBytes && in) {
        const std::size_t want = std::min(sizeof buffer, maxBytes - bytes.size());
        // A short last read puts the stream in a failed state, which ends the loop, while gcount
        // still tells how many bytes arrived. With maxBytes 70000, a large file is read as 65536
        // and then 4464 bytes.
        in.read(buffer, static_cast<std::streamsize>(want));
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

} // namespace kestrel::testing
