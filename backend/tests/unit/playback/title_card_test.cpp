/*
 * Checks the three title-card helpers from the outside. title_card_lines wraps a title into lines,
 * and the cases expect no more than five lines of at most fourteen characters. title_card_colour
 * maps a title to a hex colour that ignores case. title_card_svg builds an SVG document around
 * those lines. The SVG tests parse the output with the project's XML reader, so they check the
 * element tree rather than the raw string. Each table-driven test names its case with
 * SCOPED_TRACE, so a failure points at that case.
 */
#include "playback/title_card.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/unicode.h"
#include "core/xml.h"

namespace vidloom::playback {
namespace {

// The SVG namespace that the root and its children must be in. A namespaced lookup fails if the
// output leaves out the xmlns declaration.
constexpr std::string_view SVG_NS = "http://www.w3.org/2000/svg";

// Width is counted in code points: the accented first line is 14 characters but more bytes. A word
// too long for any line is cut into 14-character pieces. The overflow case keeps five lines and
// ends the fifth with the ellipsis. A blank title gives no lines at all.
TEST(TitleCardLines, BreakBetweenWordsCutLongWordsAndEndWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string title;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one short line", "Test Show", {"Test Show"}},
        {"spaces of any kind collapse", "  Test \t Show\n", {"Test Show"}},
        {"words that fill a line", "The Quick Brown Fox Jumps", {"The Quick", "Brown Fox", "Jumps"}},
        {"a word longer than a line",
         "Supercalifragilisticexpialidocious",
         {"Supercalifragi", "listicexpialid", "ocious"}},
        {"characters, not bytes", "Élan à l'école d'été", {"Élan à l'école", "d'été"}},
        {"too many lines",
         "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen",
         {"one two three", "four five six", "seven eight", "nine ten", "eleven twelve…"}},
        {"nothing to write", "   ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(title_card_lines(c.title), c.lines);
    }
}

// Titles differing only in case must share a colour. 200 distinct titles must give more than 100
// distinct colours, so the mapping spreads out instead of clustering.
TEST(TitleCardColour, OneColourPerTitleSpreadOverHuesAndDarkEnoughForWhiteText) {
    EXPECT_EQ(title_card_colour("Test Show"), title_card_colour("TEST SHOW"));
    std::set<std::string> colours;
    for (int i = 0; i < 200; ++i) {
        const std::string colour = title_card_colour("Show " + std::to_string(i));
        ASSERT_EQ(colour.size(), 7u);
        ASSERT_EQ(colour[0], '#');
        colours.insert(colour);
        // WCAG 2.1's contrast of white text on the colour: at least 4.5 to 1.
        double luminance = 0;
        // Relative-luminance weights for red, green and blue, applied to the linearised channels.
        const double weights[] = {0.2126, 0.7152, 0.0722};
        for (int channel = 0; channel < 3; ++channel) {
            // Each channel is two hex digits at offsets 1, 3 and 5 after the '#', scaled into
            // 0..1.
            const double value = std::stoi(colour.substr(1 + 2 * channel, 2), nullptr, 16) / 255.0;
            // The sRGB transfer curve as WCAG gives it: small values are linear and the rest
            // follow the 2.4 power.
            const double linear = value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
            luminance += weights[channel] * linear;
        }
        // White has luminance 1, so its contrast is (1 + 0.05) / (L + 0.05). A result of 4.5 or
        // more means L is at most about 0.183.
        EXPECT_GE(1.05 / (luminance + 0.05), 4.5) << colour;
    }
    EXPECT_GT(colours.size(), 100u);
}

// Any title, however hostile, gives a well-formed SVG document that carries it as text.
TEST(TitleCardSvg, AnyTitleGivesWellFormedXmlThatCarriesIt) {
    struct Case {
        const char* name;
        std::string title;
        std::string shown;  // what the <title> element reads as
    };
    // The control-character string gets an explicit length of 6 so it holds exactly those bytes,
    // and each control byte is expected back as a space. Broken UTF-8 sequences come back as
    // replacement characters and non-characters are dropped, so the text stays legal XML.
    // Entity-like text must read literally, so its ampersands are escaped rather than passed
    // through.
    const Case cases[] = {
        {"markup characters", "Tom & Jerry <\"Classics\"> 'n' ]]>", "Tom & Jerry <\"Classics\"> 'n' ]]>"},
        {"an attempt at a script", "</title><script>alert(1)</script>", "</title><script>alert(1)</script>"},
        {"control characters",
         std::string("A\x01"
                     "B\x1F"
                     "C\x7F",
                     6),
         "A B C "},
        {"broken UTF-8", "Caf\xC3 \xE2\x82", "Caf\xEF\xBF\xBD \xEF\xBF\xBD"},
        {"non-characters", "X\xEF\xBF\xBEY\xEF\xBF\xBF", "XY"},
        {"an entity reference", "&amp; &#0; &lt;", "&amp; &#0; &lt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg = title_card_svg(c.title);
        const auto document = xml::Document::parse(svg);
        const auto root = document.root();
        EXPECT_TRUE(root.is("svg", SVG_NS));
        EXPECT_EQ(root.attribute("viewBox"), "0 0 400 600");
        ASSERT_TRUE(root.child("title", SVG_NS));
        EXPECT_EQ(root.child("title", SVG_NS)->text(), c.shown);
        // A title that closes <title> and opens <script> must still produce no script element
        // anywhere in the tree.
        EXPECT_TRUE(root.descendants("script").empty());
        // Nothing is fetched: the one reference is to the card's own gradient.
        EXPECT_EQ(svg.find("href"), std::string::npos);
        // The first "url(" must be the gradient's. The search that starts just past it must find
        // no second one.
        EXPECT_EQ(svg.find("url("), svg.find("url(#shade)"));
        EXPECT_EQ(svg.find("url(", svg.find("url(") + 1), std::string::npos);
    }
}

// The tspan elements carry, in order, the same lines that title_card_lines gives for this title.
TEST(TitleCardSvg, TheLinesAreTheTextAndALongTitleStaysBounded) {
    const auto document = xml::Document::parse(title_card_svg("The Quick Brown Fox Jumps"));
    std::vector<std::string> lines;
    for (const auto& line : document.root().descendants("tspan", SVG_NS)) lines.push_back(line.text());
    EXPECT_EQ(lines, (std::vector<std::string>{"The Quick", "Brown Fox", "Jumps"}));

    // A 100000-character title must still give under 3000 bytes of SVG, with the <title> text cut
    // to 200 code points.
    const std::string huge(100000, 'x');
    const std::string svg = title_card_svg(huge);
    EXPECT_LT(svg.size(), 3000u);
    EXPECT_EQ(unicode::count_code_points(xml::Document::parse(svg).root().child("title", SVG_NS)->text()), 200u);
}

}  // namespace
}  // namespace vidloom::playback
