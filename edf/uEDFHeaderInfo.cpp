#include "edf/uEDFHeaderInfo.h"

#include "common/uMath.h"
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
// Text helpers. Bytes are looked at as unsigned values so that non-ASCII bytes are never taken
// for control characters or blanks.

unsigned char Byte(char c) {
    return static_cast<unsigned char>(c);
}

bool IsDigitChar(char c) {
    return c >= '0' && c <= '9';
}

std::string_view TrimRightBlanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

std::string_view TrimBlanks(std::string_view s) {
    s = TrimRightBlanks(s);
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    return s;
}

// Blanks and control characters (codes 0 to 32) at both ends.
std::string_view TrimControl(std::string_view s) {
    while (!s.empty() && Byte(s.back()) <= 32)
        s.remove_suffix(1);
    while (!s.empty() && Byte(s.front()) <= 32)
        s.remove_prefix(1);
    return s;
}

bool IsPrintableAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return Byte(c) >= 32 && Byte(c) <= 126; });
}

// The text without blanks on the right equals the text without blanks on both sides.
bool HasNoLeadingBlank(std::string_view s) {
    return TrimRightBlanks(s) == TrimBlanks(s);
}

bool BeginsWithBlank(std::string_view s) {
    return !s.empty() && s.front() == ' ';
}

std::string UpperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// A whole decimal number within [lo, hi] after trimming blanks and control characters.
std::optional<std::int64_t> ParseWhole(std::string_view text, std::int64_t lo, std::int64_t hi) {
    text = TrimControl(text);
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!IsDigitChar(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > hi + 1 && value > -lo + 1)
            return std::nullopt; // far beyond either bound; stop before 64-bit overflow
    }
    if (negative)
        value = -value;
    if (value < lo || value > hi)
        return std::nullopt;
    return value;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
    auto v = ParseWhole(text, std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
    if (!v)
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

std::optional<std::int16_t> ParseSmallInt(std::string_view text) {
    auto v = ParseWhole(text, -32768, 32767);
    if (!v)
        return std::nullopt;
    return static_cast<std::int16_t>(*v);
}

// A plain decimal number: surrounding blanks, an optional sign, digits with at most one decimal
// separator ('\0' stands for '.'), an optional exponent. Thousands separators are not accepted
// inside a number. Values beyond the extended range do not parse.
std::optional<TExtended> ParseDecimal(std::string_view text, char decimalSeparator) {
    if (decimalSeparator == '\0')
        decimalSeparator = '.';
    text = TrimBlanks(text);
    std::string normal;
    normal.reserve(text.size());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            normal.push_back('-');
        ++i;
    }
    int digits = 0;
    bool separatorSeen = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (IsDigitChar(c)) {
            normal.push_back(c);
            ++digits;
        } else if (c == decimalSeparator && !separatorSeen) {
            separatorSeen = true;
            normal.push_back('.');
        } else {
            break;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        normal.push_back('e');
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            normal.push_back(text[i]);
            ++i;
        }
        int exponentDigits = 0;
        for (; i < text.size() && IsDigitChar(text[i]); ++i) {
            normal.push_back(text[i]);
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
    TExtended value = 0;
    const char* first = normal.data();
    const char* last = normal.data() + normal.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc() || ptr != last || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A decimal number that also fits a double.
std::optional<double> ParseDouble(std::string_view text, char decimalSeparator) {
    auto v = ParseDecimal(text, decimalSeparator);
    if (!v || std::fabs(*v) > static_cast<TExtended>(std::numeric_limits<double>::max()))
        return std::nullopt;
    return static_cast<double>(*v);
}

template <typename T> std::string IntText(T value) {
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, ec == std::errc() ? ptr : buffer);
}

// A real number in general format with at most `width` characters, trying fewer significant
// digits until it fits, down to two. Fixed notation when the decimal exponent e (value =
// 0.d1d2... x 10^e) lies within -3..digits, else d.ddd"E"[-]exponent. Throws EConvertError
// "String exceeds max string length" when even two digits do not fit.
std::string FieldNumberText(double value, int width, char decimalSeparator) {
    if (decimalSeparator == '\0')
        decimalSeparator = '.';
    if (!std::isfinite(value))
        throw common::EConvertError("String exceeds max string length");
    if (value == 0)
        return "0";
    for (int precision = width; precision >= 2; --precision) {
        char buffer[64];
        auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                       std::chars_format::scientific, precision - 1);
        if (ec != std::errc())
            continue;
        std::string_view sci(buffer, static_cast<std::size_t>(ptr - buffer));
        std::size_t ePos = sci.find('e');
        std::string digits;
        for (char c : sci.substr(0, ePos))
            if (IsDigitChar(c))
                digits.push_back(c);
        int exponent10 = 0;
        std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0),
                        sci.data() + sci.size(), exponent10);
        while (digits.size() > 1 && digits.back() == '0')
            digits.pop_back();
        const int e = exponent10 + 1; // value = 0.digits x 10^e
        std::string text = value < 0 ? "-" : "";
        if (e >= -3 && e <= precision) {
            if (e <= 0) {
                text += '0';
                text += decimalSeparator;
                text.append(static_cast<std::size_t>(-e), '0');
                text += digits;
            } else if (static_cast<std::size_t>(e) >= digits.size()) {
                text += digits;
                text.append(static_cast<std::size_t>(e) - digits.size(), '0');
            } else {
                text += digits.substr(0, static_cast<std::size_t>(e));
                text += decimalSeparator;
                text += digits.substr(static_cast<std::size_t>(e));
            }
        } else {
            text += digits[0];
            if (digits.size() > 1) {
                text += decimalSeparator;
                text += digits.substr(1);
            }
            text += 'E';
            if (exponent10 < 0)
                text += '-';
            text += IntText(std::abs(exponent10));
        }
        if (static_cast<int>(text.size()) <= width)
            return text;
    }
    throw common::EConvertError("String exceeds max string length");
}

