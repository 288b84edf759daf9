/*
 * Reads a JSON text by recursive descent into a tree of TJsonValue, and gives lookup and byte
 * conversion on the result. ParseFile loads the text and hands it to Parse, which makes a parser
 * for that one call; Document reads a single value, and Value calls itself for array elements and
 * object members. The parser's functions share one position that only moves forward. Malformed
 * input leaves by std::runtime_error, so a caller never receives a half-built tree.
 */
#include "tests/support/uJsonValue.h"

#include "tests/support/uEdfBuilder.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace kestrel::testing {

namespace {

// The lead byte takes the top bits of the code point and each later byte six more bits under 0x80.
// U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

// Stays outside the unnamed namespace, because TJsonValue befriends kestrel::testing::TJsonParser
// and a class in the unnamed namespace would be another type without access. It holds a reference
// to the text, which must outlive the parser.
class TJsonParser {
public:
    explicit TJsonParser(const std::string& text) : m_Text(text) {}

    TJsonValue Document() {
        TJsonValue v = Value();
        SkipBlanks();
        // Without this check "1 2" would be read as 1 and the rest silently dropped.
        if (m_Pos != m_Text.size())
            Fail("text after the value");
        return v;
    }

private:
    // The position is the byte offset reached so far, which can lie past the culprit: for an
    // unknown escape letter it is already one beyond that letter.
    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(m_Pos));
    }
    void SkipBlanks() {
        while (m_Pos < m_Text.size() && (m_Text[m_Pos] == ' ' || m_Text[m_Pos] == '\n' ||
                                         m_Text[m_Pos] == '\r' || m_Text[m_Pos] == '\t'))
            ++m_Pos;
    }
    // Blanks are consumed even when the character does not match, which is harmless between
    // tokens. Inside a string this must not be used.
    bool Take(char c) {
        SkipBlanks();
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == c) {
            ++m_Pos;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Take(c))
            Fail("unexpected character");
    }
    bool Word(const char* w) {
        const std::string s(w);
        // compare stops at the end of the text, so a remainder shorter than the word is simply
        // unequal. The position moves only on a match.
        if (m_Text.compare(m_Pos, s.size(), s) == 0) {
            m_Pos += s.size();
            return true;
        }
        return false;
    }
    std::uint32_t Hex4() {
        if (m_Pos + 4 > m_Text.size())
            Fail("short escape");
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(m_Text.data() + m_Pos, m_Text.data() + m_Pos + 4, v, 16);
        // from_chars stops at the first character that is no hex digit, so "12G4" converts without
        // an error code; the end pointer is what rejects it.
        if (ec != std::errc() || p != m_Text.data() + m_Pos + 4)
            Fail("bad escape");
        m_Pos += 4;
        return v;
    }
    std::string StringText() {
        Expect('"');
        std::string out;
        while (true) {
            if (m_Pos >= m_Text.size())
                Fail("unterminated string");
            char c = m_Text[m_Pos++];
            if (c == '"')
                return out;
            // Bytes of multi-byte UTF-8 characters pass through unchanged, as none of them can
            // equal a quote or a backslash.
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_Pos >= m_Text.size())
                Fail("unterminated escape");
            char e = m_Text[m_Pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = Hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {
                    const std::uint32_t low = Hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                Fail("bad escape");
            }
        }
    }
    TJsonValue Value() {
        SkipBlanks();
        if (m_Pos >= m_Text.size())
            Fail("missing value");
        TJsonValue v;
        const char c = m_Text[m_Pos];
        if (c == '{') {
            ++m_Pos;
            v.m_Kind = TJsonValue::TKind::Object;
            // The empty object is settled first because the loop demands a member. For the same
            // reason a comma before the closing brace fails: StringText then finds no quote.
            if (Take('}'))
                return v;
            do {
                SkipBlanks();
                std::string key = StringText();
                Expect(':');
                // A repeated key keeps its last value.
                v.m_Object[key] = Value();
            } while (Take(','));
            Expect('}');
        } else if (c == '[') {
            ++m_Pos;
            v.m_Kind = TJsonValue::TKind::Array;
            if (Take(']'))
                return v;
            do {
                v.m_Array.push_back(Value());
            } while (Take(','));
            Expect(']');
        } else if (c == '"') {
            v.m_Kind = TJsonValue::TKind::String;
            v.m_String = StringText();
        } else if (Word("true")) {
            v.m_Kind = TJsonValue::TKind::Bool;
            v.m_Bool = true;
        } else if (Word("false")) {
            v.m_Kind = TJsonValue::TKind::Bool;
        } else if (Word("null")) {
            v.m_Kind = TJsonValue::TKind::Null;
        } else {
            v.m_Kind = TJsonValue::TKind::Number;
            const char* first = m_Text.data() + m_Pos;
            const char* last = m_Text.data() + m_Text.size();
            if (*first == '+')
                Fail("bad number");
            // Conversion ends at the first character that cannot belong to the number, leaving the
            // comma in "12,3" to the caller. A number too large for a double, such as 1e999, is an
            // error.
            auto [p, ec] = std::from_chars(first, last, v.m_Number);
            if (ec != std::errc() || p == first)
                Fail("bad number");
            m_Pos += static_cast<std::size_t>(p - first);
        }
        return v;
    }

    const std::string& m_Text;
    std::size_t m_Pos = 0;
};

// Reverses the two-byte UTF-8 form: 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. Two bytes can encode
// up to U+07FF, hence the check against 0xFF. A value that is not a string gives an empty result.
std::string TJsonValue::Latin1() const {
    std::string out;
    for (std::size_t i = 0; i < m_String.size();) {
        const auto b = static_cast<unsigned char>(m_String[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < m_String.size()) {
            const auto cp = static_cast<std::uint32_t>(
                ((b & 0x1F) << 6) | (static_cast<unsigned char>(m_String[i + 1]) & 0x3F));
            if (cp > 0xFF)
                throw std::runtime_error("JSON: character beyond U+00FF in a byte text");
            out += static_cast<char>(cp);
            i += 2;
        } else {
            throw std::runtime_error("JSON: character beyond U+00FF in a byte text");
        }
    }
    return out;
}

const TJsonValue& TJsonValue::operator[](const std::string& key) const {
    // Static, so the returned reference stays valid and lookups can be chained: v["a"]["b"] is
    // null when "a" is absent.
    static const TJsonValue null;
    auto it = m_Object.find(key);
    return it == m_Object.end() ? null : it->second;
}

TJsonValue TJsonValue::Parse(const std::string& text) {
    return TJsonParser(text).Document();
}

TJsonValue TJsonValue::ParseFile(const std::string& path) {
    const std::string text = ReadBytes(path);
    // ReadBytes returns an empty text for an unreadable file, so a file that is really empty gets
    // the same message.
    if (text.empty())
        throw std::runtime_error("cannot read " + path);
    return Parse(text);
}

} // namespace kestrel::testing
