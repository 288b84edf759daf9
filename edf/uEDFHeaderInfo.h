#pragma once
// Header model of EDF and EDF+ files and of their 24-bit twins BDF and BDF+.
//
// An EDF header record is one 256-byte file header followed by 256 bytes per signal, all ASCII
// text fields, left-aligned and padded with blanks. Every header part is kept in three layers:
//   - the raw field texts exactly as read (FieldsAsRead), so that the part can be parsed again
//     under other rules (StrictChecking, separators) without reading the file again;
//   - the parsed values, with one validity flag per field (FieldValid);
//   - field texts rebuilt from the values (BuildFields).
// Parsing never throws for bad field text: a field that does not parse only clears its flag,
// and a file is usable only when every flag of every part is set. The file object (uEDFFile)
// reads the header bytes from its stream, hands the raw texts to ParseFields and writes the
// header back; this unit does no input or output.
//
// Units: dates and date-times are day numbers (days since 30 December 1899, the fraction being
// the time of day); durations are seconds; the sampling frequency of a signal is
// SamplesPerRecord / DataRecordDuration (samples per second).
//
// BDF and BDF+ share the layout and rules of EDF and EDF+; the version field says which family a
// header belongs to (BDFVersion), and the family fixes the width of a stored sample (2 bytes for
// EDF, 3 for BDF) and with it the digital range and the annotation signal's label and range.

#include "common/uHPDateTime.h"
#include "common/udRoot.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::edf {

class TCustomBaseEDFFile;

// Both header parts have ten fields.
inline constexpr int FieldCount = 10;

// Width in bytes of each file-header field, in file order (the index of the validity flags).
inline constexpr std::array<int, FieldCount> FileHeaderFieldWidths{8, 80, 80, 8, 8, 8, 44, 8, 8, 4};
// Width in bytes of each signal-header field, in file order (the index of the validity flags).
inline constexpr std::array<int, FieldCount> SignalHeaderFieldWidths{16, 80, 8,  8, 8,
                                                                     8,  8,  80, 8, 32};
// Size of the fixed file header and of one signal's header, in bytes.
inline constexpr int FileHeaderSize = 256;
inline constexpr int SignalHeaderSize = 256;

// Field indices of the file header (positions in FieldValid).
namespace FileField {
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
} // namespace FileField

// Field indices of a signal header (positions in FieldValid).
namespace SignalField {
inline constexpr int Label = 0;
inline constexpr int TransducerType = 1;
inline constexpr int PhysicalDimension = 2;
inline constexpr int PhysicalMinimum = 3;
inline constexpr int PhysicalMaximum = 4;
inline constexpr int DigitalMinimum = 5;
inline constexpr int DigitalMaximum = 6;
inline constexpr int Prefiltering = 7;
inline constexpr int SamplesPerRecord = 8;
inline constexpr int Reserved = 9;
} // namespace SignalField

// Label of the EDF+ annotation signal.
inline constexpr std::string_view AnnotationSignalLabel = "EDF Annotations";
// Label of the BDF+ annotation signal.
inline constexpr std::string_view BDFAnnotationSignalLabel = "BDF Annotations";
// Version field of EDF and of BDF (the byte 0xFF followed by "BIOSEMI").
inline constexpr std::string_view EDFVersion = "0";
inline constexpr std::string_view BDFVersion = "\xFF"
                                               "BIOSEMI";
// Bytes of one stored sample: 16-bit EDF/EDF+ samples, 24-bit BDF/BDF+ samples (both
// little-endian two's complement).
inline constexpr int EDFSampleWidth = 2;
inline constexpr int BDFSampleWidth = 3;

// Smallest and largest digital value of a sample of the given width (2: -32768..32767, 3:
// -8388608..8388607).
constexpr std::int32_t DigitalLimitMinimum(int sampleWidth) {
    return sampleWidth == BDFSampleWidth ? -8388608 : -32768;
}
constexpr std::int32_t DigitalLimitMaximum(int sampleWidth) {
    return sampleWidth == BDFSampleWidth ? 8388607 : 32767;
}
// The annotation signal's label of the family of that sample width.
constexpr std::string_view AnnotationLabelOfWidth(int sampleWidth) {
    return sampleWidth == BDFSampleWidth ? BDFAnnotationSignalLabel : AnnotationSignalLabel;
}
// Physical dimension of a log-transformed signal as it stands in the file.
inline constexpr std::string_view LogTransformedDimension = "Filtered";

