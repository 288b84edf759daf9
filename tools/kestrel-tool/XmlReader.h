#pragma once
// A small XML reader for the annotation files kestrel-tool reads (the NSRR and Compumedics
// hypnograms): elements, attributes and character data into a tree held in one flat list.
//
// What it reads: the XML declaration and other processing instructions (skipped), comments,
// a document type declaration without an internal subset (skipped), elements with attributes
// in single or double quotes, character data and CDATA sections, the five predefined entities
// (&lt; &gt; &amp; &apos; &quot;) and numeric character references (&#65; &#x41;), written out
// as UTF-8. What it refuses, with "line N: ..." in the error: unclosed or mismatched tags,
// any other entity (no entity is ever defined or expanded, so a document cannot grow as it is
// read), a document type declaration with an internal subset, a duplicate attribute, '<' in an
// attribute value, character data outside the root element and a second root element.
// The bytes are taken as UTF-8 whatever the declaration says (the files read are ASCII).
//
// The tree is built and walked without recursion: nesting depth costs memory in the flat list
// only, never stack. Reading takes a time linear in the text's size.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::tool {

struct TXmlElement {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Attributes; // name, value (references read)
    std::string Text; // its own character data and CDATA in order, the children's left out
    std::vector<std::size_t> Children; // indices into TXmlDocument::Elements, in document order
    int Line = 0;                      // of its start tag, from 1
};

struct TXmlDocument {
    std::vector<TXmlElement> Elements; // the root first, then every element in document order

    // The root element; the document must hold one (ReadXml succeeded).
    [[nodiscard]] const TXmlElement& Root() const { return Elements.front(); }
    // The first child of the element with the name; nullptr when it has none.
    [[nodiscard]] const TXmlElement* Child(const TXmlElement& parent, std::string_view name) const;
    // The children of the element with the name, in document order.
    [[nodiscard]] std::vector<const TXmlElement*> Children(const TXmlElement& parent,
                                                           std::string_view name) const;
    // The value of the element's attribute; nullptr when it has none.
    [[nodiscard]] static const std::string* Attribute(const TXmlElement& element,
                                                      std::string_view name);
};

// Reads the text (a UTF-8 byte-order mark at its start is skipped) into document. False, with
// "line N: what is wrong" in error and document emptied, when it is not well-formed XML of
// the kind described above.
[[nodiscard]] bool ReadXml(std::string_view text, TXmlDocument& document, std::string& error);

// True when the text starts, after an optional UTF-8 byte-order mark and white space, with
// '<': the XML files among the hypnogram forms (no text form starts so).
bool LooksLikeXml(std::string_view text);

} // namespace kestrel::tool
