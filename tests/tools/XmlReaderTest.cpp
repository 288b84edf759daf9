// The XML reader of kestrel-tool: what it reads, the messages of malformed documents, and
// documents nested deeper than any call stack would take.

#include "tools/kestrel-tool/XmlReader.h"

#include <string>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

// Strings go through ReadXml, and the tests check either the elements that land in the
// TXmlDocument or the exact error message. Root, Child, Children and Attribute are the lookups
// used on a document that was read. Besides one well-formed text there are a table of malformed
// ones, a nesting a million deep, and LooksLikeXml, which judges a text by how it begins.
TEST(XmlReaderTest, ReadsElementsAttributesTextAndReferences) {
    const std::string text = "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<!DOCTYPE Study SYSTEM \"study.dtd\">\r\n"
                             "<!-- scored by <hand> & checked -->\r\n"
                             "<Study id='n&amp;1' kind=\"a&#9;b\">\r\n"
                             "  <Name>Tom &lt;&gt; &apos;&quot; &#65;&#x263a;</Name>\r\n"
                             "  <Note><![CDATA[<b>&amp;</b>]]> and\r\nmore</Note>\r\n"
                             "  <Empty/><Name a = \"x\" >second</Name>\r\n"
                             "</Study>\r\n"
                             "<!-- after the root -->\n";
    TXmlDocument document;
    std::string error;
    ASSERT_TRUE(ReadXml(text, document, error)) << error;
    const TXmlElement& root = document.Root();
    EXPECT_EQ(root.Name, "Study");
    EXPECT_EQ(root.Line, 4);
    // Attribute gives null for a name the element lacks, so this is checked before the value is
    // dereferenced.
    ASSERT_NE(TXmlDocument::Attribute(root, "id"), nullptr);
    EXPECT_EQ(*TXmlDocument::Attribute(root, "id"), "n&1");
    EXPECT_EQ(*TXmlDocument::Attribute(root, "kind"), "a b"); // a tab is a space in a value
    EXPECT_EQ(TXmlDocument::Attribute(root, "other"), nullptr);

    const TXmlElement* name = document.Child(root, "Name");
    ASSERT_NE(name, nullptr);
    // &#65; is a decimal reference to "A", and &#x263a; a hexadecimal one to U+263A, which is the
    // three bytes E2 98 BA in UTF-8.
    EXPECT_EQ(name->Text, "Tom <> '\" A\xe2\x98\xba");
    EXPECT_EQ(name->Line, 5);
    const TXmlElement* note = document.Child(root, "Note");
    ASSERT_NE(note, nullptr);
    // The CDATA section and the text after it are joined into one string.
    EXPECT_EQ(note->Text, "<b>&amp;</b> and\nmore"); // CDATA as written, CR LF as LF
    EXPECT_EQ(document.Child(root, "Missing"), nullptr);

    // Children keeps document order, so index 1 is the Name after Empty.
    const auto names = document.Children(root, "Name");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1]->Text, "second");
    EXPECT_EQ(names[1]->Line, 8); // the note spans lines 6 and 7
    EXPECT_EQ(*TXmlDocument::Attribute(*names[1], "a"), "x");
    EXPECT_EQ(document.Child(root, "Empty")->Text, "");
}