// ---------------------------------------------------------------------------------------------
// Raw field holders: the ten texts of one header part. A setter keeps at most the field's width
// of characters (longer text is cut, shorter text is kept as it is, not filled with blanks).

class TEDFFileInfoRaw {
public:
    const std::string& Version() const { return m_Fields[FileField::Version]; }
    const std::string& PatientId() const { return m_Fields[FileField::PatientId]; }
    const std::string& RecordingId() const { return m_Fields[FileField::RecordingId]; }
    const std::string& StartDate() const { return m_Fields[FileField::StartDate]; }
    const std::string& StartTime() const { return m_Fields[FileField::StartTime]; }
    const std::string& HeaderBytes() const { return m_Fields[FileField::HeaderBytes]; }
    const std::string& Reserved() const { return m_Fields[FileField::Reserved]; }
    const std::string& DataRecordCount() const { return m_Fields[FileField::DataRecordCount]; }
    const std::string& DataRecordDuration() const {
        return m_Fields[FileField::DataRecordDuration];
    }
    const std::string& SignalCount() const { return m_Fields[FileField::SignalCount]; }

    void SetHeaderBytes(std::string_view text) { SetField(FileField::HeaderBytes, text); }
    void SetDataRecordCount(std::string_view text) { SetField(FileField::DataRecordCount, text); }
    void SetSignalCount(std::string_view text) { SetField(FileField::SignalCount, text); }
    void SetPatientId(std::string_view text) { SetField(FileField::PatientId, text); }
    void SetRecordingId(std::string_view text) { SetField(FileField::RecordingId, text); }
    void SetReserved(std::string_view text) { SetField(FileField::Reserved, text); }
    void SetDataRecordDuration(std::string_view text) {
        SetField(FileField::DataRecordDuration, text);
    }
    void SetStartDate(std::string_view text) { SetField(FileField::StartDate, text); }
    void SetStartTime(std::string_view text) { SetField(FileField::StartTime, text); }
    void SetVersion(std::string_view text) { SetField(FileField::Version, text); }

    // Field by its index in file order; an index outside 0..9 gives an empty text and is ignored
    // by SetField.
    const std::string& Field(int index) const;
    void SetField(int index, std::string_view text);
    static int FieldWidth(int index);

    bool operator==(const TEDFFileInfoRaw&) const = default;

private:
    std::array<std::string, FieldCount> m_Fields;
};

class TEDFSignalInfoRaw {
public:
    const std::string& SignalLabel() const { return m_Fields[SignalField::Label]; }
    const std::string& TransducerType() const { return m_Fields[SignalField::TransducerType]; }
    const std::string& PhysicalDimension() const {
        return m_Fields[SignalField::PhysicalDimension];
    }
    const std::string& PhysicalMinimum() const { return m_Fields[SignalField::PhysicalMinimum]; }
    const std::string& PhysicalMaximum() const { return m_Fields[SignalField::PhysicalMaximum]; }
    const std::string& DigitalMinimum() const { return m_Fields[SignalField::DigitalMinimum]; }
    const std::string& DigitalMaximum() const { return m_Fields[SignalField::DigitalMaximum]; }
    const std::string& Prefiltering() const { return m_Fields[SignalField::Prefiltering]; }
    const std::string& SamplesPerRecord() const { return m_Fields[SignalField::SamplesPerRecord]; }
    const std::string& Reserved() const { return m_Fields[SignalField::Reserved]; }

    void SetDigitalMaximum(std::string_view text) { SetField(SignalField::DigitalMaximum, text); }
    void SetDigitalMinimum(std::string_view text) { SetField(SignalField::DigitalMinimum, text); }
    void SetSamplesPerRecord(std::string_view text) {
        SetField(SignalField::SamplesPerRecord, text);
    }
    void SetPhysicalDimension(std::string_view text) {
        SetField(SignalField::PhysicalDimension, text);
    }
    void SetPhysicalMaximum(std::string_view text) { SetField(SignalField::PhysicalMaximum, text); }
    void SetPhysicalMinimum(std::string_view text) { SetField(SignalField::PhysicalMinimum, text); }
    void SetPrefiltering(std::string_view text) { SetField(SignalField::Prefiltering, text); }
    void SetReserved(std::string_view text) { SetField(SignalField::Reserved, text); }
    void SetSignalLabel(std::string_view text) { SetField(SignalField::Label, text); }
    void SetTransducerType(std::string_view text) { SetField(SignalField::TransducerType, text); }