// ---------------------------------------------------------------------------------------------
// Calendar: day numbers count days since 30 December 1899 (day 0).

// Days from 1 January of year 1 (proleptic Gregorian) to the given date.
std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468; // days since 1970-01-01
}

const std::int64_t EpochOffset = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysIn(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

bool EncodeDate(int y, int m, int d, double& date) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m))
        return false;
    date = static_cast<double>(DaysFromCivil(y, m, d) - EpochOffset);
    return true;
}

// Day numbers of 1 January 0001 and 31 December 9999.
const double FirstDay = static_cast<double>(DaysFromCivil(1, 1, 1) - EpochOffset);
const double LastDay = static_cast<double>(DaysFromCivil(9999, 12, 31) - EpochOffset);

bool DecodeDate(double date, int& y, int& m, int& d) {
    if (!std::isfinite(date) || date < FirstDay || date > LastDay)
        return false;
    std::int64_t z = static_cast<std::int64_t>(std::trunc(date)) + EpochOffset + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    return true;
}

// Hours, minutes and whole seconds of a fraction of a day (rounded to milliseconds first).
void DecodeTimeOfDay(double fraction, int& h, int& n, int& s) {
    double ms = std::round(std::fabs(fraction - std::trunc(fraction)) * 86'400'000.0);
    if (!(ms < 86'400'000.0))
        ms = 86'399'999.0;
    const auto total = static_cast<std::int64_t>(ms) / 1000;
    h = static_cast<int>(total / 3600);
    n = static_cast<int>(total / 60 % 60);
    s = static_cast<int>(total % 60);
}

