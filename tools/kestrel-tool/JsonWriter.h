#pragma once
// The JSON documents of kestrel-tool (info, annotations): a small writer with locale-free
// numbers (the value texts that the documents and the text forms share are in ToolTexts.h).

#include "tools/kestrel-tool/ToolTexts.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tool {

// A text as a JSON string, quotes included, by the rules of TJsonWriter below.
std::string JsonQuoted(std::string_view text);

// Writes one JSON document into a text: objects and arrays with their commas, members one per
// line with two blanks of indentation per level (or all on one line, see TLayout), numbers with
// '.' whatever the locale. Texts are written as UTF-8: quotes and backslashes are escaped, valid
// UTF-8 sequences are kept, control bytes and bytes that are not valid UTF-8 become \u00XX.
// The key is ignored for the members of an array (pass an empty one). The writer does not
// check that the calls nest: Begin... and End... must pair up.
class TJsonWriter {
public:
    // Block: each member on a line of its own, indented; the closing bracket on a line of its
    // own (directly after the opening one when there are no members).
    // Inline: the members on the line of the opening bracket, separated by ", ". A container
    // inside an inline one is inline as well.
    enum class TLayout { Block, Inline };

    void BeginObject(std::string_view key = {}, TLayout layout = TLayout::Block) {
        Open(key, '{', layout);
    }
    void EndObject() { Close('}'); }
    void BeginArray(std::string_view key = {}, TLayout layout = TLayout::Block) {
        Open(key, '[', layout);
    }
    void EndArray() { Close(']'); }

    void String(std::string_view key, std::string_view value);
    // The text, or null when it is empty.
    void StringOrNull(std::string_view key, std::string_view value);
    void Bool(std::string_view key, bool value);
    void Null(std::string_view key);
    void Integer(std::string_view key, long long value);
    // A real number: the shortest text that reads back to the same double, with ".0" added to
    // whole numbers so that they stay recognisable as reals (10 -> 10.0); null when the value is
    // not finite.
    void Number(std::string_view key, double value);
    // The number as Number writes it, or null when there is none.
    void NumberOrNull(std::string_view key, std::optional<double> value);
    // The shortest text that reads back to the same double, as it is (10 -> 10); null when the
    // value is not finite.
    void ShortNumber(std::string_view key, double value);

    // The document so far; a line break follows the closing bracket of the outermost container.
    const std::string& Text() const { return m_Out; }

private:
    struct TLevel {
        bool Empty = true;
        bool Inline = false;
    };

    void Open(std::string_view key, char bracket, TLayout layout);
    void Close(char bracket);
    void NewLine();
    void Key(std::string_view key);
    void Quote(std::string_view text);

    std::string m_Out;
    std::vector<TLevel> m_Levels;
};

} // namespace kestrel::tool