    const std::string& Field(int index) const;
    void SetField(int index, std::string_view text);
    static int FieldWidth(int index);

    bool operator==(const TEDFSignalInfoRaw&) const = default;

private:
    std::array<std::string, FieldCount> m_Fields;
};

// ---------------------------------------------------------------------------------------------
// EDF+ identification subfields. Inside a subfield blanks are stored as SpaceReplacement ('_').

class TCustomEDFInfoString {
public:
    virtual ~TCustomEDFInfoString() = default;

    char SpaceReplacement() const { return m_SpaceReplacement; }
    // Changing the replacement parses the last text again.
    void SetSpaceReplacement(char c);

    // The whole text last parsed.
    const std::string& Text() const { return m_Text; }
    // Splits the text into the subfields.
    virtual void Parse(std::string_view text) = 0;

    // Blanks -> SpaceReplacement, and back.
    std::string Encode(std::string_view text) const;
    std::string Decode(std::string_view text) const;

protected:
    std::string m_Text;

private:
    char m_SpaceReplacement = '_';
};

// Patient field: "code sex birthdate name additional".
class TEDFPatientInfo : public TCustomEDFInfoString {
public:
    TEDFPatientInfo();
    TEDFPatientInfo(const TEDFPatientInfo&) = default;
    TEDFPatientInfo& operator=(const TEDFPatientInfo&) = default;

    void Parse(std::string_view text) override;

    const std::string& Code() const { return m_Code; }
    // 'F', 'M' or '\0' (unknown).
    char Sex() const { return m_Sex; }
    // Day number; not-a-number when absent or unreadable.
    double BirthDate() const { return m_BirthDate; }
    const std::string& PatientName() const { return m_PatientName; }
    // The rest of the field after the name, unaltered.
    const std::string& Additional() const { return m_Additional; }

private:
    std::string m_Code;
    char m_Sex = '\0';
    double m_BirthDate;
    std::string m_PatientName;
    std::string m_Additional;
};

// Recording field: "Startdate dd-MMM-yyyy admincode technician equipment additional".
class TEDFRecordingInfo : public TCustomEDFInfoString {
public:
    TEDFRecordingInfo();
    TEDFRecordingInfo(const TEDFRecordingInfo&) = default;
    TEDFRecordingInfo& operator=(const TEDFRecordingInfo&) = default;

    void Parse(std::string_view text) override;
    // The field built from the subfields; ends with a blank when Additional is empty.
    std::string Build() const;

    // Day number; not-a-number when absent or unreadable.
    double StartDate() const { return m_StartDate; }
    void SetStartDate(double date) { m_StartDate = date; }
    const std::string& AdminCode() const { return m_AdminCode; }
    const std::string& Technician() const { return m_Technician; }
    const std::string& Equipment() const { return m_Equipment; }
    const std::string& Additional() const { return m_Additional; }
    void SetAdminCode(std::string_view v) { m_AdminCode = v; }
    void SetTechnician(std::string_view v) { m_Technician = v; }
    void SetEquipment(std::string_view v) { m_Equipment = v; }
    void SetAdditional(std::string_view v) { m_Additional = v; }

private:
    double m_StartDate;
    std::string m_AdminCode;
    std::string m_Technician;
    std::string m_Equipment;
    std::string m_Additional;
};

// ---------------------------------------------------------------------------------------------
// Base of the parsed file header and the parsed signal header.

class TCustomEDFFileHeaderInfo {
public:
    explicit TCustomEDFFileHeaderInfo(TCustomBaseEDFFile* owner);
    virtual ~TCustomEDFFileHeaderInfo() = default;
    TCustomEDFFileHeaderInfo(const TCustomEDFFileHeaderInfo&) = delete;
    TCustomEDFFileHeaderInfo& operator=(const TCustomEDFFileHeaderInfo&) = delete;