constexpr const char* MonthAbbreviations[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string TwoDigits(int v) {
    std::string r(2, '0');
    r[0] = static_cast<char>('0' + v / 10 % 10);
    r[1] = static_cast<char>('0' + v % 10);
    return r;
}

int TwoDigitValue(std::string_view s, std::size_t at) {
    if (at + 2 > s.size() || !IsDigitChar(s[at]) || !IsDigitChar(s[at + 1]))
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// "dd?mm?yy" (separator == '\0': any character) or "dd.mm.yy"; the year 85..99 is 1985..1999,
// 00..84 is 2000..2084.
std::optional<double> MatchShortDate(std::string_view s, char separator) {
    if (s.size() != 8)
        return std::nullopt;
    if (separator != '\0' && (s[2] != separator || s[5] != separator))
        return std::nullopt;
    const int d = TwoDigitValue(s, 0), m = TwoDigitValue(s, 3), yy = TwoDigitValue(s, 6);
    if (d < 0 || m < 0 || yy < 0)
        return std::nullopt;
    const int year = yy >= 85 ? 1900 + yy : 2000 + yy;
    double date = 0;
    if (!EncodeDate(year, m, d, date))
        return std::nullopt;
    return date;
}

// "hh?nn?ss" or "hh.nn.ss": the fraction of a day.
std::optional<double> MatchTime(std::string_view s, char separator) {
    if (s.size() != 8)
        return std::nullopt;
    if (separator != '\0' && (s[2] != separator || s[5] != separator))
        return std::nullopt;
    const int h = TwoDigitValue(s, 0), n = TwoDigitValue(s, 3), sec = TwoDigitValue(s, 6);
    if (h < 0 || n < 0 || sec < 0 || h > 23 || n > 59 || sec > 59)
        return std::nullopt;
    return (h * 3600.0 + n * 60.0 + sec) / 86400.0;
}

// "dd-mmm-yyyy" with English month abbreviations, any case.
std::optional<double> MatchLongDate(std::string_view s) {
    if (s.size() != 11 || s[2] != '-' || s[6] != '-')
        return std::nullopt;
    const int d = TwoDigitValue(s, 0);
    const int y100 = TwoDigitValue(s, 7), y1 = TwoDigitValue(s, 9);
    if (d < 0 || y100 < 0 || y1 < 0)
        return std::nullopt;
    const std::string month = UpperAscii(s.substr(3, 3));
    int m = 0;
    for (int i = 0; i < 12; ++i)
        if (month == MonthAbbreviations[i])
            m = i + 1;
    double date = 0;
    if (m == 0 || !EncodeDate(y100 * 100 + y1, m, d, date))
        return std::nullopt;
    return date;
}

// The lenient EDF form of a date or time text: blanks become '0'; a missing leading zero of
// the first and of the second number is put in (1.2.03 -> 01.02.03).
std::string LenientDateTimeText(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), ' ', '0');
    if (s.size() > 1 && !IsDigitChar(s[1]))
        s.insert(s.begin(), '0');
    if (s.size() > 4 && !IsDigitChar(s[4]))
        s.insert(s.begin() + 3, '0');
    return s;
}

// Cuts the text at its first blank: returns the trimmed part before it and removes that part
// and the blank from the text; without a blank returns the whole text trimmed and empties it.
std::string CutToken(std::string& text) {
    const std::size_t pos = text.find(' ');
    std::string head;
    if (pos == std::string::npos) {
        head = std::string(TrimControl(text));
        text.clear();
    } else {
        head = std::string(TrimControl(std::string_view(text).substr(0, pos)));
        text.erase(0, pos + 1);
    }
    return head;
}

bool IsX(std::string_view token) {
    return token == "X" || token == "x";
}

// Prefiltering pattern of a log-transformed signal: the fixed head, three 8-character slots.
constexpr std::string_view LogPatternHead = "sign*LN[sign*(";
constexpr std::size_t LogPatternLength = 46;
constexpr std::string_view LogPatternSkeleton = "sign*LN[sign*()/()]/()";

const double NaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

bool SameExtended(TExtended a, TExtended b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    if (a == b)
        return true;
    const TExtended tolerance =
        std::max(static_cast<TExtended>(1e-16L), 1e-16L * std::min(std::fabs(a), std::fabs(b)));
    return std::fabs(a - b) <= tolerance;
}

