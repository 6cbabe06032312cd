#pragma once
// A poster drawn by the server for a show that has neither artwork nor a frame to give: its title on a colour of
// its own, as an SVG picture. The picture stands alone (no script, no font, nothing fetched), so it is safe to show
// under any Content-Security-Policy and when opened on its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vidloom::playback {

// Poster proportions (2:3), in the picture's own units.
inline constexpr int TITLE_CARD_WIDTH = 400;
inline constexpr int TITLE_CARD_HEIGHT = 600;

// The title's lines on the card: broken between words, a word too long for a line cut, at most a few lines with
// "…" ending the last when the title does not fit. Characters are counted as Unicode code points.
std::vector<std::string> title_card_lines(std::string_view title);

// The colour a title gets, as "#rrggbb": the same title always gets the same colour (letter case ignored), and
// titles spread over the hues, dark enough for white text to be read on it.
std::string title_card_colour(std::string_view title);

// The whole SVG document of a title's card. The title is written as XML text: markup characters escaped, broken
// UTF-8 repaired and characters XML does not allow left out, so any title gives a well-formed document.
std::string title_card_svg(std::string_view title);

}  // namespace vidloom::playback