    // Parses the part again from FieldsAsRead, with DataExists lifted for the duration.
    virtual void Reparse() = 0;
    // Validity of field i (file order); false for an index outside 0..FieldCount-1.
    virtual bool FieldValid(int index) const;
    virtual int FieldCount() const { return edf::FieldCount; }
    // Stores the rule and parses the part again.
    virtual void SetStrictChecking(bool strict);

    // True when every field of the part is valid.
    bool AllFieldsValid() const;

    // The file object the part belongs to (not owned; may be null).
    TCustomBaseEDFFile* Owner() const { return m_Owner; }
    // Set once the file holds data records: the data layout (signal count, header bytes,
    // samples per record) can no longer change.
    bool DataExists() const { return m_DataExists; }
    void SetDataExists(bool exists) { m_DataExists = exists; }
    // Separators used when the numbers of this part are parsed; '\0' means none.
    char DecimalSeparator() const { return m_DecimalSeparator; }
    void SetDecimalSeparator(char c) { m_DecimalSeparator = c; }
    char ThousandSeparator() const { return m_ThousandSeparator; }
    void SetThousandSeparator(char c) { m_ThousandSeparator = c; }
    // A value changed since the part was last parsed or written.
    bool Modified() const { return m_Modified; }
    void SetModified(bool modified) { m_Modified = modified; }
    bool StrictChecking() const { return m_StrictChecking; }

protected:
    // The text rule: always valid when not strict; otherwise printable ASCII without leading
    // blanks (an all-blank text passes).
    bool TextValid(std::string_view text) const;
    void SetFieldValid(int index, bool valid);
    void ClearFieldValid();

    std::array<bool, edf::FieldCount> m_FieldValid{};
    bool m_Modified = false;
    bool m_StrictChecking = true;
    bool m_DataExists = false;

private:
    TCustomBaseEDFFile* m_Owner;
    char m_DecimalSeparator = '.';
    char m_ThousandSeparator = '\0';
};

// ---------------------------------------------------------------------------------------------
// Parsed file header. TEDFFileInfo for EDF, TEDFPlusFileInfo for EDF+.

class TCustomEDFFileInfo : public TCustomEDFFileHeaderInfo {
public:
    explicit TCustomEDFFileInfo(TCustomBaseEDFFile* owner);

    void Reparse() override;

    // Copies the raw texts into FieldsAsRead and parses them (never throws for bad text).
    virtual void ParseFields(const TEDFFileInfoRaw& raw);
    // Field texts rebuilt from the values (empty for an invalid field), kept in FieldsBuilt.
    const TEDFFileInfoRaw& BuildFields();
    const TEDFFileInfoRaw& FieldsAsRead() const { return m_FieldsAsRead; }
    const TEDFFileInfoRaw& FieldsBuilt() const { return m_FieldsBuilt; }

    // Texts are stored without trailing blanks. The version is valid only as "0" (EDF) or
    // BDFVersion (BDF); the other texts follow the text rule (TextValid), EDF+ adds its own
    // conditions below.
    const std::string& Version() const { return m_Version; }
    void SetVersion(std::string_view text);
    // The version says BDF: samples are 3 bytes wide and the EDF+ texts of the reserved field
    // and of the annotation signal read "BDF+C", "BDF+D" and "BDF Annotations".
    bool IsBDF() const { return m_Version == BDFVersion; }
    // Bytes of one stored sample: BDFSampleWidth for BDF, EDFSampleWidth otherwise.
    int SampleWidth() const { return IsBDF() ? BDFSampleWidth : EDFSampleWidth; }
    virtual const std::string& PatientId() const { return m_PatientId; }
    virtual void SetPatientId(std::string_view text);
    virtual std::string RecordingId() const { return m_RecordingId; }
    virtual void SetRecordingId(std::string_view text);
    const std::string& Reserved() const { return m_Reserved; }
    virtual void SetReserved(std::string_view text);

    // Start date (whole days), time of day (fraction of a day) and their sum (day number).
    // The date is valid from 0 (30 December 1899) to 31 December 9999, the time when >= 0;
    // StartDateTime follows whenever both are valid. Values that are not finite only clear
    // the flags.
    double StartDate() const { return m_StartDate; }
    virtual void SetStartDate(double date);
    double StartTimeOfDay() const { return m_StartTimeOfDay; }
    void SetStartTimeOfDay(double timeOfDay);
    double StartDateTime() const { return m_StartDateTime; }
    void SetStartDateTime(double dateTime);

