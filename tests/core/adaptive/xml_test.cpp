/*
 * Checks the XML reader that the manifest and TTML parsers sit on. It builds a flat node table
 * where each element has a name, a first_child, a next_sibling and an inner_end offset into the
 * text, and helpers read attributes and text from a node index. The tests pin its tolerance rules:
 * an unclosed child is closed by its parent, prefixes are cut from element and attribute names,
 * stray end tags are ignored, and the node count is capped. Text with no element gives nullopt
 * instead of an empty document.
 */
#include <gtest/gtest.h>

#include "adaptive/xml.h"

namespace {

std::string name_of(const xml::Document& d, uint32_t n) { return std::string(d.name(n)); }

TEST(XmlReader, EmptyOrElementlessTextsGiveNone) {
    // A declaration, a comment, bare text or a DOCTYPE alone has no element.
    for (const char* text : {"", "<?xml version=\"1.0\"?>", "<!-- only -->", "just text", "<!DOCTYPE x>"})
        EXPECT_FALSE(xml::parse(text)) << text;
}

TEST(XmlReader, UnclosedChildIsClosedByItsParent) {
    const std::string text = "<a><b></a><c/>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->nodes.size(), 3u);
    // inner_end is the offset where </a> starts, 6, and b, left open, ends there too.
    EXPECT_EQ(d->nodes[0].inner_end, 6u);
    EXPECT_EQ(d->nodes[1].inner_end, 6u);
    // Because </a> also closed b, c becomes a's next sibling and not b's child.
    EXPECT_EQ(d->nodes[0].next_sibling, 2u);
    EXPECT_EQ(d->nodes[0].first_child, 1u);
}

TEST(XmlReader, PrefixesAreCutAndEndTagsMatchByLocalName) {
    // </q:Period> closes p:Period because only local names are compared, and </stray> matches
    // nothing open, so it is ignored.
    const std::string text = "<p:Period><x/></q:Period><Other/></stray>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(name_of(*d, 0), "Period");
    EXPECT_EQ(d->nodes[0].next_sibling, 2u);
    EXPECT_EQ(name_of(*d, 2), "Other");
}

TEST(XmlReader, TextIsTheFirstRunOnly) {
    const std::string text = "<a>\n  <b/>late</a>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    // text reads only the run before the first child, which here is whitespace and gives empty, so
    // late is never seen. node_text is the raw inner text.
    EXPECT_EQ(xml::text(*d, 0), "");
    EXPECT_EQ(xml::node_text(*d, 0), "\n  <b/>late");
}

TEST(XmlReader, CdataReplacesTheTextAndIsDecoded) {
    const std::string text = "<a>chars<![CDATA[x &amp; y]]></a>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    // The CDATA section takes the place of chars, and its content is entity-decoded.
    EXPECT_EQ(xml::text(*d, 0), "x & y");
}

TEST(XmlReader, Attributes) {
    const std::string text = "<a v=\"1>2\" xml:lang='en' xmlns:p=\"urn\" dup=1 dup=2 bare n=unq other val=\"open/>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    // A > inside quotes does not end the tag.
    EXPECT_EQ(xml::attr(*d, 0, "v"), "1>2");
    // Prefixes are cut from attribute names too, so xml:lang is found as lang and xmlns:p as p.
    EXPECT_EQ(xml::attr(*d, 0, "lang"), "en");
    EXPECT_EQ(xml::attr(*d, 0, "p"), "urn");
    // When a name is repeated, the first value wins.
    EXPECT_EQ(xml::attr(*d, 0, "dup"), "1");
    // A name with no = has no value.
    EXPECT_EQ(xml::attr(*d, 0, "bare"), std::nullopt);
    EXPECT_EQ(xml::attr(*d, 0, "n"), "unq");
    EXPECT_EQ(xml::attr(*d, 0, "val"), "open/>");  // the tag never closes
}

TEST(XmlReader, EntityDecoding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#x41;&#65;&#+65;&#x+41;", "AAAA"},
        {"&#-65;", "&#-65;"},
        {"&#x;", "&#x;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&AMP;", "&AMP;"},
        {"&nbsp;", "&nbsp;"},
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"&#00000000065;", "&#00000000065;"},
        {"&amp;lt;", "&lt;"},
    };
    // Hex and decimal references decode, with an optional +. Negative, empty, surrogate, above
    // U+10FFFF, wrong-case, unknown and over-long references stay as written, and decoding runs
    // only once.
    for (const Case& c : cases) EXPECT_EQ(xml::decode_entities(c.in), std::string(c.out)) << c.in;
    // &#0; decodes to a single byte instead of being dropped.
    EXPECT_EQ(xml::decode_entities("&#0;").size(), 1u);
    EXPECT_EQ(xml::decode_entities("&#1234567890;"), "&#1234567890;");
    // A name with non-ASCII bytes is left untouched.
    EXPECT_EQ(xml::decode_entities("&\xE4\xB8\xADxxxxxxxx;"), "&\xE4\xB8\xADxxxxxxxx;");
}

TEST(XmlReader, NodeLimitKeepsTheFirstElements) {
    std::string text = "<r>";
    // The root plus kMaxNodes children is one node over the limit, and the last child is the one
    // dropped.
    for (size_t i = 0; i < xml::kMaxNodes; ++i) text += "<e/>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nodes.size(), xml::kMaxNodes);
    EXPECT_EQ(name_of(*d, uint32_t(xml::kMaxNodes - 1)), "e");
}

TEST(XmlReader, DeepNestingKeepsEveryElement) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "<d>";
    for (int i = 0; i < 100; ++i) text += "</d>";
    const auto d = xml::parse(text);
    ASSERT_TRUE(d);
    // At 100 levels nothing is dropped.
    EXPECT_EQ(d->nodes.size(), 100u);
}

}  // namespace
