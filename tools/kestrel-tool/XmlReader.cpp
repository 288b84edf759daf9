// The XML reader of kestrel-tool: one pass over the text with a stack of the open elements.

#include "tools/kestrel-tool/XmlReader.h"

#include "common/udStr.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace kestrel::tool {

namespace {

// Turns XML text into a flat list of elements linked by indices, in one forward pass, and offers
// lookups on the result. ReadXml clears its outputs, turns away UTF-16 and runs TXmlParser, whose
// loop sends each '<' to Markup and everything else to CharacterData. Start tags add elements and
// push them on a stack of open ones, end tags pop it, and text goes to the element on top. The
// first problem stops the pass: Fail writes the error, false travels up through the callers, and
// ReadXml empties the document.
constexpr std::string_view Bom = "\xef\xbb\xbf";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Name characters: the ASCII ones of XML names, and every byte of a multi-byte UTF-8
// character (names of other scripts are taken as they are).
bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Digits, '-' and '.' may continue a name but not begin one.
bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The characters XML allows in a document.
bool IsXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Writes one code point as one to four bytes, six bits in each continuation byte: 0xE9 becomes
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. It checks nothing itself; Reference passes only codes
// that IsXmlChar accepts.
void AppendUtf8(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Holds the state of one pass. It keeps a view of the text and references to the caller's document
// and error, so all three must outlive it. The position and line only move forward, so an object
// serves for one Parse.
class TXmlParser {
public:
    TXmlParser(std::string_view text, TXmlDocument& document, std::string& error)
        : m_Text(text), m_Document(document), m_Error(error) {}

    // Every handler that succeeds has moved the position on, which is what ends the loop.
    bool Parse() {
        if (m_Text.substr(0, Bom.size()) == Bom)
            m_Pos = Bom.size();
        while (m_Pos < m_Text.size()) {
            const bool ok = m_Text[m_Pos] == '<' ? Markup() : CharacterData();
            if (!ok)
                return false;
        }
        // Elements still on the stack were never closed; the innermost one is reported, with the
        // line of its start tag.
        if (!m_Open.empty()) {
            const TXmlElement& open = m_Document.Elements[m_Open.back()];
            return Fail(open.Line, "<" + open.Name + "> is not closed before the end of the file");
        }
        if (m_Document.Elements.empty())
            return Fail(m_Line, "no root element");
        return true;
    }

private:
    // Returns false in every case, so that a caller can report and give up in one return
    // statement.
    bool Fail(int line, const std::string& what) {
        m_Error = "line " + std::to_string(line) + ": " + what;
        return false;
    }

    // substr shortens itself at the end of the text, so a prefix that does not fit compares
    // unequal. It would throw for a position beyond the end, which is why the position must never
    // pass it.
    bool StartsWith(std::string_view prefix) const {
        return m_Text.substr(m_Pos, prefix.size()) == prefix;
    }

    // Moves on by n characters, counting the lines passed.
    void Advance(std::size_t n) {
        // Limited to the end of the text, which keeps the position valid for the substr calls
        // elsewhere.
        const std::size_t end = std::min(m_Pos + n, m_Text.size());
        for (; m_Pos < end; ++m_Pos)
            if (m_Text[m_Pos] == '\n')
                ++m_Line;
    }

    void SkipBlanks() {
        while (m_Pos < m_Text.size() && IsBlank(m_Text[m_Pos]))
            Advance(1);
    }

    // Moves past the next `end`; false (the position at the end of the text) when there is none.
    bool SkipPast(std::string_view end) {
        const std::size_t at = m_Text.find(end, m_Pos);
        if (at == std::string_view::npos) {
            Advance(m_Text.size() - m_Pos);
            return false;
        }
        Advance(at + end.size() - m_Pos);
        return true;
    }

    // Returns an empty string, without moving, when no name starts here; callers take that as
    // their error case. Names contain no line feed, so the position can be raised directly without
    // Advance counting lines.
    std::string Name() {
        const std::size_t start = m_Pos;
        if (m_Pos < m_Text.size() && IsNameStart(m_Text[m_Pos]))
            while (m_Pos < m_Text.size() && IsNameChar(m_Text[m_Pos]))
                ++m_Pos;
        return std::string(m_Text.substr(start, m_Pos - start));
    }

    // The XML declaration may name the encoding: only UTF-8 (and its subset ASCII) is read, so
    // that bytes of another encoding are not taken for UTF-8 text.
    bool DeclaredEncodingIsUtf8(std::string_view instruction, int line) {
        // The blank after "<?xml" tells the declaration from other instructions such as
        // "<?xml-stylesheet", which are passed over unchecked.
        if (instruction.substr(0, 6) != "<?xml " && instruction.substr(0, 6) != "<?xml\t" &&
            instruction.substr(0, 6) != "<?xml\n" && instruction.substr(0, 6) != "<?xml\r")
            return true;
        const std::size_t at = instruction.find("encoding");
        if (at == std::string_view::npos)
            return true;
        // The value may stand in either kind of quote, so the closing one is searched for as the
        // same character. A declaration without a complete quoted value counts as naming no
        // encoding.
        const std::size_t open = instruction.find_first_of("\"'", at);
        if (open == std::string_view::npos)
            return true;
        const std::size_t close = instruction.find(instruction[open], open + 1);
        if (close == std::string_view::npos)
            return true;
        // Compared in lower case, so "UTF-8" and "utf-8" are both accepted; the message further
        // down shows the name as it was written.
        const std::string encoding =
            common::LowerCase(instruction.substr(open + 1, close - open - 1));
        if (encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" ||
            encoding == "ascii")
            return true;
        return Fail(line, "the encoding \"" +
                              std::string(instruction.substr(open + 1, close - open - 1)) +
                              "\" is not read: save the file as UTF-8");
    }

    bool Markup() {
        // Kept before anything is skipped, so that an unclosed construct is reported where it
        // begins and not at the end of the text, where SkipPast stops.
        const int line = m_Line;
        if (StartsWith("<?")) {
            const std::size_t start = m_Pos;
            if (!SkipPast("?>"))
                return Fail(line, "processing instruction not closed by \"?>\"");
            return DeclaredEncodingIsUtf8(m_Text.substr(start, m_Pos - start), line);
        }
        if (StartsWith("<!--"))
            return SkipPast("-->") || Fail(line, "comment not closed by \"-->\"");
        // The open element is checked for first because CurrentText returns null outside the root
        // and its result is dereferenced below.
        if (StartsWith("<![CDATA[")) {
            if (m_Open.empty())
                return Fail(line, "CDATA section outside the root element");
            Advance(9);
            const std::size_t start = m_Pos;
            // SkipPast stops behind the three characters of "]]>", hence the 3 taken off when the
            // content is cut out.
            if (!SkipPast("]]>"))
                return Fail(line, "CDATA section not closed by \"]]>\"");
            // A CDATA section is taken as it is written, references and all.
            AppendLiteral(m_Text.substr(start, m_Pos - 3 - start), *CurrentText());
            return true;
        }
        if (StartsWith("<!DOCTYPE"))
            return DocumentType();
        // Must stay behind the tests for comments, CDATA and DOCTYPE, which begin with the same
        // two characters.
        if (StartsWith("<!"))
            return Fail(line, "unknown markup \"<!\"");
        if (StartsWith("</"))
            return EndTag();
        return StartTag();
    }

    // A document type declaration names the root's type and perhaps an external file: both are
    // skipped. Its internal subset could define entities, which are not read.
    bool DocumentType() {
        const int line = m_Line;
        if (!m_Document.Elements.empty())
            return Fail(line, "document type declaration after the root element");
        // The quote character that is open, or 0. Inside quotes a '>' or '[' is part of an
        // identifier and neither ends the declaration nor counts as an internal subset.
        char quote = 0;
        // The first step passes the 9 characters of "<!DOCTYPE"; after that the loop goes
        // character by character so that m_Line stays right for the messages.
        for (Advance(9); m_Pos < m_Text.size(); Advance(1)) {
            const char c = m_Text[m_Pos];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                return Fail(m_Line, "document type declaration with internal declarations (no "
                                    "entity other than the predefined ones is read)");
            } else if (c == '>') {
                Advance(1);
                return true;
            }
        }
        return Fail(line, "document type declaration not closed by '>'");
    }

    // Adds the element to the list and to its parent's children, then reads attributes until '>'
    // or "/>". Only '>' puts the element on the stack.
    bool StartTag() {
        const int line = m_Line;
        ++m_Pos; // '<'
        std::string name = Name();
        if (name.empty())
            return Fail(line, "'<' that starts no tag (write &lt; for the character)");
        // An empty stack with elements already in the list means that the root has been closed.
        if (m_Open.empty() && !m_Document.Elements.empty())
            return Fail(line, "a second root element <" + name + ">");
        // The place the new element will get, noted before it is added. Elements are referred to
        // by index because push_back may move the whole list, which would leave pointers and
        // references dangling.
        const std::size_t index = m_Document.Elements.size();
        if (!m_Open.empty())
            m_Document.Elements[m_Open.back()].Children.push_back(index);
        {
            TXmlElement element;
            element.Name = std::move(name);
            element.Line = line;
            m_Document.Elements.push_back(std::move(element));
        }
        // A copy for the messages, as name has been moved into the element.
        const std::string tagName = m_Document.Elements[index].Name;
        std::unordered_set<std::string_view> attributeNames; // views into the text
        while (true) {
            // Shows after SkipBlanks whether a blank was passed. In a="1"b="2" there is none
            // before b, so the test below refuses it; '>' and "/>" are tested earlier because they
            // need no blank in front.
            const std::size_t before = m_Pos;
            SkipBlanks();
            if (m_Pos >= m_Text.size())
                return Fail(line, "start tag <" + tagName + " not closed by '>'");
            if (m_Text[m_Pos] == '>') {
                Advance(1);
                m_Open.push_back(index);
                return true;
            }
            // An empty element is complete here: it is not pushed, so no end tag is expected for
            // it.
            if (StartsWith("/>")) {
                Advance(2);
                return true;
            }
            if (m_Pos == before)
                return Fail(m_Line, "in <" + tagName + ">: '" + std::string(1, m_Text[m_Pos]) +
                                        "' where a blank, an attribute, '>' or \"/>\" belongs");
            // The reference into the list stays valid during the call because Attribute adds no
            // elements.
            if (!Attribute(m_Document.Elements[index], attributeNames))
                return false;
        }
    }

    // Reads name, '=' and quoted value, with blanks allowed around the '='. The attribute is added
    // only after all checks have passed.
    bool Attribute(TXmlElement& element, std::unordered_set<std::string_view>& names) {
        const int line = m_Line;
        const std::size_t nameStart = m_Pos;
        const std::string name = Name();
        if (name.empty())
            return Fail(line, "in <" + element.Name + ">: '" + std::string(1, m_Text[m_Pos]) +
                                  "' where an attribute name belongs");
        SkipBlanks();
        if (m_Pos >= m_Text.size() || m_Text[m_Pos] != '=')
            return Fail(m_Line, "in <" + element.Name + ">: attribute " + name + " without '='");
        Advance(1);
        SkipBlanks();
        if (m_Pos >= m_Text.size() || (m_Text[m_Pos] != '"' && m_Text[m_Pos] != '\''))
            return Fail(m_Line,
                        "in <" + element.Name + ">: the value of " + name + " is not in quotes");
        const char quote = m_Text[m_Pos];
        Advance(1);
        const std::size_t start = m_Pos;
        // The value ends at the next quote of the same kind, so the other kind may appear in it.
        const std::size_t end = m_Text.find(quote, m_Pos);
        if (end == std::string_view::npos)
            return Fail(line, "in <" + element.Name + ">: the value of " + name + " is not closed");
        const std::string_view raw = m_Text.substr(start, end - start);
        // Looked for in the raw text, before references are read, so that "&lt;" can still put a
        // '<' into the value.
        if (raw.find('<') != std::string_view::npos)
            return Fail(line,
                        "in <" + element.Name + ">: '<' in the value of " + name + " (write &lt;)");
        // Called while the position is still at the start of the value, since AppendText counts
        // its lines from m_Line; the Advance below then passes the value and its closing quote.
        std::string value;
        if (!AppendText(raw, value))
            return false;
        // Attribute values are normalised: each blank character is a space.
        for (char& c : value)
            if (c == '\t' || c == '\n' || c == '\r')
                c = ' ';
        Advance(end + 1 - m_Pos);
        // The key is a view into the text and not of the local name, which is gone when this call
        // returns while the set lives on until the tag ends.
        if (!names.insert(m_Text.substr(nameStart, name.size())).second)
            return Fail(line, "in <" + element.Name + ">: attribute " + name + " given twice");
        element.Attributes.emplace_back(name, std::move(value));
        return true;
    }

    // Closes the innermost open element, and only under its own name, so elements cannot overlap.
    // Blanks are allowed between the name and '>'.
    bool EndTag() {
        const int line = m_Line;
        m_Pos += 2; // "</"
        const std::string name = Name();
        SkipBlanks();
        if (name.empty() || m_Pos >= m_Text.size() || m_Text[m_Pos] != '>')
            return Fail(line, "end tag </" + name + " not closed by '>'");
        Advance(1);
        if (m_Open.empty())
            return Fail(line, "</" + name + "> without an open element");
        const TXmlElement& open = m_Document.Elements[m_Open.back()];
        if (open.Name != name)
            return Fail(line, "</" + name + "> where <" + open.Name + "> of line " +
                                  std::to_string(open.Line) + " is to be closed");
        m_Open.pop_back();
        return true;
    }

    // The text of the innermost open element, or null outside the root. The pointer goes stale
    // when an element is added, so callers use it at once and do not keep it.
    std::string* CurrentText() {
        return m_Open.empty() ? nullptr : &m_Document.Elements[m_Open.back()].Text;
    }

    bool CharacterData() {
        // Without another '<', find returns npos and the minimum makes the run reach to the end of
        // the text.
        const std::size_t end = std::min(m_Text.find('<', m_Pos), m_Text.size());
        const std::string_view raw = m_Text.substr(m_Pos, end - m_Pos);
        if (m_Open.empty()) {
            for (std::size_t i = 0; i < raw.size(); ++i)
                if (!IsBlank(raw[i])) {
                    // Moves to the offending character first, so that the message names its line
                    // and not the line where the run of blanks began.
                    Advance(i);
                    return Fail(m_Line, m_Document.Elements.empty()
                                            ? "text before the root element"
                                            : "text after the root element");
                }
            Advance(raw.size());
            return true;
        }
        // Read before Advance, because AppendText expects the position at the start of raw.
        if (!AppendText(raw, *CurrentText()))
            return false;
        Advance(raw.size());
        return true;
    }

    // Makes every line end a single line feed: the '\r' of a pair is dropped and a lone one
    // replaced, so "a\r\nb\rc" becomes "a\nb\nc".
    static void AppendLiteral(std::string_view raw, std::string& out) {
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (raw[i] != '\r')
                out += raw[i];
            else if (i + 1 >= raw.size() || raw[i + 1] != '\n')
                out += '\n';
    }

    // Appends raw, which starts at the current position, to out with its references read and
    // its line ends as "\n". The position does not move.
    bool AppendText(std::string_view raw, std::string& out) {
        // Counted separately from m_Line, which stands still here, so that a bad reference far
        // down in a long text is reported on its own line.
        int line = m_Line;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '\n')
                ++line;
            if (c == '\r') {
                if (i + 1 >= raw.size() || raw[i + 1] != '\n')
                    out += '\n';
                continue;
            }
            if (c != '&') {
                out += c;
                continue;
            }
            const std::size_t semicolon = raw.find(';', i);
            // The longest reference is "&#x10FFFF;" or an entity name; a longer run is no
            // reference at all.
            if (semicolon == std::string_view::npos || semicolon - i > 12)
                return Fail(line, "'&' that starts no reference (write &amp; for the character)");
            // The part between '&' and ';': for "&amp;" at i = 0 the semicolon is at 4 and the
            // name is the 3 characters "amp".
            const std::string_view name = raw.substr(i + 1, semicolon - i - 1);
            if (!Reference(name, line, out))
                return false;
            // Goes on behind the semicolon, so the character written is not read again: "&amp;lt;"
            // gives the text "&lt;" and not '<'.
            i = semicolon;
        }
        return true;
    }

    // Appends the one character that name stands for, name being the reference without '&' and
    // ';'. The line comes from the caller because m_Line still belongs to the start of the text.
    bool Reference(std::string_view name, int line, std::string& out) {
        static const struct {
            std::string_view Name;
            char Character;
        } entities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto& entity : entities)
            if (name == entity.Name) {
                out += entity.Character;
                return true;
            }
        if (name.empty() || name[0] != '#')
            return Fail(line, "unknown entity &" + std::string(name) +
                                  "; (only &lt; &gt; &amp; &apos; &quot; and character "
                                  "references such as &#65; are read)");
        // Only a small 'x' marks hexadecimal; a capital one is taken as a digit and refused.
        const bool hex = name.size() > 1 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        bool ok = !digits.empty();
        for (const char d : digits) {
            int value = -1;
            if (d >= '0' && d <= '9')
                value = d - '0';
            else if (hex && d >= 'a' && d <= 'f')
                value = d - 'a' + 10;
            else if (hex && d >= 'A' && d <= 'F')
                value = d - 'A' + 10;
            // Testing code before it is multiplied keeps it from overflowing 32 bits: it is at
            // most 0x10FFFF here, so the next value is at most 0x10FFFFF. For "#x41" it runs 0, 4,
            // 4 * 16 + 1 = 65, the letter 'A'.
            if (value < 0 || code > 0x10FFFF) {
                ok = false;
                break;
            }
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
        }
        // Also refuses numbers that are well written but name no allowed character, such as 0 or
        // the surrogate 0xD800.
        if (!ok || !IsXmlChar(code))
            return Fail(line, "&" + std::string(name) + "; is no character reference");
        AppendUtf8(code, out);
        return true;
    }

    std::string_view m_Text;
    TXmlDocument& m_Document;
    std::string& m_Error;
    // Byte offset of the next character to read. Anything that may contain a line feed must be
    // passed with Advance, or m_Line falls behind.
    std::size_t m_Pos = 0;
    int m_Line = 1;
    std::vector<std::size_t> m_Open; // indices of the open elements, innermost last
};

} // namespace