    std::int32_t HeaderBytes() const { return m_HeaderBytes; }
    // Throws EDataFileDataExists while DataExists.
    void SetHeaderBytes(std::int32_t bytes);
    // -1 means unknown.
    std::int32_t DataRecordCount() const { return m_DataRecordCount; }
    void SetDataRecordCount(std::int32_t count);
    // Seconds; valid when > 0 (EDF+: >= 0) and within the range of a double.
    TExtended DataRecordDuration() const { return m_DataRecordDuration; }
    virtual void SetDataRecordDuration(TExtended seconds);
    std::int32_t SignalCount() const { return m_SignalCount; }
    // Throws EDataFileDataExists while DataExists; also sets HeaderBytes to (n + 1) x 256.
    // Valid for n >= 0 as long as (n + 1) x 256 fits 32 bits.
    void SetSignalCount(std::int32_t count);

    TEDFPatientInfo& PatientInfo() { return m_PatientInfo; }
    const TEDFPatientInfo& PatientInfo() const { return m_PatientInfo; }
    TEDFRecordingInfo& RecordingInfo() { return m_RecordingInfo; }
    const TEDFRecordingInfo& RecordingInfo() const { return m_RecordingInfo; }

    // Always true for EDF; EDF+: Reserved begins with "EDF+C".
    virtual bool Continuous() const { return true; }
    virtual void SetContinuous(bool continuous);

    // Onset of data record 0 in seconds (EDF+ only; EDF keeps 0). Not-a-number when unknown.
    TExtended FirstRecordOnset() const { return m_FirstRecordOnset; }
    virtual void SetFirstRecordOnset(TExtended seconds);

    // End of the recording as a day number: StartDateTime + DataRecordCount x
    // DataRecordDuration / 86400. Throws EDataFileFieldValue "Invalid field value(s)" when a
    // field of the file header is invalid, EOverflow when the end is beyond the double range.
    virtual double EndDateTime() const;
    virtual common::IHPDateTimePtr EndTimeStamp() const;
    // StartDateTime as a time stamp (EDF+: advanced by FirstRecordOnset unless unknown).
    virtual common::IHPDateTimePtr StartTimeStamp() const;
    // Same check and error as EndDateTime; the end of the recorded data.
    virtual common::IHPDateTimePtr RecordedEndTimeStamp() const;
    // Sets the start from a time stamp (null gives 0).
    virtual void SetStartTimeStamp(const common::IHPDateTimePtr& stamp);

protected:
    // The date and time rules of the kind: read the trimmed text and store the value through
    // SetStartDate / SetStartTimeOfDay; leave the flag cleared when the text does not match.
    virtual void ParseStartDateText(std::string_view text) = 0;
    virtual void ParseStartTimeText(std::string_view text) = 0;
    // Recomputes StartDateTime when date and time are valid.
    void UpdateStartDateTime();
    // Stores the date part without the EDF+ additions.
    void StoreStartDate(double date);

    TEDFFileInfoRaw m_FieldsAsRead;
    TEDFFileInfoRaw m_FieldsBuilt;
    std::string m_Version;
    std::string m_PatientId;
    std::string m_RecordingId;
    std::string m_Reserved;
    double m_StartDate = 0;
    double m_StartTimeOfDay = 0;
    double m_StartDateTime = 0;
    std::int32_t m_HeaderBytes = 0;
    std::int32_t m_DataRecordCount = 0;
    TExtended m_DataRecordDuration = 0;
    std::int32_t m_SignalCount = 0;
    TEDFPatientInfo m_PatientInfo;
    TEDFRecordingInfo m_RecordingInfo;
    TExtended m_FirstRecordOnset = 0;
};

class TEDFFileInfo : public TCustomEDFFileInfo {
public:
    explicit TEDFFileInfo(TCustomBaseEDFFile* owner = nullptr);

protected:
    // Lenient: blanks become '0', missing leading zeros are put in, any separator; the year
    // 85-99 is 1985-1999, 00-84 is 2000-2084.
    void ParseStartDateText(std::string_view text) override;
    void ParseStartTimeText(std::string_view text) override;
};