bool DoubleChanged(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) != std::isnan(b);
    if (a == b)
        return false;
    const double tolerance = std::max(1e-12, 1e-12 * std::min(std::fabs(a), std::fabs(b)));
    return !(std::fabs(a - b) <= tolerance);
}

bool IsZeroFraction(TExtended x) {
    if (!std::isfinite(x))
        return false;
    return std::fabs(x - std::trunc(x)) <= 1e-16L;
}

std::string LogTransformPrefilteringText(std::string_view dimension, double scale, double factor) {
    auto slot = [](std::string_view text) {
        std::string s(text.substr(0, 8));
        s.resize(8, ' ');
        return s;
    };
    std::string scaleText, factorText;
    try {
        scaleText = FieldNumberText(scale, 8, '.');
        factorText = FieldNumberText(factor, 8, '.');
    } catch (const common::EConvertError&) {
        return {};
    }
    return std::string(LogPatternHead) + slot(dimension) + ")/(" + slot(scaleText) + ")]/(" +
           slot(factorText) + ")";
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Raw field holders

const std::string& TEDFFileInfoRaw::Field(int index) const {
    static const std::string empty;
    return index >= 0 && index < edf::FieldCount ? m_Fields[static_cast<std::size_t>(index)]
                                                 : empty;
}

void TEDFFileInfoRaw::SetField(int index, std::string_view text) {
    if (index < 0 || index >= edf::FieldCount)
        return;
    m_Fields[static_cast<std::size_t>(index)] =
        std::string(text.substr(0, static_cast<std::size_t>(FieldWidth(index))));
}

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
    const std::string text = m_Text;
    Parse(text);
}

std::string TCustomEDFInfoString::Encode(std::string_view text) const {
    std::string r(text);
    std::replace(r.begin(), r.end(), ' ', m_SpaceReplacement);
    return r;
}

std::string TCustomEDFInfoString::Decode(std::string_view text) const {
    std::string r(text);
    std::replace(r.begin(), r.end(), m_SpaceReplacement, ' ');
    return r;
}

TEDFPatientInfo::TEDFPatientInfo() : m_BirthDate(NaN) {}

void TEDFPatientInfo::Parse(std::string_view text) {
    m_Text = std::string(text);
    std::string rest(text);
    const std::string code = CutToken(rest);
    const std::string sex = UpperAscii(CutToken(rest));
    const std::string birth = UpperAscii(CutToken(rest));
    const std::string name = CutToken(rest);
    m_Code = IsX(code) ? std::string() : Decode(code);
    m_Sex = sex == "F" ? 'F' : sex == "M" ? 'M' : '\0';
    m_BirthDate = MatchLongDate(Decode(birth)).value_or(NaN);
    m_PatientName = IsX(name) ? std::string() : Decode(name);
    m_Additional = rest;
}

TEDFRecordingInfo::TEDFRecordingInfo() : m_StartDate(NaN) {}

void TEDFRecordingInfo::Parse(std::string_view text) {
    m_Text = std::string(text);
    m_StartDate = NaN;
    m_AdminCode.clear();
    m_Technician.clear();
    m_Equipment.clear();
    m_Additional.clear();
    std::string rest(text);
    if (UpperAscii(CutToken(rest)) != "STARTDATE") {
        m_Additional = std::string(text);
        return;
    }
    const std::string date = UpperAscii(CutToken(rest));
    const std::string admin = CutToken(rest);
    const std::string technician = CutToken(rest);
    const std::string equipment = CutToken(rest);
    m_StartDate = MatchLongDate(Decode(date)).value_or(NaN);
    m_AdminCode = IsX(admin) ? std::string() : Decode(admin);
    m_Technician = IsX(technician) ? std::string() : Decode(technician);
    m_Equipment = IsX(equipment) ? std::string() : Decode(equipment);
    m_Additional = rest;
}

