/*
 * Checks that Document::parse builds a tree whose Element lookups match names by namespace URI,
 * whatever prefix the text used, and that text and attribute reads return the raw content. It also
 * checks that parse throws ParseError on entity tricks, on markup that is not well-formed XML, and
 * on input with no root element.
 */
#include "core/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace vidloom::xml {
namespace {

TEST(Xml, ElementsAreMatchedByNamespaceNotPrefix) {
    // Both response elements are in the DAV: namespace, the first through prefix a and the second
    // through a default xmlns, so a lookup by prefix would find only the first.
    const auto doc = Document::parse(R"(<?xml version="1.0"?><a:multistatus xmlns:a="DAV:" xmlns:x="urn:other">)"
                                     R"(<a:response><a:href> /dav/A%20B </a:href><x:href>other</x:href></a:response>)"
                                     R"(<response xmlns="DAV:"><href>second</href></response></a:multistatus>)");
    const Element root = doc.root();
    EXPECT_TRUE(root.is("multistatus", "DAV:"));
    EXPECT_FALSE(root.is("multistatus", "urn:other"));
    const auto responses = root.children("response", "DAV:");
    ASSERT_EQ(responses.size(), 2u);
    // text comes back as written: the spaces around the href and the percent escape are neither
    // trimmed nor decoded.
    EXPECT_EQ(responses[0].child("href", "DAV:")->text(), " /dav/A%20B ");
    EXPECT_EQ(responses[0].child("href", "urn:other")->text(), "other");
    EXPECT_EQ(responses[1].child("href", "DAV:")->text(), "second");
    // Asked by name alone, descendants ignores namespaces: the two DAV: hrefs plus the urn:other
    // one make three.
    EXPECT_EQ(root.descendants("href").size(), 3u);
    // child gives an empty result, not an exception, when no element has the name.
    EXPECT_FALSE(responses[1].child("missing"));
}

TEST(Xml, TextJoinsTextAndCdataAndAttributesAreRead) {
    const auto doc = Document::parse(
        R"(<rss xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><item>)"
        R"(<title>Big <![CDATA[Buck & Bunny]]></title>)"
        R"(<torznab:attr name="seeders" value="12"/><enclosure url="magnet:?xt=1"/></item></channel></rss>)");
    const auto items = doc.root().descendants("item");
    ASSERT_EQ(items.size(), 1u);
    // text joins the plain text with the CDATA contents, and the ampersand inside CDATA stays as
    // it is.
    EXPECT_EQ(items[0].child("title")->text(), "Big Buck & Bunny");
    // The element is written with a prefix but found through the URI that prefix is bound to.
    const auto attr = items[0].child("attr", "http://torznab.com/schemas/2015/feed");
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->attribute("name"), "seeders");
    EXPECT_EQ(attr->attribute("value"), "12");
    EXPECT_EQ(attr->attribute("missing"), std::nullopt);
    EXPECT_EQ(items[0].child("enclosure")->attribute("url"), "magnet:?xt=1");
}

TEST(Xml, HostileOrBrokenTextIsRefused) {
    // Builds nine nested entities, each referring ten times to the one below, so expanding lol9 in
    // full would give 10^9 copies of "lol", about three billion bytes.
    std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
    for (int level = 1; level <= 9; ++level) {
        laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) laughs += "&lol" + (level == 1 ? std::string() : std::to_string(level - 1)) + ";";
        laughs += "\">";
    }
    laughs += "]><lolz>&lol9;</lolz>";
    // The expansion bomb, an external SYSTEM entity, HTML whose unclosed br is not well-formed
    // XML, empty input, and text with no element at all.
    const std::string cases[] = {
        laughs,
        R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY f SYSTEM "file:///etc/passwd">]><x>&f;</x>)",
        "<html><body>Not a feed<br></body></html>",
        "",
        "just text",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(Document::parse(text), ParseError) << text.substr(0, 60);
    }
}

}  // namespace
}  // namespace vidloom::xml