class TEDFPlusFileInfo : public TCustomEDFFileInfo {
public:
    explicit TEDFPlusFileInfo(TCustomBaseEDFFile* owner = nullptr);

    // The field built from RecordingInfo.
    std::string RecordingId() const override;
    void SetRecordingId(std::string_view text) override;
    // Also requires "EDF+C" or "EDF+D" (any case) at the start; "BDF+C" or "BDF+D" when the
    // version says BDF.
    void SetReserved(std::string_view text) override;
    // Also rebuilds the recording field with the new date as its start date subfield.
    void SetStartDate(double date) override;
    // Valid for seconds >= 0 (a file of annotations only has duration 0).
    void SetDataRecordDuration(TExtended seconds) override;
    // Reserved begins with "EDF+C" ("BDF+C" for BDF; case-sensitive).
    bool Continuous() const override;
    // Reserved := "EDF+C" or "EDF+D" ("BDF+C" or "BDF+D" for BDF).
    void SetContinuous(bool continuous) override;
    void SetFirstRecordOnset(TExtended seconds) override;
    common::IHPDateTimePtr StartTimeStamp() const override;

protected:
    // Strict: "dd.mm.yy" and "hh.nn.ss" exactly; same century rule as EDF.
    void ParseStartDateText(std::string_view text) override;
    void ParseStartTimeText(std::string_view text) override;
};

// ---------------------------------------------------------------------------------------------
// Parsed signal header. TEDFSignalInfo for EDF, TEDFPlusSignalInfo for EDF+.

class TCustomEDFSignalInfo : public TCustomEDFFileHeaderInfo {
public:
    explicit TCustomEDFSignalInfo(TCustomBaseEDFFile* owner);

    void Reparse() override;
    // Copies the raw texts into FieldsAsRead and parses them (never throws for bad text).
    virtual void ParseFields(const TEDFSignalInfoRaw& raw);
    // Field texts rebuilt from the values (empty for an invalid field).
    TEDFSignalInfoRaw BuildFields() const;
    const TEDFSignalInfoRaw& FieldsAsRead() const { return m_FieldsAsRead; }

    // Copies rules, separators, every value (through the setters, so Modified follows) and
    // finally the validity flags. A log-transformed source passes its LogDimension as the
    // physical dimension.
    void Assign(const TCustomEDFSignalInfo& source);

    const std::string& SignalLabel() const { return m_SignalLabel; }
    void SetSignalLabel(std::string_view text);
    const std::string& TransducerType() const { return m_TransducerType; }
    void SetTransducerType(std::string_view text);
    // LogDimension for a log-transformed signal, else the stored dimension.
    std::string PhysicalDimension() const;
    // The dimension as stored (what the file holds).
    const std::string& StoredPhysicalDimension() const { return m_PhysicalDimension; }
    void SetPhysicalDimension(std::string_view text);
    const std::string& Prefiltering() const { return m_Prefiltering; }
    void SetPrefiltering(std::string_view text);
    const std::string& Reserved() const { return m_Reserved; }
    void SetReserved(std::string_view text);

    double PhysicalMinimum() const { return m_PhysicalMinimum; }
    void SetPhysicalMinimum(double value);
    double PhysicalMaximum() const { return m_PhysicalMaximum; }
    void SetPhysicalMaximum(double value);
    // Digital values; parsed within DigitalLimitMinimum..DigitalLimitMaximum of the sample width.
    std::int32_t DigitalMinimum() const { return m_DigitalMinimum; }
    void SetDigitalMinimum(std::int32_t value);
    std::int32_t DigitalMaximum() const { return m_DigitalMaximum; }
    void SetDigitalMaximum(std::int32_t value);

    // Bytes of one stored sample of the file the header belongs to (EDFSampleWidth or
    // BDFSampleWidth); the file object sets it from the version before the fields are parsed.
    int SampleWidth() const { return m_SampleWidth; }
    void SetSampleWidth(int width) {
        m_SampleWidth = width == BDFSampleWidth ? BDFSampleWidth : EDFSampleWidth;
    }
    std::int32_t SamplesPerRecord() const { return m_SamplesPerRecord; }
    // Throws EDataFileDataExists when the count changes while DataExists.
    void SetSamplesPerRecord(std::int32_t count);

