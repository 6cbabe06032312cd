/*
 * Draws a standalone SVG poster for a title. xml_safe makes the text valid XML, title_card_lines
 * wraps its words into at most five short lines, and title_card_svg sizes the font from the
 * longest line and centres the lines vertically. Both gradient colours come from a hash of the
 * lower-cased title, and every piece of title text is escaped before it enters the markup.
 */
#include "playback/title_card.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "core/unicode.h"

namespace vidloom::playback {

namespace {

// Counted in code points. A full 14-character line gives the font size 320 / (0.6 × 14) = 38 in
// title_card_svg.
constexpr size_t MAX_LINE_CHARACTERS = 14;
constexpr size_t MAX_LINES = 5;
// The card's <title>: the full name for whoever opens the picture on its own, within reason.
constexpr size_t MAX_TITLE_CHARACTERS = 200;
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

// Valid UTF-8 that XML 1.0 accepts as text: control characters become spaces (they only ever separate words) and
// the two non-characters U+FFFE and U+FFFF are left out.
std::string xml_safe(std::string_view title) {
    // Repairing first means the byte tests below see valid UTF-8, where bytes below 0x80 are
    // always whole characters, so the control test never splits a multi-byte character.
    const std::string repaired = unicode::repair(title);
    std::string out;
    out.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size(); ++i) {
        const auto byte = static_cast<unsigned char>(repaired[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += ' ';
        } else if (byte == 0xEF && i + 2 < repaired.size() && repaired[i + 1] == '\xBF' &&
                   (repaired[i + 2] == '\xBE' || repaired[i + 2] == '\xBF')) {
            // With the loop's own ++i this skips all three bytes of the character.
            i += 2;
        } else {
            out += repaired[i];
        }
    }
    return out;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Splits on spaces only, collapsing runs of them; the tabs and newlines that xml_safe turned into
// spaces therefore separate words too. Empty text gives no words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(text.find(' ', start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

uint32_t fnv1a(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// HSL (hue in degrees, saturation and lightness from 0 to 1) as "#rrggbb".
std::string hsl_colour(double hue, double saturation, double lightness) {
    // Example for title_card_colour at hue 0: chroma = 0.6 × 0.42 = 0.252 and m = 0.174, so red =
    // round(0.426 × 255) = 109 and green = blue = round(0.174 × 255) = 44, giving "#6d2c2c".
    const double chroma = (1 - std::fabs(2 * lightness - 1)) * saturation;
    const double sector = std::fmod(hue, 360.0) / 60.0;
    const double x = chroma * (1 - std::fabs(std::fmod(sector, 2.0) - 1));
    const std::array<std::array<double, 3>, 6> sectors = {
        {{chroma, x, 0}, {x, chroma, 0}, {0, chroma, x}, {0, x, chroma}, {x, 0, chroma}, {chroma, 0, x}}};
    const auto& rgb = sectors[static_cast<size_t>(std::clamp(sector, 0.0, 5.999))];
    const double m = lightness - chroma / 2;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround((rgb[0] + m) * 255)),
                  static_cast<int>(std::lround((rgb[1] + m) * 255)), static_cast<int>(std::lround((rgb[2] + m) * 255)));
    return text;
}

// Lower-casing makes "ALIEN" and "alien" one hue; the remainder gives whole degrees from 0 to 359.
double hue_of(std::string_view title) { return static_cast<double>(fnv1a(unicode::lower(title)) % 360); }

}  // namespace

// Greedy wrapping: a word joins the current line when line, space and word fit in 14 code points.
// Example: "The Quick Brown Fox" gives "The Quick", then 9 + 1 + 5 = 15 starts a new line, "Brown
// Fox".
std::vector<std::string> title_card_lines(std::string_view title) {
    std::vector<std::string> lines;
    std::string line;
    auto end_line = [&] {
        if (!line.empty()) lines.push_back(std::move(line));
        line.clear();
    };
    for (std::string word : words_of(xml_safe(title))) {
        size_t length = unicode::count_code_points(word);
        if (!line.empty() && unicode::count_code_points(line) + 1 + length <= MAX_LINE_CHARACTERS) {
            line += " " + word;
            continue;
        }
        end_line();
        // A word longer than a line is cut where the line ends.
        while (length > MAX_LINE_CHARACTERS && lines.size() <= MAX_LINES) {
            // Cut by code points but erased by the piece's byte length, so multi-byte characters
            // stay whole; a 30-character word gives two full lines and a 2-character remainder
            // that becomes the current line.
            const std::string_view piece = unicode::first_code_points(word, MAX_LINE_CHARACTERS);
            lines.emplace_back(piece);
            word.erase(0, piece.size());
            length -= MAX_LINE_CHARACTERS;
        }
        line = std::move(word);
        if (lines.size() > MAX_LINES) break;  // the rest would not be shown
    }
    end_line();
    // More than five lines means the title did not fit: the fifth is cut to 13 code points, loses
    // trailing spaces and ends in ELLIPSIS. A title of exactly five lines gets no ELLIPSIS.
    if (lines.size() > MAX_LINES) {
        lines.resize(MAX_LINES);
        std::string& last = lines.back();
        last = std::string(unicode::first_code_points(last, MAX_LINE_CHARACTERS - 1));
        while (!last.empty() && last.back() == ' ') last.pop_back();
        last += ELLIPSIS;
    }
    return lines;
}

std::string title_card_colour(std::string_view title) { return hsl_colour(hue_of(title), 0.42, 0.30); }

std::string title_card_svg(std::string_view title) {
    const std::vector<std::string> lines = title_card_lines(title);
    // Starting at 1 avoids dividing by zero for a title with no words.
    size_t longest = 1;
    for (const auto& line : lines) longest = std::max(longest, unicode::count_code_points(line));
    // A bold sans-serif letter is about 0.6 of its size wide; the text keeps a margin of 40 on each side.
    const int size = std::clamp(static_cast<int>(320 / (0.6 * static_cast<double>(longest))), 28, 64);
    const int line_height = size * 6 / 5;
    const int block = line_height * static_cast<int>(lines.size());
    // Example with two 9-character lines: size = 320 / 5.4 = 59, line height 70, block 140, first
    // baseline (600 − 140) / 2 + 59 = 289.
    const int first_baseline = (TITLE_CARD_HEIGHT - block) / 2 + size;
    const std::string width = std::to_string(TITLE_CARD_WIDTH), height = std::to_string(TITLE_CARD_HEIGHT);
    const std::string centre = std::to_string(TITLE_CARD_WIDTH / 2);
    // Cut to length before escaping, so no entity is split.
    const std::string name = escaped(std::string(unicode::first_code_points(xml_safe(title), MAX_TITLE_CHARACTERS)));

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
           "\" viewBox=\"0 0 " + width + " " + height + "\">";
    svg += "<title>" + name + "</title>";
    svg += "<defs><linearGradient id=\"shade\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
           title_card_colour(title) + "\"/><stop offset=\"1\" stop-color=\"" +
           hsl_colour(hue_of(title) + 35, 0.45, 0.13) + "\"/></linearGradient></defs>";
    svg += "<rect width=\"" + width + "\" height=\"" + height + "\" fill=\"url(#shade)\"/>";
    // A bar 56 wide centred on the card, 28 above the first line's top (its baseline less one font
    // size).
    svg += "<rect x=\"" + std::to_string(TITLE_CARD_WIDTH / 2 - 28) + "\" y=\"" +
           std::to_string(first_baseline - size - 28) + "\" width=\"56\" height=\"6\" rx=\"3\" fill=\"#ffffff\" " +
           "fill-opacity=\"0.55\"/>";
    svg +=
        "<text font-family=\"system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif\" font-weight=\"700\" "
        "font-size=\"" +
        std::to_string(size) + "\" fill=\"#ffffff\" text-anchor=\"middle\">";
    for (size_t i = 0; i < lines.size(); ++i) {
        svg += "<tspan x=\"" + centre + "\" y=\"" + std::to_string(first_baseline + line_height * static_cast<int>(i)) +
               "\">" + escaped(lines[i]) + "</tspan>";
    }
    svg += "</text></svg>";
    return svg;
}

}  // namespace vidloom::playback
