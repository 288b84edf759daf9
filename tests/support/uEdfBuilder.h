#pragma once
// Writes the bytes of EDF and EDF+ files from a plain description, for test fixtures. It does not
// use the EDF library, so it can check that library: every field is given as the text that goes
// into the file (padded with blanks or cut to its width), the data records as 16-bit samples
// (little-endian) or, for EDF+ annotation signals, as raw TAL bytes.
//
// Corruption tests start from a valid file and overwrite bytes at a field's offset:
//
//     std::string bytes = BuildEdf(spec, records);
//     Patch(bytes, FileFieldOffset(edf_field::DataRecordDuration), "abc     ");

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

// Field indices, in file order, independent of the library's names.
namespace edf_field {
// File header
inline constexpr int Version = 0;
inline constexpr int PatientId = 1;
inline constexpr int RecordingId = 2;
inline constexpr int StartDate = 3;
inline constexpr int StartTime = 4;
inline constexpr int HeaderBytes = 5;
inline constexpr int Reserved = 6;
inline constexpr int DataRecordCount = 7;
inline constexpr int DataRecordDuration = 8;
inline constexpr int SignalCount = 9;
// Signal header
inline constexpr int Label = 0;
inline constexpr int TransducerType = 1;
inline constexpr int PhysicalDimension = 2;
inline constexpr int PhysicalMinimum = 3;
inline constexpr int PhysicalMaximum = 4;
inline constexpr int DigitalMinimum = 5;
inline constexpr int DigitalMaximum = 6;
inline constexpr int Prefiltering = 7;
inline constexpr int SamplesPerRecord = 8;
inline constexpr int SignalReserved = 9;
} // namespace edf_field

// Widths of the ten file-header fields and of the ten signal-header fields.
int FileFieldWidth(int field);
int SignalFieldWidth(int field);

// One signal header, every field as its file text.
struct TEdfSignalSpec {
    std::string Label;
    std::string TransducerType;
    std::string PhysicalDimension;
    std::string PhysicalMinimum = "-100";
    std::string PhysicalMaximum = "100";
    std::string DigitalMinimum = "-32768";
    std::string DigitalMaximum = "32767";
    std::string Prefiltering;
    std::string SamplesPerRecord = "1";
    std::string Reserved;

    // Field by index (edf_field::Label ...).
    std::string& Field(int field);
    const std::string& Field(int field) const;
};

// The file header. HeaderBytes, DataRecordCount and SignalCount are filled in from the signals
// and records when left unset.
struct TEdfFileSpec {
    std::string Version = "0";
    std::string PatientId = "X X X X";
    std::string RecordingId = "Startdate X X X X";
    std::string StartDate = "01.02.03";
    std::string StartTime = "04.05.06";
    std::optional<std::string> HeaderBytes;
    std::string Reserved;
    std::optional<std::string> DataRecordCount;
    std::string DataRecordDuration = "1";
    std::optional<std::string> SignalCount;
    std::vector<TEdfSignalSpec> Signals;

    // Field by index; the three filled-in fields give their unset value as an empty text.
    std::string FieldText(int field) const;
};

// One data record. Samples[i] holds the samples of signal i (cut or filled with zeros to its
// samples per record); a signal listed in RawBytes gets those bytes instead (cut or filled with
// NUL bytes to 2 x samples per record), which is how EDF+ TAL text is given.
struct TEdfRecordSpec {
    std::vector<std::vector<std::int16_t>> Samples;
    std::map<int, std::string> RawBytes;
};

// An ordinary signal: label, samples per record, physical range and dimension; digital range
// -32768..32767.
TEdfSignalSpec MakeSignal(const std::string& label, int samplesPerRecord = 1,
                          const std::string& dimension = "uV",
                          const std::string& physicalMinimum = "-100",
                          const std::string& physicalMaximum = "100");
// A conforming EDF+ annotation signal.
TEdfSignalSpec MakeAnnotationSignal(int samplesPerRecord = 30);
// A plain EDF file header with the given signals.
TEdfFileSpec MakeEdfSpec(std::vector<TEdfSignalSpec> signals);
// An EDF+C file header (reserved "EDF+C", EDF+ patient and recording fields) with the given
// signals; add an annotation signal yourself.
TEdfFileSpec MakeEdfPlusSpec(std::vector<TEdfSignalSpec> signals);
// The BDF form of a file header: the BDF version field, and the whole 24-bit digital range for
// signal `signal` (records then hold 3 bytes a sample).
void MakeBdf(TEdfFileSpec& spec, int signal = 0);

// The 256 x (ns + 1) header bytes, ns being the number of signals described.
std::string BuildEdfHeader(const TEdfFileSpec& spec);
// Header plus records. Samples per record are taken from the signal texts (an unreadable text
// counts as 0).
std::string BuildEdf(const TEdfFileSpec& spec, const std::vector<TEdfRecordSpec>& records = {});

// The raw texts of one part as they stand in the bytes (without trimming), read back
// independently of the library: file header field, or signal field of signal `signal` in a
// header with `signalCount` signals. Empty when the bytes are too short.
std::string FileFieldText(const std::string& bytes, int field);
std::string SignalFieldText(const std::string& bytes, int signalCount, int signal, int field);

// Byte offsets of a file-header field and of a signal-header field.
std::size_t FileFieldOffset(int field);
std::size_t SignalFieldOffset(int signalCount, int signal, int field);
// Offset of data record `record` for a header of `signalCount` signals and records of
// `recordSamples` samples in all.
std::size_t RecordOffset(int signalCount, int recordSamples, int record);

// A text padded with blanks (or cut) to the width.
std::string PadField(const std::string& text, int width);
// Overwrites bytes at the offset (the bytes grow when needed).
void Patch(std::string& bytes, std::size_t offset, const std::string& replacement);
// Overwrites a whole field, padding the text with blanks to the field width.
void PatchFileField(std::string& bytes, int field, const std::string& text);
void PatchSignalField(std::string& bytes, int signalCount, int signal, int field,
                      const std::string& text);

// Writes bytes to a file (throws std::runtime_error when it cannot).
void WriteBytes(const std::string& path, const std::string& bytes);
// Reads a whole file, or at most `maxBytes` of it; empty when it cannot be read.
std::string ReadBytes(const std::string& path, std::size_t maxBytes = static_cast<std::size_t>(-1));

} // namespace kestrel::testing