    // Position of the signal's first sample inside a data record, in samples (kept by the file
    // object).
    std::int32_t RecordOffset() const { return m_RecordOffset; }
    void SetRecordOffset(std::int32_t offset) { m_RecordOffset = offset; }

    // (PhysicalMaximum - PhysicalMinimum) / (DigitalMaximum - DigitalMinimum), physical units
    // per digital step; negative when the physical range is reversed. 0 while the two digital
    // values are equal.
    TExtended Gain() const { return m_Gain; }
    // The four range fields are valid, the digital values differ and the physical values
    // differ. physical = PhysicalMinimum + (digital - DigitalMinimum) x Gain.
    bool ScalingValid() const { return m_ScalingValid; }

    // The EDF+ annotation signal: label "EDF Annotations", digital range -32768..32767, a
    // non-empty physical range and blank dimension, transducer, prefiltering and reserved field.
    // For sample width 3 (BDF+): label "BDF Annotations", digital range -8388608..8388607.
    bool IsAnnotationSignal() const;
    // A logarithmically compressed signal (dimension "Filtered", ranges -32767..32767 and the
    // prefiltering pattern "sign*LN[sign*(<dim>)/(<scale>)]/(<factor>)" with 8-character slots).
    // The quantity is 0 for a stored value p = 0, LogScale x e^(LogFactor x p) for p > 0 and
    // -LogScale x e^(-LogFactor x p) for p < 0, in LogDimension.
    bool IsLogTransformed() const { return LogTransform().Recognised; }
    // Empty and 0 while the signal is not log-transformed. Computed from the current values on
    // every call (nothing is cached, so reading them from several threads is safe).
    std::string LogDimension() const { return LogTransform().Dimension; }
    double LogScale() const { return LogTransform().Scale; }
    double LogFactor() const { return LogTransform().Factor; }

protected:
    struct TLogTransform {
        bool Recognised = false;
        std::string Dimension;
        double Scale = 0;
        double Factor = 0;
    };
    // The log-transform test on the current values.
    TLogTransform LogTransform() const;
    void UpdateGain();

    TEDFSignalInfoRaw m_FieldsAsRead;
    std::string m_SignalLabel;
    std::string m_TransducerType;
    std::string m_PhysicalDimension;
    std::string m_Prefiltering;
    std::string m_Reserved;
    double m_PhysicalMinimum = 0;
    double m_PhysicalMaximum = 0;
    std::int32_t m_DigitalMinimum = 0;
    std::int32_t m_DigitalMaximum = 0;
    int m_SampleWidth = EDFSampleWidth;
    std::int32_t m_SamplesPerRecord = 0;
    std::int32_t m_RecordOffset = 0;
    TExtended m_Gain = 0;
    bool m_ScalingValid = false;
};

class TEDFSignalInfo : public TCustomEDFSignalInfo {
public:
    explicit TEDFSignalInfo(TCustomBaseEDFFile* owner = nullptr);
};

class TEDFPlusSignalInfo : public TCustomEDFSignalInfo {
public:
    explicit TEDFPlusSignalInfo(TCustomBaseEDFFile* owner = nullptr);

    // The digital minimum and maximum count as valid only when DigitalMinimum < DigitalMaximum.
    bool FieldValid(int index) const override;
};

namespace detail {

// Text of a log-transformed signal's prefiltering field: "sign*LN[sign*(<dim>)/(<scale>)]/
// (<factor>)" with each of the three slots 8 characters wide (left-aligned, blank-filled).
// Returns an empty text when a number does not fit its slot.
std::string LogTransformPrefilteringText(std::string_view dimension, double scale, double factor);

// Equality of reals used by the header and the EDF+ time keeping:
// |a - b| <= max(1e-16, 1e-16 x min(|a|, |b|)). Two not-a-numbers count as equal.
bool SameExtended(TExtended a, TExtended b);
// Whether a double value changed: differs beyond max(1e-12, 1e-12 x min(|a|, |b|)).
bool DoubleChanged(double a, double b);
// Whether the fractional part of x is zero (magnitude at most 1e-16).
bool IsZeroFraction(TExtended x);
// The last two decimal digits of a value >= 0, with a leading zero ("07", 2024 -> "24").
std::string TwoDigits(int value);

} // namespace detail

} // namespace kestrel::edf