std::string TEDFRecordingInfo::Build() const {
    std::string r = "Startdate ";
    int y = 0, m = 0, d = 0;
    if (DecodeDate(m_StartDate, y, m, d)) {
        r += TwoDigits(d) + "-" + MonthAbbreviations[m - 1] + "-" + TwoDigits(y / 100) +
             TwoDigits(y % 100);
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

void TCustomEDFFileHeaderInfo::SetStrictChecking(bool strict) {
    m_StrictChecking = strict;
    Reparse();
}

bool TCustomEDFFileHeaderInfo::AllFieldsValid() const {
    for (int i = 0; i < FieldCount(); ++i)
        if (!FieldValid(i))
            return false;
    return true;
}

bool TCustomEDFFileHeaderInfo::TextValid(std::string_view text) const {
    return !m_StrictChecking || (IsPrintableAscii(text) && HasNoLeadingBlank(text));
}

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
    SetFieldValid(FileField::PatientId, true);
    SetFieldValid(FileField::RecordingId, true);
    SetFieldValid(FileField::Reserved, true);
}

void TCustomEDFFileInfo::Reparse() {
    const bool dataExists = m_DataExists;
    m_DataExists = false;
    try {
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
    ClearFieldValid();

    SetVersion(raw.Version());
    m_PatientInfo.Parse(raw.PatientId());
    SetPatientId(raw.PatientId());
    m_RecordingInfo.Parse(raw.RecordingId());
    SetRecordingId(raw.RecordingId());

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
        if (headerBytesRead)
            m_HeaderBytes = *headerBytesRead;
    }

    const bool headerBytesAgree =
        FieldValid(FileField::HeaderBytes) && FieldValid(FileField::SignalCount) &&
        headerBytesRead &&
        (static_cast<std::int64_t>(m_SignalCount) + 1) * FileHeaderSize == *headerBytesRead;
    SetFieldValid(FileField::HeaderBytes, headerBytesAgree);

    m_Modified = false;

    if (m_StrictChecking) {
        if (!MatchShortDate(raw.StartDate(), '.'))
            SetFieldValid(FileField::StartDate, false);
        if (!MatchTime(raw.StartTime(), '.'))
            SetFieldValid(FileField::StartTime, false);
        for (int field :
             {FileField::DataRecordCount, FileField::DataRecordDuration, FileField::SignalCount})
            if (BeginsWithBlank(raw.Field(field)))
                SetFieldValid(field, false);
    }
}

const TEDFFileInfoRaw& TCustomEDFFileInfo::BuildFields() {
    TEDFFileInfoRaw& f = m_FieldsBuilt;
    f = TEDFFileInfoRaw();
    if (FieldValid(FileField::Version))
        f.SetVersion(m_Version);
    if (FieldValid(FileField::PatientId))
        f.SetPatientId(PatientId());
    if (FieldValid(FileField::RecordingId))
        f.SetRecordingId(TrimRightBlanks(RecordingId()));
    int y = 0, m = 0, d = 0;
    if (FieldValid(FileField::StartDate) && DecodeDate(m_StartDate, y, m, d))
        f.SetStartDate(TwoDigits(d) + "." + TwoDigits(m) + "." + TwoDigits(y % 100));
    if (FieldValid(FileField::StartTime)) {
        int h = 0, n = 0, s = 0;
        DecodeTimeOfDay(m_StartTimeOfDay, h, n, s);
        f.SetStartTime(TwoDigits(h) + "." + TwoDigits(n) + "." + TwoDigits(s));
    }
    if (FieldValid(FileField::HeaderBytes) && FieldValid(FileField::SignalCount))
        f.SetHeaderBytes(IntText((static_cast<std::int64_t>(m_SignalCount) + 1) * FileHeaderSize));
    if (FieldValid(FileField::Reserved))
        f.SetReserved(m_Reserved);
    if (FieldValid(FileField::DataRecordCount))
        f.SetDataRecordCount(IntText(m_DataRecordCount));
    if (FieldValid(FileField::DataRecordDuration)) {
        try {
            f.SetDataRecordDuration(
                FieldNumberText(static_cast<double>(m_DataRecordDuration), 8, DecimalSeparator()));
        } catch (const common::EConvertError&) {
            f.SetDataRecordDuration("");
        }
    }
    if (FieldValid(FileField::SignalCount))
        f.SetSignalCount(IntText(m_SignalCount));
    return f;
}

void TCustomEDFFileInfo::SetVersion(std::string_view text) {
    StoreText(m_Version, TrimRightBlanks(text), m_Modified);
    SetFieldValid(FileField::Version, m_Version == "0");
}

void TCustomEDFFileInfo::SetPatientId(std::string_view text) {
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
    SetFieldValid(FileField::StartDate, date >= 0 && whole <= LastDay);
}

void TCustomEDFFileInfo::UpdateStartDateTime() {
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
    m_StartDateTime = dateTime;
}

void TCustomEDFFileInfo::SetHeaderBytes(std::int32_t bytes) {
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
    if (TrimBlanks(m_FieldsAsRead.DataRecordCount()).empty())
        m_FieldsAsRead.SetDataRecordCount(IntText(count));
    SetFieldValid(FileField::DataRecordCount, count >= -1);
}

namespace {

// A duration that is finite and can be written back as a double.
bool DurationRepresentable(TExtended seconds) {
    return std::isfinite(seconds) &&
           std::fabs(seconds) <= static_cast<TExtended>(std::numeric_limits<double>::max());
}

} // namespace

void TCustomEDFFileInfo::SetDataRecordDuration(TExtended seconds) {
    if (!detail::SameExtended(m_DataRecordDuration, seconds))
        m_Modified = true;
    m_DataRecordDuration = seconds;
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
    const bool fits = count >= 0 && bytes <= std::numeric_limits<std::int32_t>::max();
    SetHeaderBytes(fits ? static_cast<std::int32_t>(bytes) : 0);
    SetFieldValid(FileField::SignalCount, fits);
}

void TCustomEDFFileInfo::SetContinuous(bool) {}

void TCustomEDFFileInfo::SetFirstRecordOnset(TExtended) {
    m_FirstRecordOnset = 0;
}

double TCustomEDFFileInfo::EndDateTime() const {
    if (!AllFieldsValid())
        throw EDataFileFieldValue();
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
    SetStartDateTime(stamp ? stamp->AsDateTime() : 0.0);
}

// ---------------------------------------------------------------------------------------------
// TEDFFileInfo

TEDFFileInfo::TEDFFileInfo(TCustomBaseEDFFile* owner) : TCustomEDFFileInfo(owner) {}

void TEDFFileInfo::ParseStartDateText(std::string_view text) {
    if (auto date = MatchShortDate(LenientDateTimeText(text), '\0'))
        SetStartDate(*date);
}

void TEDFFileInfo::ParseStartTimeText(std::string_view text) {
    if (auto time = MatchTime(LenientDateTimeText(text), '\0'))
        SetStartTimeOfDay(*time);
}

// ---------------------------------------------------------------------------------------------
// TEDFPlusFileInfo

TEDFPlusFileInfo::TEDFPlusFileInfo(TCustomBaseEDFFile* owner) : TCustomEDFFileInfo(owner) {
    SetFieldValid(FileField::DataRecordDuration, true);
}

std::string TEDFPlusFileInfo::RecordingId() const {
    return m_RecordingInfo.Build();
}

void TEDFPlusFileInfo::SetRecordingId(std::string_view text) {
    TCustomEDFFileInfo::SetRecordingId(text);
    m_RecordingInfo.Parse(m_RecordingId);
}

void TEDFPlusFileInfo::SetReserved(std::string_view text) {
    TCustomEDFFileInfo::SetReserved(text);
    const std::string head = UpperAscii(std::string_view(m_Reserved).substr(0, 5));
    if (head != "EDF+C" && head != "EDF+D")
        SetFieldValid(FileField::Reserved, false);
}

void TEDFPlusFileInfo::SetStartDate(double date) {
    StoreStartDate(date);
    if (!FieldValid(FileField::StartDate))
        return;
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
    SetFieldValid(FileField::DataRecordDuration, DurationRepresentable(seconds) && seconds >= 0);
}

bool TEDFPlusFileInfo::Continuous() const {
    return m_Reserved.starts_with("EDF+C");
}

void TEDFPlusFileInfo::SetContinuous(bool continuous) {
    SetReserved(continuous ? "EDF+C" : "EDF+D");
}

void TEDFPlusFileInfo::SetFirstRecordOnset(TExtended seconds) {
    m_FirstRecordOnset = seconds;
}

common::IHPDateTimePtr TEDFPlusFileInfo::StartTimeStamp() const {
    auto stamp = common::MakeHPDateTime(m_StartDateTime);
    if (!std::isnan(m_FirstRecordOnset))
        stamp->AddSeconds(m_FirstRecordOnset);
    return stamp;
}

void TEDFPlusFileInfo::ParseStartDateText(std::string_view text) {
    if (auto date = MatchShortDate(text, '.'))
        SetStartDate(*date);
}

void TEDFPlusFileInfo::ParseStartTimeText(std::string_view text) {
    if (auto time = MatchTime(text, '.'))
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

    auto readDigital = [this](std::string_view text) -> std::optional<std::int16_t> {
        if (auto v = ParseSmallInt(text))
            return v;
        if (m_StrictChecking)
            return std::nullopt;
        auto x = ParseDecimal(text, DecimalSeparator());
        if (!x || !detail::IsZeroFraction(*x))
            return std::nullopt;
        const TExtended whole = std::round(*x);
        if (whole < -32768 || whole > 32767)
            return std::nullopt;
        return static_cast<std::int16_t>(whole);
    };
    if (auto v = readDigital(raw.DigitalMinimum()))
        SetDigitalMinimum(*v);
    if (auto v = readDigital(raw.DigitalMaximum()))
        SetDigitalMaximum(*v);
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
    UpdateGain();
}

TEDFSignalInfoRaw TCustomEDFSignalInfo::BuildFields() const {
    TEDFSignalInfoRaw f;
    auto number = [this](double v) -> std::string {
        try {
            return FieldNumberText(v, 8, DecimalSeparator());
        } catch (const common::EConvertError&) {
            return {};
        }
    };
    if (FieldValid(SignalField::Label))
        f.SetSignalLabel(m_SignalLabel);
    if (FieldValid(SignalField::TransducerType))
        f.SetTransducerType(m_TransducerType);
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
    m_StrictChecking = source.m_StrictChecking;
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
    return IsLogTransformed() ? m_LogDimension : m_PhysicalDimension;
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

void TCustomEDFSignalInfo::SetDigitalMinimum(std::int16_t value) {
    if (m_DigitalMinimum != value)
        m_Modified = true;
    m_DigitalMinimum = value;
    SetFieldValid(SignalField::DigitalMinimum, true);
    UpdateGain();
}

void TCustomEDFSignalInfo::SetDigitalMaximum(std::int16_t value) {
    if (m_DigitalMaximum != value)
        m_Modified = true;
    m_DigitalMaximum = value;
    SetFieldValid(SignalField::DigitalMaximum, true);
    UpdateGain();
}

void TCustomEDFSignalInfo::SetSamplesPerRecord(std::int32_t count) {
    if (count != m_SamplesPerRecord) {
        if (m_DataExists)
            throw EDataFileDataExists();
        m_Modified = true;
    }
    m_SamplesPerRecord = count;
    SetFieldValid(SignalField::SamplesPerRecord, count > 0);
}

void TCustomEDFSignalInfo::UpdateGain() {
    const TExtended digitalRange =
        static_cast<TExtended>(m_DigitalMaximum) - static_cast<TExtended>(m_DigitalMinimum);
    const TExtended physicalRange =
        static_cast<TExtended>(m_PhysicalMaximum) - static_cast<TExtended>(m_PhysicalMinimum);
    // Equal digital values have no gain; the header says so through ScalingValid.
    m_Gain = digitalRange != 0 && std::isfinite(physicalRange) ? physicalRange / digitalRange : 0;
    m_ScalingValid =
        FieldValid(SignalField::PhysicalMinimum) && FieldValid(SignalField::PhysicalMaximum) &&
        FieldValid(SignalField::DigitalMinimum) && FieldValid(SignalField::DigitalMaximum) &&
        digitalRange != 0 && m_PhysicalMinimum != m_PhysicalMaximum;
}

bool TCustomEDFSignalInfo::IsAnnotationSignal() const {
    return AllFieldsValid() && m_SignalLabel == AnnotationSignalLabel &&
           m_DigitalMinimum == -32768 && m_DigitalMaximum == 32767 &&
           m_PhysicalMinimum != m_PhysicalMaximum && PhysicalDimension().empty() &&
           m_TransducerType.empty() && m_Prefiltering.empty() && m_Reserved.empty();
}

bool TCustomEDFSignalInfo::IsLogTransformed() const {
    m_LogDimension.clear();
    m_LogScale = 0;
    m_LogFactor = 0;
    if (!AllFieldsValid())
        return false;
    const std::size_t start = m_Prefiltering.find(LogPatternHead);
    if (start == std::string::npos || m_Prefiltering.size() - start < LogPatternLength)
        return false;
    const std::string_view pattern = std::string_view(m_Prefiltering).substr(start, 46);
    const std::string_view dimension = pattern.substr(14, 8);
    const std::string_view scale = pattern.substr(25, 8);
    const std::string_view factor = pattern.substr(37, 8);
    std::string skeleton;
    skeleton += pattern.substr(0, 14);
    skeleton += pattern.substr(22, 3);
    skeleton += pattern.substr(33, 4);
    skeleton += pattern.substr(45, 1);
    if (skeleton != LogPatternSkeleton)
        return false;
    if (m_PhysicalDimension != LogTransformedDimension || m_DigitalMinimum != -32767 ||
        m_PhysicalMinimum != -32767.0 || m_DigitalMaximum != 32767 || m_PhysicalMaximum != 32767.0)
        return false;
    if (!HasNoLeadingBlank(dimension) || BeginsWithBlank(scale) || BeginsWithBlank(factor))
        return false;
    const auto scaleValue = ParseDouble(scale, DecimalSeparator());
    const auto factorValue = ParseDouble(factor, DecimalSeparator());
    if (!scaleValue || !factorValue)
        return false;
    m_LogDimension = std::string(TrimBlanks(dimension));
    m_LogScale = *scaleValue;
    m_LogFactor = *factorValue;
    return true;
}

// ---------------------------------------------------------------------------------------------

TEDFSignalInfo::TEDFSignalInfo(TCustomBaseEDFFile* owner) : TCustomEDFSignalInfo(owner) {}

TEDFPlusSignalInfo::TEDFPlusSignalInfo(TCustomBaseEDFFile* owner) : TCustomEDFSignalInfo(owner) {}

bool TEDFPlusSignalInfo::FieldValid(int index) const {
    const bool valid = TCustomEDFSignalInfo::FieldValid(index);
    if (valid && (index == SignalField::DigitalMinimum || index == SignalField::DigitalMaximum) &&
        TCustomEDFSignalInfo::FieldValid(SignalField::DigitalMinimum) &&
        TCustomEDFSignalInfo::FieldValid(SignalField::DigitalMaximum))
        return m_DigitalMinimum < m_DigitalMaximum;
    return valid;
}

} // namespace kestrel::edf
