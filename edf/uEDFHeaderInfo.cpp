/*
 * Turns the fixed-width text fields of EDF and BDF headers into typed values, each with a validity
 * flag, and turns the values back into text. ParseFields keeps the raw record, clears the flags
 * and passes readable texts to the setters, which store the value, note changes in m_Modified and
 * set the flag. BuildFields writes out just the fields whose flag is set. The plain and plus
 * classes share this path but differ in how dates are read, which durations pass and where the
 * recording identification comes from. Reparse sends the kept raw record down the same path again.
 */
#include "edf/uEDFHeaderInfo.h"

#include "common/uDateTime.h"
#include "common/uMath.h"
#include "common/udStr.h"
#include "edf/uDataFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace kestrel::edf {

namespace {

// ---------------------------------------------------------------------------------------------
// Text and number helpers on top of the common string units.

// Header fields are padded with blanks only; other characters in them are kept.
std::string_view TrimRightBlanks(std::string_view s) {
    return common::TrimChars(s, common::BlankChars, common::TTrimSide::Right);
}

std::string_view TrimBlanks(std::string_view s) {
    return common::TrimChars(s, common::BlankChars);
}

bool BeginsWithBlank(std::string_view s) {
    return !s.empty() && s.front() == ' ';
}

// A whole number that fits 32 bits (blanks and control characters around it are ignored).
std::optional<std::int32_t> ParseInt32(std::string_view text) {
    std::int32_t value = 0;
    if (!common::TryTextToInt32(text, value))
        return std::nullopt;
    return value;
}

// A whole number within the digital range of the sample width (-32768..32767 for EDF).
std::optional<std::int32_t> ParseDigital(std::string_view text, int sampleWidth) {
    std::int32_t value = 0;
    if (sampleWidth == EDFSampleWidth) {
        // At the EDF width the text check alone enforces the 16-bit range; wider samples have
        // their limits compared after the conversion below.
        if (!common::IsSmallIntText(text) || !common::TryTextToInt32(text, value))
            return std::nullopt;
        return value;
    }
    if (!common::TryTextToInt32(text, value) || value < DigitalLimitMinimum(sampleWidth) ||
        value > DigitalLimitMaximum(sampleWidth))
        return std::nullopt;
    return value;
}

// A plain decimal number with the part's decimal separator; values beyond the extended range
// do not parse.
std::optional<TExtended> ParseDecimal(std::string_view text, char decimalSeparator) {
    TExtended value = 0;
    if (!common::TryTextToFloat(text, decimalSeparator, value) || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A decimal number that also fits a double.
std::optional<double> ParseDouble(std::string_view text, char decimalSeparator) {
    double value = 0;
    if (!common::TryTextToFloat(text, decimalSeparator, value) || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The buffer holds the longest 64-bit number (20 characters with its sign). A failed conversion
// gives an empty text.
template <typename T> std::string IntText(T value) {
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

// An 8-character numeric field, or an empty text when the value does not fit.
std::string FieldNumberOrEmpty(double value, char decimalSeparator, char thousandSeparator) {
    // Both kinds of conversion failure end as an empty text, so one number that does not fit
    // leaves its field blank and does not stop the building of the whole header.
    try {
        return common::FloatToFieldText(value, 8, decimalSeparator, thousandSeparator);
    } catch (const common::EConvertError&) {
        return {};
    } catch (const common::EMathError&) {
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Dates: day numbers count days since 30 December 1899 (day 0).

// Hours, minutes and whole seconds of a fraction of a day, rounded to milliseconds first; a
// time that would round up to midnight stays at the last millisecond of its day, so that the
// date written next to it remains right.
void DecodeTimeOfDay(double fraction, int& hour, int& minute, int& second) {
    // The whole days are dropped first, so a full date-time works as well as a bare fraction: 2.5
    // leaves 0.5, which is 43,200,000 ms or 12:00:00.
    double ms = std::round(std::fabs(fraction - std::trunc(fraction)) * 86'400'000.0);
    // Written as a negated comparison so that NaN is caught too; it ends as 23:59:59 and never
    // reaches the integer cast, where it would be undefined.
    if (!(ms < 86'400'000.0))
        ms = 86'399'999.0;
    // Whole seconds are cut, not rounded, after the rounding to milliseconds: 1.9996 s becomes
    // 2000 ms and gives 2, while 1.9994 s becomes 1999 ms and gives 1.
    const auto total = static_cast<std::int64_t>(ms) / 1000;
    hour = static_cast<int>(total / 3600);
    minute = static_cast<int>(total / 60 % 60);
    second = static_cast<int>(total % 60);
}

// The text read with a date-time pattern; the pattern has to cover the whole text, which has
// exactly `length` characters.
std::optional<double> MatchPattern(const std::string& text, std::size_t length,
                                   const char* pattern) {
    double value = 0;
    if (text.size() != length ||
        !common::TryTextToDateTime(text, pattern, common::LocaleIdEnglishUS, value))
        return std::nullopt;
    return value;
}

// A date with a two-digit year under the century rule of EDF: 85..99 are 1985..1999, 00..84
// are 2000..2084. `separators` is "?" (any character) or "." (a full stop).
std::optional<double> MatchShortDate(const std::string& text, bool anySeparator) {
    // This first match has to come before the digit arithmetic below, which reads positions 6 and
    // 7 without a check. The text is then matched again with its full year, so that the century
    // comes from this rule: 01.02.85 is read as 01.02.1985 and 01.02.84 as 01.02.2084.
    if (!MatchPattern(text, 8, anySeparator ? "dd?mm?yy" : "dd.mm.yy"))
        return std::nullopt;
    const int yy = (text[6] - '0') * 10 + (text[7] - '0');
    const std::string full = text.substr(0, 6) + (yy >= 85 ? "19" : "20") + text.substr(6);
    return MatchPattern(full, 10, anySeparator ? "dd?mm?yyyy" : "dd.mm.yyyy");
}

// A time of day (fraction of a day).
std::optional<double> MatchTime(const std::string& text, bool anySeparator) {
    return MatchPattern(text, 8, anySeparator ? "hh?nn?ss" : "hh.nn.ss");
}

// "dd-mmm-yyyy" with English month abbreviations, any case.
std::optional<double> MatchLongDate(const std::string& text) {
    return MatchPattern(text, 11, "dd-mmm-yyyy");
}

// Indexed by month minus one when the recording identification is built. Reading does not use this
// table.
constexpr const char* MonthAbbreviations[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// The lenient EDF form of a date or time text: blanks become '0'; a missing leading zero of
// the first and of the second number is put in (1.2.03 -> 01.02.03).
std::string LenientDateTimeText(std::string_view text) {
    std::string lenient(text);
    std::replace(lenient.begin(), lenient.end(), ' ', '0');
    // The first number must be put right before the second, because position 4 is the second digit
    // of the second number only once the first has two digits. For 1.2.03 the first step gives
    // 01.2.03, whose position 4 is a full stop, and the second step gives 01.02.03. The size tests
    // keep short texts from being read past their end.
    if (lenient.size() > 1 && !common::IsDigit(lenient[1]))
        lenient.insert(lenient.begin(), '0');
    if (lenient.size() > 4 && !common::IsDigit(lenient[4]))
        lenient.insert(lenient.begin() + 3, '0');
    return lenient;
}

// Cuts the next blank-separated token (trimmed) off the front of the text.
std::string CutToken(std::string& text) {
    std::string head;
    common::CutAtFirstOf(text, " ", true, head);
    return head;
}

// In EDF+ identification fields a lone X stands for a subfield that is unknown or not given; the
// parsers below turn it into an empty value.
bool IsX(std::string_view token) {
    return token == "X" || token == "x";
}

// Prefiltering pattern of a log-transformed signal: the fixed head, three 8-character slots.
constexpr std::string_view LogPatternHead = "sign*LN[sign*(";
// The sum of the parts: 14 for the head, three slots of 8, and 3 + 4 + 1 for the brackets between
// and after them, so 14 + 24 + 8 = 46.
constexpr std::size_t LogPatternLength = 46;
// What is left of the pattern once the three slots are cut out. LogTransform compares against it
// to check all the fixed characters at once.
constexpr std::string_view LogPatternSkeleton = "sign*LN[sign*()/()]/()";

// Marks a date that is missing or unreadable. It is unequal to itself, so it has to be tested with
// isnan.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Last day number that can be written as a calendar date (31 December 9999).
double LastDay() {
    double day = 0;
    (void)common::TryEncodeDate(9999, 12, 31, day);
    return day;
}

} // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

// Two NaNs count as the same value here. Equality is tested before the difference because infinity
// minus infinity is NaN. The tolerance is relative to the smaller magnitude but never below 1e-16,
// so for values near 1000 it is 1e-13.
bool SameExtended(TExtended a, TExtended b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    if (a == b)
        return true;
    const TExtended tolerance =
        std::max(static_cast<TExtended>(1e-16L), 1e-16L * std::min(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= tolerance;
}

// Tells the setters whether a new value is a real change. Going from NaN to a number or back is a
// change, NaN to NaN is not. Rounding noise is ignored: near 1000 the tolerance is 1e-9, and for
// magnitudes up to 1 it stays at 1e-12.
bool DoubleChanged(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) != std::isnan(b);
    if (a == b)
        return false;
    const double tolerance = std::max(1e-12, 1e-12 * std::min(std::fabs(a), std::fabs(b)));
    return !(std::fabs(a - b) <= tolerance);
}

// Gives the last two decimal digits, so 7 becomes 07 and 2024 becomes 24. The value must not be
// negative, as a negative remainder would give characters below '0'.
std::string TwoDigits(int value) {
    std::string r(2, '0');
    r[0] = static_cast<char>('0' + value / 10 % 10);
    r[1] = static_cast<char>('0' + value % 10);
    return r;
}

// The tolerance is absolute and tiny, so it forgives noise in the last bits of a parsed number but
// not a written fraction such as 2047.5. NaN and infinities have no zero fraction.
bool IsZeroFraction(TExtended x) {
    if (!std::isfinite(x))
        return false;
    return std::fabs(x - std::trunc(x)) <= 1e-16L;
}

// Writes the text that LogTransform reads back, so both must keep the same slot positions. Each
// slot is cut or padded to exactly 8 characters; the dimension uV is followed by six blanks. If
// either number does not fit 8 characters the result is empty, not a partial pattern.
std::string LogTransformPrefilteringText(std::string_view dimension, double scale, double factor) {
    auto slot = [](std::string_view text) {
        std::string s(text.substr(0, 8));
        s.resize(8, ' ');
        return s;
    };
    const std::string scaleText = FieldNumberOrEmpty(scale, '.', '\0');
    const std::string factorText = FieldNumberOrEmpty(factor, '.', '\0');
    if (scaleText.empty() || factorText.empty())
        return {};
    return std::string(LogPatternHead) + slot(dimension) + ")/(" + slot(scaleText) + ")]/(" +
           slot(factorText) + ")";
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Raw field holders

const std::string& TEDFFileInfoRaw::Field(int index) const {
    // The result is a reference, so an index out of range needs an object that outlives the call;
    // a static empty string serves for that.
    static const std::string empty;
    return index >= 0 && index < edf::FieldCount ? m_Fields[static_cast<std::size_t>(index)]
                                                 : empty;
}

// Text beyond the width of the field is cut off and an unknown index is ignored. Shorter text is
// stored as it is, without padding.
void TEDFFileInfoRaw::SetField(int index, std::string_view text) {
    if (index < 0 || index >= edf::FieldCount)
        return;
    m_Fields[static_cast<std::size_t>(index)] =
        std::string(text.substr(0, static_cast<std::size_t>(FieldWidth(index))));
}

// An unknown index has width 0, so code that sums or cuts by width treats it as an absent field.
int TEDFFileInfoRaw::FieldWidth(int index) {
    return index >= 0 && index < edf::FieldCount
               ? FileHeaderFieldWidths[static_cast<std::size_t>(index)]
               : 0;
}

const std::string& TEDFSignalInfoRaw::Field(int index) const {
    static const std::string empty;
    return index >= 0 && index < edf::FieldCount ? m_Fields[static_cast<std::size_t>(index)]
                                                 : empty;
}

// Follows the same rules as the file record, but with the widths of the signal header: cut to the
// width, no padding, unknown index ignored.
void TEDFSignalInfoRaw::SetField(int index, std::string_view text) {
    if (index < 0 || index >= edf::FieldCount)
        return;
    m_Fields[static_cast<std::size_t>(index)] =
        std::string(text.substr(0, static_cast<std::size_t>(FieldWidth(index))));
}

int TEDFSignalInfoRaw::FieldWidth(int index) {
    return index >= 0 && index < edf::FieldCount
               ? SignalHeaderFieldWidths[static_cast<std::size_t>(index)]
               : 0;
}

// ---------------------------------------------------------------------------------------------
// EDF+ identification subfields

void TCustomEDFInfoString::SetSpaceReplacement(char c) {
    if (c == m_SpaceReplacement)
        return;
    m_SpaceReplacement = c;
    // The decoded subfields depend on the replacement character, so the text is parsed again. The
    // copy is needed because Parse assigns m_Text while it still reads from the view it was given.
    const std::string text = m_Text;
    Parse(text);
}

// A blank inside a value would split it into two tokens when read back. With '_' as the
// replacement, "EEG lab" is written as "EEG_lab".
std::string TCustomEDFInfoString::Encode(std::string_view text) const {
    std::string r(text);
    std::replace(r.begin(), r.end(), ' ', m_SpaceReplacement);
    return r;
}

// Not a strict inverse of Encode: a replacement character that belonged to the value itself also
// comes back as a blank.
std::string TCustomEDFInfoString::Decode(std::string_view text) const {
    std::string r(text);
    std::replace(r.begin(), r.end(), m_SpaceReplacement, ' ');
    return r;
}

TEDFPatientInfo::TEDFPatientInfo() : m_BirthDate(NaN) {}

// The subfields are known by position alone, so the tokens must be cut in the order code, sex,
// birth date, name. "A17 F 02-MAY-1951 X ward 3" gives the code A17, sex F, that date, an empty
// name and "ward 3" as the additional text. Missing tokens are empty and lead to empty or NaN
// values.
void TEDFPatientInfo::Parse(std::string_view text) {
    m_Text = std::string(text);
    std::string rest(text);
    const std::string code = CutToken(rest);
    const std::string sex = common::UpperCase(CutToken(rest));
    const std::string birth = common::UpperCase(CutToken(rest));
    const std::string name = CutToken(rest);
    m_Code = IsX(code) ? std::string() : Decode(code);
    // Anything other than F or M, X included, is kept as the null character, meaning not known.
    m_Sex = sex == "F" ? 'F' : sex == "M" ? 'M' : '\0';
    m_BirthDate = MatchLongDate(Decode(birth)).value_or(NaN);
    m_PatientName = IsX(name) ? std::string() : Decode(name);
    m_Additional = rest;
}

TEDFRecordingInfo::TEDFRecordingInfo() : m_StartDate(NaN) {}

void TEDFRecordingInfo::Parse(std::string_view text) {
    m_Text = std::string(text);
    // All subfields are reset first, because the early return below fills only the additional text
    // and would otherwise leave values from the text parsed before.
    m_StartDate = NaN;
    m_AdminCode.clear();
    m_Technician.clear();
    m_Equipment.clear();
    m_Additional.clear();
    std::string rest(text);
    // Without the leading keyword the positions of the other tokens mean nothing, so the whole
    // text is kept as additional text and no token is taken as a subfield.
    if (common::UpperCase(CutToken(rest)) != "STARTDATE") {
        m_Additional = std::string(text);
        return;
    }
    const std::string date = common::UpperCase(CutToken(rest));
    const std::string admin = CutToken(rest);
    const std::string technician = CutToken(rest);
    const std::string equipment = CutToken(rest);
    m_StartDate = MatchLongDate(Decode(date)).value_or(NaN);
    m_AdminCode = IsX(admin) ? std::string() : Decode(admin);
    m_Technician = IsX(technician) ? std::string() : Decode(technician);
    m_Equipment = IsX(equipment) ? std::string() : Decode(equipment);
    m_Additional = rest;
}

// Builds the identification from the subfields, not from the text parsed last. Absent subfields
// are written as X so that the later ones keep their position; with nothing set the result is
// "Startdate X X X X " with a blank at the end. That blank is there whenever the additional text
// is empty, so callers trim the result before they store or write it.
std::string TEDFRecordingInfo::Build() const {
    std::string r = "Startdate ";
    int year = 0, month = 0, day = 0;
    if (common::TryDecodeDate(m_StartDate, year, month, day)) {
        // The year is written as two pairs of digits: 2002 gives 2002 / 100 = 20 and 2002 % 100 =
        // 02.
        r += detail::TwoDigits(day) + "-" + MonthAbbreviations[month - 1] + "-" +
             detail::TwoDigits(year / 100) + detail::TwoDigits(year % 100);
    } else {
        r += "X";
    }
    for (const std::string* sub : {&m_AdminCode, &m_Technician, &m_Equipment})
        r += sub->empty() ? std::string(" X") : " " + Encode(*sub);
    r += " ";
    r += m_Additional;
    return r;
}

// ---------------------------------------------------------------------------------------------
// TCustomEDFFileHeaderInfo

TCustomEDFFileHeaderInfo::TCustomEDFFileHeaderInfo(TCustomBaseEDFFile* owner) : m_Owner(owner) {}

bool TCustomEDFFileHeaderInfo::FieldValid(int index) const {
    return index >= 0 && index < edf::FieldCount && m_FieldValid[static_cast<std::size_t>(index)];
}

// Strictness decides which texts count as valid, so the header is judged again from the raw text
// read last. Where that text is readable, its values replace any set since.
void TCustomEDFFileHeaderInfo::SetStrictChecking(bool strict) {
    m_StrictChecking = strict;
    Reparse();
}

// Goes through FieldValid and not the stored flags, so one invalid field is enough to refuse
// operations that need a complete header.
bool TCustomEDFFileHeaderInfo::AllFieldsValid() const {
    for (int i = 0; i < FieldCount(); ++i)
        if (!FieldValid(i))
            return false;
    return true;
}

// Lenient checking accepts any text. The setters pass the text as they receive it, before blanks
// are trimmed from its right end.
bool TCustomEDFFileHeaderInfo::TextValid(std::string_view text) const {
    return !m_StrictChecking || (common::IsPrintableText(text) && common::HasNoLeadingBlanks(text));
}

// The index is not checked here, unlike in FieldValid, so callers must pass one of the field
// constants.
void TCustomEDFFileHeaderInfo::SetFieldValid(int index, bool valid) {
    m_FieldValid[static_cast<std::size_t>(index)] = valid;
}

void TCustomEDFFileHeaderInfo::ClearFieldValid() {
    m_FieldValid.fill(false);
}

// ---------------------------------------------------------------------------------------------
// TCustomEDFFileInfo

namespace {

// Sets `modified` when the text changes and stores it.
void StoreText(std::string& target, std::string_view value, bool& modified) {
    if (target != value) {
        target = std::string(value);
        modified = true;
    }
}

} // namespace

TCustomEDFFileInfo::TCustomEDFFileInfo(TCustomBaseEDFFile* owner)
    : TCustomEDFFileHeaderInfo(owner) {
    // An empty text is a legal value for these three, so they are valid from the start. The other
    // fields become valid only through their setters.
    SetFieldValid(FileField::PatientId, true);
    SetFieldValid(FileField::RecordingId, true);
    SetFieldValid(FileField::Reserved, true);
}

void TCustomEDFFileInfo::Reparse() {
    const bool dataExists = m_DataExists;
    // SetSignalCount and SetHeaderBytes throw while data exists, even for an unchanged value, and
    // parsing calls both. The flag is therefore lowered for the time of the parse and put back on
    // both ways out, the exception included.
    m_DataExists = false;
    try {
        // A copy is parsed because ParseFields overwrites m_FieldsAsRead, and SetDataRecordCount
        // may write to it as well.
        const TEDFFileInfoRaw raw = m_FieldsAsRead;
        ParseFields(raw);
    } catch (...) {
        m_DataExists = dataExists;
        throw;
    }
    m_DataExists = dataExists;
}

void TCustomEDFFileInfo::ParseFields(const TEDFFileInfoRaw& raw) {
    m_FieldsAsRead = raw;
    // With all flags down first, a field whose text cannot be read simply stays invalid. Its typed
    // value is not reset and still holds what it had before.
    ClearFieldValid();

    SetVersion(raw.Version());
    m_PatientInfo.Parse(raw.PatientId());
    SetPatientId(raw.PatientId());
    // SetRecordingId of the base class stores only the text, so this call is what fills the
    // subfields for plain EDF.
    m_RecordingInfo.Parse(raw.RecordingId());
    SetRecordingId(raw.RecordingId());

    // The date has to follow the recording identification: in EDF+ SetStartDate writes the date
    // into the recording subfields and rebuilds the text, and a later parse of the identification
    // would undo that.
    ParseStartDateText(TrimBlanks(raw.StartDate()));
    ParseStartTimeText(TrimBlanks(raw.StartTime()));

    const std::optional<std::int32_t> headerBytesRead = ParseInt32(raw.HeaderBytes());
    if (headerBytesRead)
        SetHeaderBytes(*headerBytesRead);

    SetReserved(raw.Reserved());

    if (auto count = ParseInt32(raw.DataRecordCount()))
        SetDataRecordCount(*count);

    if (auto duration = ParseDecimal(raw.DataRecordDuration(), DecimalSeparator()))
        SetDataRecordDuration(*duration);
    else
        SetFieldValid(FileField::DataRecordDuration, false);

    if (auto signals = ParseInt32(raw.SignalCount())) {
        SetSignalCount(*signals);
        // SetSignalCount has just replaced m_HeaderBytes with the size it calculated. The number
        // from the header is put back so that the property shows what was read.
        if (headerBytesRead)
            m_HeaderBytes = *headerBytesRead;
    }

    // The header size is valid only if it agrees with the number of signals. With blocks of 256
    // bytes, 2 signals need (2 + 1) * 256 = 768, and any other number marks the field invalid. The
    // product is formed in 64 bits so that a huge count cannot overflow.
    const bool headerBytesAgree =
        FieldValid(FileField::HeaderBytes) && FieldValid(FileField::SignalCount) &&
        headerBytesRead &&
        (static_cast<std::int64_t>(m_SignalCount) + 1) * FileHeaderSize == *headerBytesRead;
    SetFieldValid(FileField::HeaderBytes, headerBytesAgree);

    // The setters above have raised this flag for each value that differed from the previous one.
    // Reading a header is not an edit, so it is cleared after them.
    m_Modified = false;

    if (m_StrictChecking) {
        // These checks use the raw text, not the trimmed and repaired form used above, so a date
        // must be exactly two digits, full stop, two digits, full stop, two digits. They only take
        // flags away; the values that were read stay.
        if (!MatchShortDate(raw.StartDate(), false))
            SetFieldValid(FileField::StartDate, false);
        if (!MatchTime(raw.StartTime(), false))
            SetFieldValid(FileField::StartTime, false);
        for (int field :
             {FileField::DataRecordCount, FileField::DataRecordDuration, FileField::SignalCount})
            if (BeginsWithBlank(raw.Field(field)))
                SetFieldValid(field, false);
    }
}

const TEDFFileInfoRaw& TCustomEDFFileInfo::BuildFields() {
    TEDFFileInfoRaw& f = m_FieldsBuilt;
    // Starting from an empty record leaves invalid fields blank and drops text from an earlier
    // call. The returned reference is to m_FieldsBuilt, so the next call changes what the caller
    // sees.
    f = TEDFFileInfoRaw();
    if (FieldValid(FileField::Version))
        f.SetVersion(m_Version);
    if (FieldValid(FileField::PatientId))
        f.SetPatientId(PatientId());
    // Trimmed because an identification built from subfields ends with a blank when it has no
    // additional text.
    if (FieldValid(FileField::RecordingId))
        f.SetRecordingId(TrimRightBlanks(RecordingId()));
    int year = 0, month = 0, day = 0;
    if (FieldValid(FileField::StartDate) && common::TryDecodeDate(m_StartDate, year, month, day))
        f.SetStartDate(detail::TwoDigits(day) + "." + detail::TwoDigits(month) + "." +
                       detail::TwoDigits(year % 100));
    if (FieldValid(FileField::StartTime)) {
        int hour = 0, minute = 0, second = 0;
        DecodeTimeOfDay(m_StartTimeOfDay, hour, minute, second);
        f.SetStartTime(detail::TwoDigits(hour) + "." + detail::TwoDigits(minute) + "." +
                       detail::TwoDigits(second));
    }
    // Written from the signal count and not from m_HeaderBytes, so the size always fits the number
    // of signals written beside it.
    if (FieldValid(FileField::HeaderBytes) && FieldValid(FileField::SignalCount))
        f.SetHeaderBytes(IntText((static_cast<std::int64_t>(m_SignalCount) + 1) * FileHeaderSize));
    if (FieldValid(FileField::Reserved))
        f.SetReserved(m_Reserved);
    if (FieldValid(FileField::DataRecordCount))
        f.SetDataRecordCount(IntText(m_DataRecordCount));
    if (FieldValid(FileField::DataRecordDuration))
        f.SetDataRecordDuration(FieldNumberOrEmpty(static_cast<double>(m_DataRecordDuration),
                                                   DecimalSeparator(), ThousandSeparator()));
    if (FieldValid(FileField::SignalCount))
        f.SetSignalCount(IntText(m_SignalCount));
    return f;
}

// The text is kept even when it is neither of the two known versions; only the flag shows that.
void TCustomEDFFileInfo::SetVersion(std::string_view text) {
    StoreText(m_Version, TrimRightBlanks(text), m_Modified);
    SetFieldValid(FileField::Version, m_Version == EDFVersion || m_Version == BDFVersion);
}

void TCustomEDFFileInfo::SetPatientId(std::string_view text) {
    // Judged on the text as given, while the trimmed form is stored. An invalid text is stored
    // too, so that it can still be shown.
    const bool valid = TextValid(text);
    StoreText(m_PatientId, TrimRightBlanks(text), m_Modified);
    m_PatientInfo.Parse(m_PatientId);
    SetFieldValid(FileField::PatientId, valid);
}

void TCustomEDFFileInfo::SetRecordingId(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_RecordingId, TrimRightBlanks(text), m_Modified);
    SetFieldValid(FileField::RecordingId, valid);
}

void TCustomEDFFileInfo::SetReserved(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_Reserved, TrimRightBlanks(text), m_Modified);
    SetFieldValid(FileField::Reserved, valid);
}

// A value that is not finite leaves the stored date as it was and only takes the flag away.
// Otherwise the time of day is cut off, so 36526.75 is stored as 36526.
void TCustomEDFFileInfo::StoreStartDate(double date) {
    if (!std::isfinite(date)) {
        SetFieldValid(FileField::StartDate, false);
        return;
    }
    const double whole = std::trunc(date);
    if (detail::DoubleChanged(m_StartDate, whole))
        m_Modified = true;
    m_StartDate = whole;
    // Dates beyond the year 9999 cannot be written as a calendar date.
    SetFieldValid(FileField::StartDate, date >= 0 && whole <= LastDay());
}

void TCustomEDFFileInfo::UpdateStartDateTime() {
    // The sum is formed only when both parts are valid. Until then m_StartDateTime keeps its last
    // value, so the order in which date and time are set does not matter.
    if (FieldValid(FileField::StartDate) && FieldValid(FileField::StartTime))
        m_StartDateTime = m_StartDate + m_StartTimeOfDay;
}

void TCustomEDFFileInfo::SetStartDate(double date) {
    StoreStartDate(date);
    UpdateStartDateTime();
}

void TCustomEDFFileInfo::SetStartTimeOfDay(double timeOfDay) {
    if (!std::isfinite(timeOfDay)) {
        SetFieldValid(FileField::StartTime, false);
        return;
    }
    // Only the fraction counts, so a full date-time may be passed: 2.75 gives 0.75, which is
    // 18:00:00. A negative value is stored but marked invalid.
    const double fraction = timeOfDay - std::trunc(timeOfDay);
    if (detail::DoubleChanged(m_StartTimeOfDay, fraction))
        m_Modified = true;
    m_StartTimeOfDay = fraction;
    SetFieldValid(FileField::StartTime, timeOfDay >= 0);
    UpdateStartDateTime();
}

void TCustomEDFFileInfo::SetStartDateTime(double dateTime) {
    if (!std::isfinite(dateTime)) {
        SetFieldValid(FileField::StartDate, false);
        SetFieldValid(FileField::StartTime, false);
        return;
    }
    SetStartDate(dateTime);
    SetStartTimeOfDay(dateTime);
    // The two setters update the sum only while both parts are valid. Assigning it here stores the
    // requested moment in the other cases as well.
    m_StartDateTime = dateTime;
}

void TCustomEDFFileInfo::SetHeaderBytes(std::int32_t bytes) {
    // Existing data is laid out behind a header of a fixed size, so the size is locked as soon as
    // there is data, even against the same value.
    if (m_DataExists)
        throw EDataFileDataExists();
    if (m_HeaderBytes != bytes)
        m_Modified = true;
    m_HeaderBytes = bytes;
    SetFieldValid(FileField::HeaderBytes, bytes >= 0);
}

void TCustomEDFFileInfo::SetDataRecordCount(std::int32_t count) {
    if (m_DataRecordCount != count)
        m_Modified = true;
    m_DataRecordCount = count;
    // A blank raw field would make the next Reparse lose the count, since nothing could be read
    // from it. It is filled here, while a raw field that has text is left as it was read.
    if (TrimBlanks(m_FieldsAsRead.DataRecordCount()).empty())
        m_FieldsAsRead.SetDataRecordCount(IntText(count));
    // -1 is allowed because EDF uses it for a number of records that is not yet known, as during
    // recording. The count may change while data exists, unlike the signal count.
    SetFieldValid(FileField::DataRecordCount, count >= -1);
}

namespace {

// A duration that is finite and can be written back as a double.
bool DurationRepresentable(TExtended seconds) {
    // TExtended may reach further than double, and BuildFields converts the duration to double
    // before it is written.
    return std::isfinite(seconds) &&
           std::fabs(seconds) <= static_cast<TExtended>(std::numeric_limits<double>::max());
}

} // namespace

void TCustomEDFFileInfo::SetDataRecordDuration(TExtended seconds) {
    if (!detail::SameExtended(m_DataRecordDuration, seconds))
        m_Modified = true;
    m_DataRecordDuration = seconds;
    // Zero and negative durations are refused here; the EDF+ class allows zero. The value is
    // stored in either case, and only the flag tells them apart.
    SetFieldValid(FileField::DataRecordDuration, DurationRepresentable(seconds) && seconds > 0);
}

void TCustomEDFFileInfo::SetSignalCount(std::int32_t count) {
    if (m_DataExists)
        throw EDataFileDataExists();
    if (m_SignalCount != count)
        m_Modified = true;
    m_SignalCount = count;
    // The header size must stay a 32-bit number.
    const std::int64_t bytes = (static_cast<std::int64_t>(count) + 1) * FileHeaderSize;
    // With blocks of 256 bytes the largest count that passes is 8,388,606, since (8,388,606 + 1) *
    // 256 = 2,147,483,392 is the last multiple that fits 32 bits.
    const bool fits = count >= 0 && bytes <= std::numeric_limits<std::int32_t>::max();
    // The header size follows each change of the count, so the two agree without a call from
    // outside. A count that does not fit gives a size of 0, and the count itself is marked
    // invalid.
    SetHeaderBytes(fits ? static_cast<std::int32_t>(bytes) : 0);
    SetFieldValid(FileField::SignalCount, fits);
}

// Has no effect: plain EDF has no mark for interrupted recordings, so the request is dropped
// without an error.
void TCustomEDFFileInfo::SetContinuous(bool) {}

void TCustomEDFFileInfo::SetFirstRecordOnset(TExtended) {
    // The argument is ignored because plain EDF stores no onset; the first record starts at the
    // start time of the header.
    m_FirstRecordOnset = 0;
}

double TCustomEDFFileInfo::EndDateTime() const {
    // The calculation uses the start, the count and the duration together, so a header with any
    // invalid field is refused with an exception.
    if (!AllFieldsValid())
        throw EDataFileFieldValue();
    // Seconds are turned into days to match the start: 120 records of 30 s are 3600 s, and 3600 /
    // 86,400 is 1/24 of a day, or one hour.
    const TExtended days = static_cast<TExtended>(m_DataRecordCount) * m_DataRecordDuration /
                           static_cast<TExtended>(common::SecondsPerDay);
    return common::CheckFinite(static_cast<double>(m_StartDateTime + days), "end date-time");
}

common::IHPDateTimePtr TCustomEDFFileInfo::EndTimeStamp() const {
    return common::MakeHPDateTime(EndDateTime());
}

common::IHPDateTimePtr TCustomEDFFileInfo::StartTimeStamp() const {
    return common::MakeHPDateTime(m_StartDateTime);
}

common::IHPDateTimePtr TCustomEDFFileInfo::RecordedEndTimeStamp() const {
    return common::MakeHPDateTime(EndDateTime());
}

void TCustomEDFFileInfo::SetStartTimeStamp(const common::IHPDateTimePtr& stamp) {
    // A null stamp is taken as 0.0, which is midnight on 30 December 1899 and counts as a valid
    // date.
    SetStartDateTime(stamp ? stamp->AsDateTime() : 0.0);
}

// ---------------------------------------------------------------------------------------------
// TEDFFileInfo

TEDFFileInfo::TEDFFileInfo(TCustomBaseEDFFile* owner) : TCustomEDFFileInfo(owner) {}

// Plain EDF accepts any separator and missing leading zeros, so 1/2/03 is read as 1 February 2003.
// An unreadable text changes nothing, and the flag stays down as ParseFields left it.
void TEDFFileInfo::ParseStartDateText(std::string_view text) {
    if (auto date = MatchShortDate(LenientDateTimeText(text), true))
        SetStartDate(*date);
}

void TEDFFileInfo::ParseStartTimeText(std::string_view text) {
    if (auto time = MatchTime(LenientDateTimeText(text), true))
        SetStartTimeOfDay(*time);
}

// ---------------------------------------------------------------------------------------------
// TEDFPlusFileInfo

TEDFPlusFileInfo::TEDFPlusFileInfo(TCustomBaseEDFFile* owner) : TCustomEDFFileInfo(owner) {
    // A duration of 0 is legal in EDF+, so this field does not have to wait for its setter as it
    // does in plain EDF.
    SetFieldValid(FileField::DataRecordDuration, true);
}

// Built anew from the subfields on each call, so a change to a subfield shows up here even while
// m_RecordingId still holds the older text.
std::string TEDFPlusFileInfo::RecordingId() const {
    return m_RecordingInfo.Build();
}

void TEDFPlusFileInfo::SetRecordingId(std::string_view text) {
    TCustomEDFFileInfo::SetRecordingId(text);
    // The subfields must follow the stored text, because RecordingId() is built from them and
    // would otherwise return the previous identification.
    m_RecordingInfo.Parse(m_RecordingId);
}

void TEDFPlusFileInfo::SetReserved(std::string_view text) {
    TCustomEDFFileInfo::SetReserved(text);
    const std::string head = common::UpperCase(std::string_view(m_Reserved).substr(0, 5));
    const char* family = IsBDF() ? "BDF+" : "EDF+";
    // The base setter has already judged the text, so this check may only take the flag away. The
    // first five characters have to be the family, EDF+ or BDF+ to match the file, followed by C
    // or D; whatever comes after them is free.
    if (head.size() != 5 || !head.starts_with(family) || (head[4] != 'C' && head[4] != 'D'))
        SetFieldValid(FileField::Reserved, false);
}

// EDF+ holds the start date twice, in its own field and in the recording identification, and this
// setter keeps both in step. A date that cannot be used returns early, so the identification keeps
// its old date.
void TEDFPlusFileInfo::SetStartDate(double date) {
    StoreStartDate(date);
    if (!FieldValid(FileField::StartDate))
        return;
    // The built texts from before and after are compared because StoreStartDate sees only the date
    // field; the identification can differ even when that field did not change.
    const std::string before = RecordingId();
    m_RecordingInfo.SetStartDate(m_StartDate);
    const std::string built = RecordingId();
    if (built != before)
        m_Modified = true;
    m_RecordingId = std::string(TrimRightBlanks(built));
    SetFieldValid(FileField::RecordingId, TextValid(built));
    if (FieldValid(FileField::RecordingId))
        UpdateStartDateTime();
}

void TEDFPlusFileInfo::SetDataRecordDuration(TExtended seconds) {
    TCustomEDFFileInfo::SetDataRecordDuration(seconds);
    // Replaces the verdict of the base setter, which refuses zero. EDF+ allows a duration of 0 for
    // files that hold only annotations.
    SetFieldValid(FileField::DataRecordDuration, DurationRepresentable(seconds) && seconds >= 0);
}

bool TEDFPlusFileInfo::Continuous() const {
    return m_Reserved.starts_with(IsBDF() ? "BDF+C" : "EDF+C");
}

// Replaces the whole reserved text, so anything that followed the first five characters is lost.
void TEDFPlusFileInfo::SetContinuous(bool continuous) {
    if (IsBDF())
        SetReserved(continuous ? "BDF+C" : "BDF+D");
    else
        SetReserved(continuous ? "EDF+C" : "EDF+D");
}

void TEDFPlusFileInfo::SetFirstRecordOnset(TExtended seconds) {
    m_FirstRecordOnset = seconds;
}

common::IHPDateTimePtr TEDFPlusFileInfo::StartTimeStamp() const {
    auto stamp = common::MakeHPDateTime(m_StartDateTime);
    // NaN means that the onset is not known, and the start of the header is then used alone.
    // Otherwise a start of 10:00:00 with an onset of 0.5 s gives half a second past ten.
    if (!std::isnan(m_FirstRecordOnset))
        stamp->AddSeconds(m_FirstRecordOnset);
    return stamp;
}

// EDF+ gets no repair of the text: 1.2.03 has six characters instead of eight and is refused, as
// is any separator other than a full stop.
void TEDFPlusFileInfo::ParseStartDateText(std::string_view text) {
    if (auto date = MatchShortDate(std::string(text), false))
        SetStartDate(*date);
}

void TEDFPlusFileInfo::ParseStartTimeText(std::string_view text) {
    if (auto time = MatchTime(std::string(text), false))
        SetStartTimeOfDay(*time);
}

// ---------------------------------------------------------------------------------------------
// TCustomEDFSignalInfo

TCustomEDFSignalInfo::TCustomEDFSignalInfo(TCustomBaseEDFFile* owner)
    : TCustomEDFFileHeaderInfo(owner) {
    for (int field :
         {SignalField::Label, SignalField::TransducerType, SignalField::PhysicalDimension,
          SignalField::Prefiltering, SignalField::Reserved})
        SetFieldValid(field, true);
}

void TCustomEDFSignalInfo::Reparse() {
    const bool dataExists = m_DataExists;
    // SetSamplesPerRecord throws on a changed count while data exists, so the flag is lowered for
    // the parse and put back on both ways out.
    m_DataExists = false;
    try {
        const TEDFSignalInfoRaw raw = m_FieldsAsRead;
        ParseFields(raw);
    } catch (...) {
        m_DataExists = dataExists;
        throw;
    }
    m_DataExists = dataExists;
}

void TCustomEDFSignalInfo::ParseFields(const TEDFSignalInfoRaw& raw) {
    m_FieldsAsRead = raw;
    ClearFieldValid();

    SetSignalLabel(raw.SignalLabel());
    SetTransducerType(raw.TransducerType());
    SetPhysicalDimension(raw.PhysicalDimension());

    if (auto v = ParseDouble(raw.PhysicalMinimum(), DecimalSeparator()))
        SetPhysicalMinimum(*v);
    if (auto v = ParseDouble(raw.PhysicalMaximum(), DecimalSeparator()))
        SetPhysicalMaximum(*v);

    // Lenient reading also takes a whole number written as a decimal: 2047.0 fails as an integer
    // but is read as 2047, while 2047.5 is refused. Strict checking stops after the integer form.
    auto readDigital = [this](std::string_view text) -> std::optional<std::int32_t> {
        if (auto v = ParseDigital(text, m_SampleWidth))
            return v;
        if (m_StrictChecking)
            return std::nullopt;
        auto x = ParseDecimal(text, DecimalSeparator());
        if (!x || !detail::IsZeroFraction(*x))
            return std::nullopt;
        // Rounding removes the tiny deviation that IsZeroFraction lets through. The range is
        // tested before the cast, which would be undefined for a number outside 32 bits.
        const TExtended whole = std::round(*x);
        if (whole < DigitalLimitMinimum(m_SampleWidth) ||
            whole > DigitalLimitMaximum(m_SampleWidth))
            return std::nullopt;
        return static_cast<std::int32_t>(whole);
    };
    if (auto v = readDigital(raw.DigitalMinimum()))
        SetDigitalMinimum(*v);
    if (auto v = readDigital(raw.DigitalMaximum()))
        SetDigitalMaximum(*v);
    // The minimum must lie below the maximum; since it cannot be told which one is wrong, both are
    // marked invalid. The physical limits are not compared, so a signal with reversed polarity is
    // accepted.
    if (FieldValid(SignalField::DigitalMinimum) && FieldValid(SignalField::DigitalMaximum) &&
        m_DigitalMinimum >= m_DigitalMaximum) {
        SetFieldValid(SignalField::DigitalMinimum, false);
        SetFieldValid(SignalField::DigitalMaximum, false);
    }

    SetPrefiltering(raw.Prefiltering());
    if (auto n = ParseInt32(raw.SamplesPerRecord()))
        SetSamplesPerRecord(*n);
    SetReserved(raw.Reserved());

    if (m_StrictChecking) {
        // EDF numbers are written with a full stop and no thousand separator, so under strict
        // checking physical limits read with other settings do not count.
        if (DecimalSeparator() != '.' || ThousandSeparator() != '\0') {
            SetFieldValid(SignalField::PhysicalMinimum, false);
            SetFieldValid(SignalField::PhysicalMaximum, false);
        }
        // Numeric fields must not begin with a blank; the physical minimum is exempt.
        for (int field : {SignalField::PhysicalMaximum, SignalField::DigitalMinimum,
                          SignalField::DigitalMaximum, SignalField::SamplesPerRecord})
            if (BeginsWithBlank(raw.Field(field)))
                SetFieldValid(field, false);
    }

    m_Modified = false;
    // The setters have each called this already, but flags were taken away after them. Without a
    // last call m_ScalingValid could still be true for limits that are now invalid.
    UpdateGain();
}

TEDFSignalInfoRaw TCustomEDFSignalInfo::BuildFields() const {
    TEDFSignalInfoRaw f;
    auto number = [this](double v) {
        return FieldNumberOrEmpty(v, DecimalSeparator(), ThousandSeparator());
    };
    if (FieldValid(SignalField::Label))
        f.SetSignalLabel(m_SignalLabel);
    if (FieldValid(SignalField::TransducerType))
        f.SetTransducerType(m_TransducerType);
    // Uses the stored text and not PhysicalDimension(), which would give the original unit of a
    // log-transformed signal in place of the mark the header needs.
    if (FieldValid(SignalField::PhysicalDimension))
        f.SetPhysicalDimension(m_PhysicalDimension);
    if (FieldValid(SignalField::PhysicalMinimum))
        f.SetPhysicalMinimum(number(m_PhysicalMinimum));
    if (FieldValid(SignalField::PhysicalMaximum))
        f.SetPhysicalMaximum(number(m_PhysicalMaximum));
    if (FieldValid(SignalField::DigitalMinimum))
        f.SetDigitalMinimum(IntText(m_DigitalMinimum));
    if (FieldValid(SignalField::DigitalMaximum))
        f.SetDigitalMaximum(IntText(m_DigitalMaximum));
    if (FieldValid(SignalField::Prefiltering))
        f.SetPrefiltering(m_Prefiltering);
    if (FieldValid(SignalField::SamplesPerRecord))
        f.SetSamplesPerRecord(IntText(m_SamplesPerRecord));
    if (FieldValid(SignalField::Reserved))
        f.SetReserved(m_Reserved);
    return f;
}

void TCustomEDFSignalInfo::Assign(const TCustomEDFSignalInfo& source) {
    if (&source == this)
        return;
    // Strictness comes first because the text setters judge by it. The owner, the raw record and
    // the data-exists flag are not copied and remain those of the target.
    m_StrictChecking = source.m_StrictChecking;
    m_SampleWidth = source.m_SampleWidth;
    SetDecimalSeparator(source.DecimalSeparator());
    SetThousandSeparator(source.ThousandSeparator());
    SetSignalLabel(source.SignalLabel());
    SetTransducerType(source.TransducerType());
    SetPhysicalDimension(source.PhysicalDimension());
    SetPhysicalMinimum(source.PhysicalMinimum());
    SetPhysicalMaximum(source.PhysicalMaximum());
    SetDigitalMinimum(source.DigitalMinimum());
    SetDigitalMaximum(source.DigitalMaximum());
    SetPrefiltering(source.Prefiltering());
    SetSamplesPerRecord(source.SamplesPerRecord());
    SetReserved(source.Reserved());
    // The setters have marked the fields by their own rules. Copying the flags afterwards keeps a
    // field invalid here if it is invalid in the source, and the gain is then worked out again
    // from these flags.
    m_FieldValid = source.m_FieldValid;
    UpdateGain();
}

void TCustomEDFSignalInfo::SetSignalLabel(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_SignalLabel, TrimRightBlanks(text), m_Modified);
    SetFieldValid(SignalField::Label, valid);
}

void TCustomEDFSignalInfo::SetTransducerType(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_TransducerType, TrimRightBlanks(text), m_Modified);
    SetFieldValid(SignalField::TransducerType, valid);
}

std::string TCustomEDFSignalInfo::PhysicalDimension() const {
    TLogTransform log = LogTransform();
    if (log.Recognised)
        return std::move(log.Dimension);
    // The move is written out because a member of a local object is not moved by a plain return.
    // For a recognised log transform the caller gets the original unit, otherwise the stored text.
    return m_PhysicalDimension;
}

void TCustomEDFSignalInfo::SetPhysicalDimension(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_PhysicalDimension, TrimRightBlanks(text), m_Modified);
    SetFieldValid(SignalField::PhysicalDimension, valid);
}

void TCustomEDFSignalInfo::SetPrefiltering(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_Prefiltering, TrimRightBlanks(text), m_Modified);
    SetFieldValid(SignalField::Prefiltering, valid);
}

void TCustomEDFSignalInfo::SetReserved(std::string_view text) {
    const bool valid = TextValid(text);
    StoreText(m_Reserved, TrimRightBlanks(text), m_Modified);
    SetFieldValid(SignalField::Reserved, valid);
}

void TCustomEDFSignalInfo::SetPhysicalMinimum(double value) {
    if (detail::DoubleChanged(m_PhysicalMinimum, value))
        m_Modified = true;
    m_PhysicalMinimum = value;
    // A value that is not finite is stored but marked invalid. The gain is updated last because it
    // depends on both the value and the flag.
    SetFieldValid(SignalField::PhysicalMinimum, std::isfinite(value));
    UpdateGain();
}

void TCustomEDFSignalInfo::SetPhysicalMaximum(double value) {
    if (detail::DoubleChanged(m_PhysicalMaximum, value))
        m_Modified = true;
    m_PhysicalMaximum = value;
    SetFieldValid(SignalField::PhysicalMaximum, std::isfinite(value));
    UpdateGain();
}

void TCustomEDFSignalInfo::SetDigitalMinimum(std::int32_t value) {
    if (m_DigitalMinimum != value)
        m_Modified = true;
    m_DigitalMinimum = value;
    // Any value is accepted here. The limits of the sample width and the order of minimum and
    // maximum are checked in ParseFields.
    SetFieldValid(SignalField::DigitalMinimum, true);
    UpdateGain();
}

void TCustomEDFSignalInfo::SetDigitalMaximum(std::int32_t value) {
    if (m_DigitalMaximum != value)
        m_Modified = true;
    m_DigitalMaximum = value;
    SetFieldValid(SignalField::DigitalMaximum, true);
    UpdateGain();
}

void TCustomEDFSignalInfo::SetSamplesPerRecord(std::int32_t count) {
    // The number of samples fixes the layout of the records, so it must not change once data
    // exists. Setting the same number again is allowed.
    if (count != m_SamplesPerRecord) {
        if (m_DataExists)
            throw EDataFileDataExists();
        m_Modified = true;
    }
    m_SamplesPerRecord = count;
    SetFieldValid(SignalField::SamplesPerRecord, count > 0);
}

void TCustomEDFSignalInfo::UpdateGain() {
    // The subtraction is done in TExtended because the difference of two 32-bit limits may not fit
    // 32 bits. Digital limits of -1000 and 1000 with physical limits of -100 and 100 give a gain
    // of 200 / 2000 = 0.1.
    const TExtended digitalRange =
        static_cast<TExtended>(m_DigitalMaximum) - static_cast<TExtended>(m_DigitalMinimum);
    const TExtended physicalRange =
        static_cast<TExtended>(m_PhysicalMaximum) - static_cast<TExtended>(m_PhysicalMinimum);
    // Equal digital values have no gain; the header says so through ScalingValid.
    m_Gain = digitalRange != 0 && std::isfinite(physicalRange) ? physicalRange / digitalRange : 0;
    // Stricter than a usable gain: all four limits must be valid, and equal physical limits, which
    // give a gain of 0, are refused too.
    m_ScalingValid =
        FieldValid(SignalField::PhysicalMinimum) && FieldValid(SignalField::PhysicalMaximum) &&
        FieldValid(SignalField::DigitalMinimum) && FieldValid(SignalField::DigitalMaximum) &&
        digitalRange != 0 && m_PhysicalMinimum != m_PhysicalMaximum;
}

// The label alone is not enough: the signal must also use the full digital range of its width,
// have different physical limits and leave its other texts empty.
bool TCustomEDFSignalInfo::IsAnnotationSignal() const {
    return AllFieldsValid() && m_SignalLabel == AnnotationLabelOfWidth(m_SampleWidth) &&
           m_DigitalMinimum == DigitalLimitMinimum(m_SampleWidth) &&
           m_DigitalMaximum == DigitalLimitMaximum(m_SampleWidth) &&
           m_PhysicalMinimum != m_PhysicalMaximum && PhysicalDimension().empty() &&
           m_TransducerType.empty() && m_Prefiltering.empty() && m_Reserved.empty();
}

TCustomEDFSignalInfo::TLogTransform TCustomEDFSignalInfo::LogTransform() const {
    TLogTransform result;
    if (!AllFieldsValid())
        return result;
    // The pattern may stand behind other filter text, so it is searched for and not expected at
    // the start. The length test makes sure that the cuts below stay inside the text.
    const std::size_t start = m_Prefiltering.find(LogPatternHead);
    if (start == std::string::npos || m_Prefiltering.size() - start < LogPatternLength)
        return result;
    const std::string_view pattern = std::string_view(m_Prefiltering).substr(start, 46);
    // Offsets within the pattern: dimension at 14 to 21, three fixed characters, scale at 25 to
    // 32, four fixed characters, factor at 37 to 44, and the closing bracket at 45.
    const std::string_view dimension = pattern.substr(14, 8);
    const std::string_view scale = pattern.substr(25, 8);
    const std::string_view factor = pattern.substr(37, 8);
    std::string skeleton;
    skeleton += pattern.substr(0, 14);
    skeleton += pattern.substr(22, 3);
    skeleton += pattern.substr(33, 4);
    skeleton += pattern.substr(45, 1);
    if (skeleton != LogPatternSkeleton)
        return result;
    // A log-transformed signal stores its values directly, with equal physical and digital limits,
    // so the gain is 65,534 / 65,534 = 1. Any other limits mean the filter text does not describe
    // the samples.
    if (m_PhysicalDimension != LogTransformedDimension || m_DigitalMinimum != -32767 ||
        m_PhysicalMinimum != -32767.0 || m_DigitalMaximum != 32767 || m_PhysicalMaximum != 32767.0)
        return result;
    if (!common::HasNoLeadingBlanks(dimension) || BeginsWithBlank(scale) || BeginsWithBlank(factor))
        return result;
    const auto scaleValue = ParseDouble(scale, DecimalSeparator());
    const auto factorValue = ParseDouble(factor, DecimalSeparator());
    if (!scaleValue || !factorValue)
        return result;
    // Set only after all checks have passed, so any earlier return hands back a result that is not
    // marked as recognised.
    result.Recognised = true;
    result.Dimension = std::string(TrimBlanks(dimension));
    result.Scale = *scaleValue;
    result.Factor = *factorValue;
    return result;
}

// ---------------------------------------------------------------------------------------------

TEDFSignalInfo::TEDFSignalInfo(TCustomBaseEDFFile* owner) : TCustomEDFSignalInfo(owner) {}

TEDFPlusSignalInfo::TEDFPlusSignalInfo(TCustomBaseEDFFile* owner) : TCustomEDFSignalInfo(owner) {}

// Compares the digital limits anew on each call, since the setters do not check their order. With
// both at 100 each is reported invalid, and raising the maximum makes both valid again because the
// stored flags are not touched. If only one limit is valid, its own flag decides.
bool TEDFPlusSignalInfo::FieldValid(int index) const {
    const bool valid = TCustomEDFSignalInfo::FieldValid(index);
    if (valid && (index == SignalField::DigitalMinimum || index == SignalField::DigitalMaximum) &&
        TCustomEDFSignalInfo::FieldValid(SignalField::DigitalMinimum) &&
        TCustomEDFSignalInfo::FieldValid(SignalField::DigitalMaximum))
        return m_DigitalMinimum < m_DigitalMaximum;
    return valid;
}

} // namespace kestrel::edf
