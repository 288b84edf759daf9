/*
 * Appends a JSON document piece by piece to one string, with a stack of open containers as the
 * only other state. Each value first goes through Key, which writes the comma, line break and
 * quoted key that are due. Open pushes a level after its bracket and Close pops it, so the stack's
 * depth sets the indentation and an emptied stack ends the document.
 */
#include "tools/kestrel-tool/JsonWriter.h"

#include "common/uDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kestrel::tool {

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and lead bytes above 0xf4 would pass
    // U+10FFFF; these give 0, as does a stray continuation byte.
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4;
    else
        return 0;
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
            return 0;
    return n;
}

} // namespace

void TJsonWriter::String(std::string_view key, std::string_view value) {
    Key(key);
    Quote(value);
}

void TJsonWriter::StringOrNull(std::string_view key, std::string_view value) {
    if (value.empty())
        Null(key);
    else
        String(key, value);
}

void TJsonWriter::Bool(std::string_view key, bool value) {
    Key(key);
    m_Out += value ? "true" : "false";
}

void TJsonWriter::Null(std::string_view key) {
    Key(key);
    m_Out += "null";
}

void TJsonWriter::Integer(std::string_view key, long long value) {
    Key(key);
    m_Out += std::to_string(value);
}

void TJsonWriter::Number(std::string_view key, double value) {
    // JSON has no NaN or infinity. Null writes the key itself, so this must return before Key.
    if (!std::isfinite(value)) {
        Null(key);
        return;
    }
    std::string text = ShortestText(value);
    // An exponent already marks a real, and ".0" after it would be malformed.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    Key(key);
    m_Out += text;
}

void TJsonWriter::NumberOrNull(std::string_view key, std::optional<double> value) {
    if (value)
        Number(key, *value);
    else
        Null(key);
}

void TJsonWriter::ShortNumber(std::string_view key, double value) {
    if (!std::isfinite(value)) {
        Null(key);
        return;
    }
    Key(key);
    m_Out += ShortestText(value);
}

void TJsonWriter::Open(std::string_view key, char bracket, TLayout layout) {
    // Must precede the push: the comma and key belong to the enclosing level.
    Key(key);
    m_Out += bracket;
    const bool inside = !m_Levels.empty() && m_Levels.back().Inline;
    m_Levels.push_back({true, inside || layout == TLayout::Inline});
}

void TJsonWriter::Close(char bracket) {
    const TLevel level = m_Levels.back();
    // Popped before NewLine so that the bracket aligns with its parent: members at 4 blanks,
    // bracket at 2.
    m_Levels.pop_back();
    if (!level.Empty && !level.Inline)
        NewLine();
    m_Out += bracket;
    if (m_Levels.empty())
        m_Out += '\n';
}

void TJsonWriter::NewLine() {
    m_Out += '\n';
    m_Out.append(2 * m_Levels.size(), ' ');
}

void TJsonWriter::Key(std::string_view key) {
    // The outermost container gets no separator, and a key passed for it is dropped.
    if (m_Levels.empty())
        return;
    TLevel& level = m_Levels.back();
    if (!level.Empty)
        m_Out += level.Inline ? ", " : ",";
    level.Empty = false;
    if (!level.Inline)
        NewLine();
    if (!key.empty()) {
        Quote(key);
        m_Out += ": ";
    }
}

std::string JsonQuoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = c >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
            out.append(text.substr(i, n));
            // The loop's own ++i steps over the sequence's last byte.
            i += n - 1;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + '"';
}

void TJsonWriter::Quote(std::string_view text) {
    m_Out += JsonQuoted(text);
}

} // namespace kestrel::tool
