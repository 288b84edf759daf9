#pragma once
// Taking texts apart: cutting at delimiters, quoted and delimited parts, counting. Positions
// are 0-based. "Trimmed" means blanks and control characters (codes 0 to 32) removed at both
// ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::common {

// Finds the first character of text that is in delimiters. head := the text before it
// (excludeDelimiter) or up to and including it (!excludeDelimiter), trimmed; that part and the
// delimiter are removed from text. Without a delimiter head is the whole text trimmed and text
// becomes empty. Returns whether a delimiter was found.
bool CutAtFirstOf(std::string& text, std::string_view delimiters, bool excludeDelimiter,
                  std::string& head);
// tail := the trimmed text after the last character of text that is in delimiters; text keeps
// what stands before that delimiter. Without a delimiter tail is the whole text trimmed and text
// becomes empty. Returns whether a delimiter was found.
bool CutAtLastOf(std::string& text, std::string_view delimiters, std::string& tail);

// output := what stands between the first double quote of text and the next one (or the end);
// text loses everything up to and including the closing quote and the one character after it.
// With keepQuotes the output keeps the quotes it found. Without a double quote the output is
// the whole text and text becomes empty. Returns whether a closing quote was found.
bool ExtractQuoted(std::string& text, bool keepQuotes, std::string& output);

// From position, skips to the opening character and collects the characters up to the closing
// one into output (with both delimiters when keepDelimiters); position moves past the closing
// character. Returns false when either delimiter is missing; position is then text.size() and
// output holds what was collected.
bool ReadDelimited(std::string_view text, char opening, char closing, std::string& output,
                   bool keepDelimiters, std::size_t& position);

// The text in double quotes.
std::string Quote(std::string_view text);

// Number of non-overlapping occurrences of part in text (0 for an empty part).
std::size_t CountText(std::string_view text, std::string_view part);
// Number of occurrences of c in text.
std::size_t CountChar(char c, std::string_view text);

// The parts of text between the characters of delimiters, untrimmed; n delimiters give n + 1
// parts, an empty text one empty part.
std::vector<std::string> SplitText(std::string_view text, std::string_view delimiters);

} // namespace kestrel::common