TEST(XmlReaderTest, MalformedDocumentsGetTheirLineAndReason) {
    const struct {
        const char* Name;
        std::string Text;
        const char* Error;
    } rows[] = {
        {"unclosed at the end", "<a>\n<b>\n</b>\n",
         "line 1: <a> is not closed before the end of the file"},
        {"mismatched end tag", "<a>\n<b>\n</a>",
         "line 3: </a> where <b> of line 2 is to be closed"},
        {"end tag without start", "<a/>\n</a>", "line 2: </a> without an open element"},
        {"unknown entity", "<a>\n&nbsp;</a>",
         "line 2: unknown entity &nbsp; (only &lt; &gt; &amp; &apos; &quot; and character "
         "references such as &#65; are read)"},
        {"bare ampersand", "<a>fish & chips</a>",
         "line 1: '&' that starts no reference (write &amp; for the character)"},
        {"reference beyond Unicode", "<a>&#x110000;</a>",
         "line 1: &#x110000; is no character reference"},
        {"reference to NUL", "<a>&#0;</a>", "line 1: &#0; is no character reference"},
        {"entity defined in the document", "<!DOCTYPE a [\n<!ENTITY x \"xx\">\n]>\n<a>&x;</a>",
         "line 1: document type declaration with internal declarations (no entity other than the "
         "predefined ones is read)"},
        {"unclosed comment", "<a>\n<!-- note\n</a>", "line 2: comment not closed by \"-->\""},
        {"unclosed CDATA", "<a><![CDATA[x</a>", "line 1: CDATA section not closed by \"]]>\""},
        {"unclosed start tag", "<a\n x=\"1\"", "line 1: start tag <a not closed by '>'"},
        {"unquoted attribute", "<a x=1/>", "line 1: in <a>: the value of x is not in quotes"},
        {"duplicate attribute", "<a x='1' x='2'/>", "line 1: in <a>: attribute x given twice"},
        {"'<' in an attribute", "<a x='<'/>", "line 1: in <a>: '<' in the value of x (write &lt;)"},
        {"attributes not apart", "<a x='1'y='2'/>",
         "line 1: in <a>: 'y' where a blank, an attribute, '>' or \"/>\" belongs"},
        {"'<' that starts no tag", "<a>1 < 2</a>",
         "line 1: '<' that starts no tag (write &lt; for the character)"},
        {"text before the root", "stages\n<a/>", "line 1: text before the root element"},
        {"text after the root", "<a/>\n\nW", "line 3: text after the root element"},
        {"two roots", "<a/>\n<b/>", "line 2: a second root element <b>"},
        {"no element", "<?xml version=\"1.0\"?>\n", "line 2: no root element"},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xe9</a>",
         "line 1: the encoding \"ISO-8859-1\" is not read: save the file as UTF-8"},
        {"UTF-16", std::string("\xff\xfe<\0a\0/\0>\0", 10),
         "line 1: the file is UTF-16: save it as UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TXmlDocument document;
        std::string error;
        EXPECT_FALSE(ReadXml(row.Text, document, error));
        EXPECT_EQ(error, row.Error);
        // Nothing half-read may remain, even where elements were already open when the error came,
        // as with the mismatched end tag.
        EXPECT_TRUE(document.Elements.empty());
    }
}

// A million nested elements: no call stack holds them, the flat list does.
TEST(XmlReaderTest, DeepNestingTakesNoStack) {
    constexpr int Depth = 1000000;
    std::string text;
    for (int i = 0; i < Depth; ++i)
        text += "<e>";
    text += "deepest";
    // The copy gets the end tags; text itself stays unclosed for the failing read below.
    std::string closed = text;
    for (int i = 0; i < Depth; ++i)
        closed += "</e>";
    TXmlDocument document;
    std::string error;
    ASSERT_TRUE(ReadXml(closed, document, error)) << error;
    ASSERT_EQ(document.Elements.size(), static_cast<std::size_t>(Depth));
    // Elements stand in the order of their start tags, so the last one is the innermost.
    EXPECT_EQ(document.Elements.back().Text, "deepest");
    EXPECT_FALSE(ReadXml(text, document, error));
    EXPECT_EQ(error, "line 1: <e> is not closed before the end of the file");
}

TEST(XmlReaderTest, LooksLikeXmlByItsFirstCharacter) {
    EXPECT_TRUE(LooksLikeXml("<?xml version=\"1.0\"?><a/>"));
    // A byte order mark and blanks before the first '<' are passed over.
    EXPECT_TRUE(LooksLikeXml("\xef\xbb\xbf \r\n\t<PSGAnnotation>"));
    EXPECT_FALSE(LooksLikeXml("onset\tduration\tstage\n"));
    // A '<' on a later line does not count, so a plain list of stages is not taken for XML.
    EXPECT_FALSE(LooksLikeXml("W\n<N2>\n"));
    // Blanks alone leave no first character to judge by.
    EXPECT_FALSE(LooksLikeXml(" \n"));
    EXPECT_TRUE(LooksLikeXml(std::string("\xff\xfe<\0", 4))); // UTF-16, refused by ReadXml
}

} // namespace