// Looks at direct children only, not deeper. The pointer leads into Elements, so it is valid only
// as long as that list is left unchanged; parent must belong to this document, as its indices are
// looked up here.
const TXmlElement* TXmlDocument::Child(const TXmlElement& parent, std::string_view name) const {
    for (const std::size_t index : parent.Children)
        if (Elements[index].Name == name)
            return &Elements[index];
    return nullptr;
}

// The list is empty when no child has the name; its pointers last only as long as those of Child.
std::vector<const TXmlElement*> TXmlDocument::Children(const TXmlElement& parent,
                                                       std::string_view name) const {
    std::vector<const TXmlElement*> children;
    for (const std::size_t index : parent.Children)
        if (Elements[index].Name == name)
            children.push_back(&Elements[index]);
    return children;
}

// The first match is the only one in a document from ReadXml, which refuses repeated attributes.
const std::string* TXmlDocument::Attribute(const TXmlElement& element, std::string_view name) {
    for (const auto& attribute : element.Attributes)
        if (attribute.first == name)
            return &attribute.second;
    return nullptr;
}

bool ReadXml(std::string_view text, TXmlDocument& document, std::string& error) {
    // Both outputs are reset first, so nothing of an earlier reading is left in them.
    document = TXmlDocument{};
    error.clear();
    if (text.substr(0, 2) == "\xff\xfe" || text.substr(0, 2) == "\xfe\xff") {
        error = "line 1: the file is UTF-16: save it as UTF-8";
        return false;
    }
    TXmlParser parser(text, document, error);
    if (parser.Parse())
        return true;
    // Drops the elements read before the problem; error keeps its message.
    document = TXmlDocument{};
    return false;
}

bool LooksLikeXml(std::string_view text) {
    // A UTF-16 file begins with its byte-order mark: XML or not, ReadXml then says it reads
    // UTF-8 only.
    if (text.substr(0, 2) == "\xff\xfe" || text.substr(0, 2) == "\xfe\xff")
        return true;
    if (text.substr(0, Bom.size()) == Bom)
        text.remove_prefix(Bom.size());
    // The first character that is not blank decides; an empty or wholly blank text is not XML.
    for (const char c : text)
        if (!IsBlank(c))
            return c == '<';
    return false;
}

} // namespace kestrel::tool
