/*
 * Takes strings apart at delimiter characters, lifts out quoted or delimited parts and counts
 * occurrences. The cutting functions consume their input: they shorten text in place, so a caller
 * can repeat them on what is left. ReadDelimited works on a view and carries its progress in
 * position instead. The functions share no state, and those that cut or extract report a missing
 * delimiter through their result.
 */
#include "common/uTokenizer.h"

#include "common/udStr.h"

namespace kestrel::common {

bool CutAtFirstOf(std::string& text, std::string_view delimiters, bool excludeDelimiter,
                  std::string& head) {
    const std::size_t pos = text.find_first_of(delimiters);
    if (pos == std::string::npos) {
        head = Trim(text);
        text.clear();
        return false;
    }
    // Head is taken before the erase because the view points into text. For "a; b" and the
    // delimiter ";" head becomes "a" and text keeps " b", blank included.
    head = Trim(std::string_view(text).substr(0, excludeDelimiter ? pos : pos + 1));
    text.erase(0, pos + 1);
    return true;
}

bool CutAtLastOf(std::string& text, std::string_view delimiters, std::string& tail) {
    const std::size_t pos = text.find_last_of(delimiters);
    if (pos == std::string::npos) {
        tail = Trim(text);
        text.clear();
        return false;
    }
    tail = Trim(std::string_view(text).substr(pos + 1));
    text.erase(pos);
    return true;
}

bool ExtractQuoted(std::string& text, bool keepQuotes, std::string& output) {
    const std::size_t open = text.find('"');
    if (open == std::string::npos) {
        output = text;
        text.clear();
        return false;
    }
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) {
        output = text.substr(keepQuotes ? open : open + 1);
        text.clear();
        return false;
    }
    output =
        keepQuotes ? text.substr(open, close - open + 1) : text.substr(open + 1, close - open - 1);
    // The count close + 2 also drops the separator after the quote, so "ab",c leaves c. The min
    // caps it when the quote ends the text.
    text.erase(0, std::min(text.size(), close + 2));
    return true;
}

bool ReadDelimited(std::string_view text, char opening, char closing, std::string& output,
                   bool keepDelimiters, std::size_t& position) {
    output.clear();
    std::size_t pos = position < text.size() ? text.find(opening, position) : std::string::npos;
    if (pos == std::string_view::npos) {
        position = text.size();
        return false;
    }
    if (keepDelimiters)
        output += opening;
    // Starting past the opening character lets both delimiters be the same character. Nesting is
    // not tracked: (a(b)) yields a(b.
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == closing) {
            if (keepDelimiters)
                output += closing;
            position = pos + 1;
            return true;
        }
        output += text[pos];
    }
    position = text.size();
    return false;
}

std::string Quote(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    result += text;
    result += '"';
    return result;
}

std::size_t CountText(std::string_view text, std::string_view part) {
    if (part.empty())
        return 0;
    std::size_t count = 0;
    // The search resumes behind the whole match, so "aa" is counted once in "aaa".
    for (std::size_t pos = text.find(part); pos != std::string_view::npos;
         pos = text.find(part, pos + part.size()))
        ++count;
    return count;
}

std::size_t CountChar(char c, std::string_view text) {
    std::size_t count = 0;
    for (char t : text)
        count += t == c ? 1 : 0;
    return count;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view delimiters) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find_first_of(delimiters, start);
        if (pos == std::string_view::npos) {
            // After a trailing delimiter start equals the text size, where substr is still valid
            // and gives the last, empty part.
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

} // namespace kestrel::common
