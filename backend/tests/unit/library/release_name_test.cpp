/*
 * Tests parse_release_name, which reads a file or release name into a title, an optional year and
 * season, a list of episodes, a type of movie or episode, a sample flag and an air date. A large
 * table of real-looking names is checked field by field; random and very long inputs are checked
 * only against rules any answer must keep. append_json_string, which writes a string as a JSON
 * literal, is checked on invalid and control bytes, and run_parse_name, which turns each input
 * line into one JSON object per output line, on line endings, empty lines and long lines.
 */
#include "library/release_name.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vidloom::library {
namespace {

// expect_case turns NO into std::nullopt, so the table can never expect a year or season of -1
// itself.
constexpr int NO = -1;  // no year / no season expected

// One row of the table: the input name and every field parse_release_name must give for it.
struct Case {
    const char* name;
    const char* title;
    // NO or the expected year; a four-digit season counts as the year as well, so
    // "Show.Name.S2024E05.mkv" expects 2024 for both year and season.
    int year;
    // NO or the expected season; a season pack such as S03 sets this and leaves episodes empty.
    int season;
    // Episodes in order with ranges expanded: "S01E01-03" gives {1, 2, 3} and "Cap.101_110" ten
    // episodes, while the backward range "S01E05-E03" keeps only 5.
    std::vector<int> episodes;
    // Either M or E from below.
    const char* type;
    // Defaults to false, so only rows for samples and extras such as trailers, deleted scenes,
    // featurettes or "S01Extras" set it.
    bool sample = false;
};

// Short names that keep the table rows narrow; expect_case compares them with p.type as strings.
const char* const M = "movie";
const char* const E = "episode";

// clang-format off
const std::vector<Case> CASES = {
    // Movies: dotted, spaced, underscored, bracketed years, tags of every family.
    {"The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", "The Matrix", 1999, NO, {}, M},
    {"The Matrix (1999).mkv", "The Matrix", 1999, NO, {}, M},
    {"The_Matrix_1999_720p.mp4", "The Matrix", 1999, NO, {}, M},
    {"The Matrix [1999] [1080p].mkv", "The Matrix", 1999, NO, {}, M},
    {"Inception.2010.2160p.UHD.BluRay.REMUX.HDR10.HEVC.DTS-HD.MA.5.1-GROUP.mkv", "Inception", 2010, NO, {}, M},
    {"Dune.Part.Two.2024.2160p.WEB-DL.DDP5.1.Atmos.DV.HDR.H.265-FLUX.mkv", "Dune Part Two", 2024, NO, {}, M},
    {"Oppenheimer.2023.1080p.BluRay.x264.DTS-HD.MA.5.1-SPARKS", "Oppenheimer", 2023, NO, {}, M},
    {"Movie.Title.2010.PROPER.REPACK.EXTENDED.1080p.WEB-DL.DD5.1.H.264-GRP.mkv", "Movie Title", 2010, NO, {}, M},
    {"Heat.1995.Remastered.1080p.BluRay.x265.10bit.AAC5.1-RARBG.mkv", "Heat", 1995, NO, {}, M},
    {"Alien.1979.Directors.Cut.720p.BrRip.x264.mp4", "Alien", 1979, NO, {}, M},
    {"Blade.Runner.1982.The.Final.Cut.1080p.BluRay.mkv", "Blade Runner", 1982, NO, {}, M},
    {"Avatar 2009 EXTENDED 1080p BluRay x264 AAC.mp4", "Avatar", 2009, NO, {}, M},
    {"Parasite.2019.KOREAN.1080p.WEBRip.x264.AAC2.0.mkv", "Parasite", 2019, NO, {}, M},
    {"Amelie.2001.FRENCH.720p.BluRay.x264.mkv", "Amelie", 2001, NO, {}, M},
    {"The.Irishman.2019.NF.WEB-DL.1080p.DDP5.1.x264.mkv", "The Irishman", 2019, NO, {}, M},
    {"Joker.2019.IMAX.2160p.UHD.BluRay.x265.HDR10.TrueHD.7.1.Atmos.mkv", "Joker", 2019, NO, {}, M},
    {"Se7en.1995.1080p.BluRay.AVC.REMUX.mkv", "Se7en", 1995, NO, {}, M},
    {"Up.2009.720p.BluRay.x264.mkv", "Up", 2009, NO, {}, M},
    {"Her.2013.1080p.mkv", "Her", 2013, NO, {}, M},
    {"Cars 2 (2011).mkv", "Cars 2", 2011, NO, {}, M},
    {"Toy.Story.3.2010.1080p.BluRay.mkv", "Toy Story 3", 2010, NO, {}, M},
    {"Apollo.13.1995.1080p.BluRay.mkv", "Apollo 13", 1995, NO, {}, M},
    {"Ocean's Eleven (2001) [1080p].mkv", "Ocean's Eleven", 2001, NO, {}, M},
    {"Harry.Potter.and.the.Deathly.Hallows.Part.1.2010.1080p.mkv", "Harry Potter and the Deathly Hallows Part 1",
     2010, NO, {}, M},
    {"Mission Impossible - Fallout (2018).mkv", "Mission Impossible - Fallout", 2018, NO, {}, M},
    {"Spider-Man.2002.1080p.BluRay.mkv", "Spider-Man", 2002, NO, {}, M},
    {"Spider-Man.Into.the.Spider-Verse.2018.1080p.WEBRip.mkv", "Spider-Man Into the Spider-Verse", 2018, NO, {}, M},
    {"X-Men.Days.of.Future.Past.2014.720p.mkv", "X-Men Days of Future Past", 2014, NO, {}, M},
    {"E.T.the.Extra-Terrestrial.1982.1080p.mkv", "E.T. the Extra-Terrestrial", 1982, NO, {}, M},
    {"A.I.Artificial.Intelligence.2001.DVDRip.XviD.avi", "A.I. Artificial Intelligence", 2001, NO, {}, M},
    {"U.S.Marshals.1998.720p.mkv", "U.S. Marshals", 1998, NO, {}, M},
    {"Charlottes.Web.1973.1080p.BluRay.mkv", "Charlottes Web", 1973, NO, {}, M},
    {"Real.Steel.2011.1080p.BluRay.mkv", "Real Steel", 2011, NO, {}, M},
    {"French.Kiss.1995.DVDRip.avi", "French Kiss", 1995, NO, {}, M},
    {"The.Complete.Works.2015.WEB.x264.mkv", "The Complete Works", 2015, NO, {}, M},
    {"Movie.Title.FRENCH.WEB.x264-GRP.mkv", "Movie Title", NO, NO, {}, M},
    {"Movie.Title.1080p.WEB-DL.mkv", "Movie Title", NO, NO, {}, M},
    {"Movie Title [1080p] (2010).mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie Title (Director's Cut) (2010).mkv", "Movie Title", 2010, NO, {}, M},
    {"(2010) Movie Title.mkv", "Movie Title", 2010, NO, {}, M},
    {"Old.Movie.1925.DVDRip.avi", "Old Movie", 1925, NO, {}, M},
    {"Movie.Title.2010.HC.HDRip.XviD.AC3-EVO.avi", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.CAM.x264-GRP.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.1080p.HMAX.WEB-DL.DD5.1.H.264.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.MULTi.1080p.BluRay.x264.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.Hybrid.1080p.BluRay.DV.HDR10+.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.720p.Blu-Ray.DTS.x264.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.1080p.WEB-Rip.HEVC.mkv", "Movie Title", 2010, NO, {}, M},
    {"movie.title.2010.720p.bluray.x264-sparks.mkv", "movie title", 2010, NO, {}, M},
    {"MOVIE.TITLE.2010.720P.BLURAY.X264.MKV", "MOVIE TITLE", 2010, NO, {}, M},

    // Titles that contain a year or a number.
    {"2001 A Space Odyssey 1968.mkv", "2001 A Space Odyssey", 1968, NO, {}, M},
    {"2001.A.Space.Odyssey.1968.1080p.BluRay.mkv", "2001 A Space Odyssey", 1968, NO, {}, M},
    {"Blade Runner 2049 (2017).mkv", "Blade Runner 2049", 2017, NO, {}, M},
    {"Blade.Runner.2049.2017.1080p.WEB-DL.mkv", "Blade Runner 2049", 2017, NO, {}, M},
    {"Blade.Runner.2049.1080p.BluRay.mkv", "Blade Runner 2049", NO, NO, {}, M},
    {"1917.2019.mkv", "1917", 2019, NO, {}, M},
    {"1917 (2019) [2160p].mkv", "1917", 2019, NO, {}, M},
    {"2012.2009.1080p.mkv", "2012", 2009, NO, {}, M},
    {"1984.1984.DVDRip.avi", "1984", 1984, NO, {}, M},
    {"2012.mkv", "2012", NO, NO, {}, M},
    {"300.2006.720p.mkv", "300", 2006, NO, {}, M},
    {"21.Jump.Street.2012.1080p.mkv", "21 Jump Street", 2012, NO, {}, M},
    {"10.Cloverfield.Lane.2016.mkv", "10 Cloverfield Lane", 2016, NO, {}, M},
    {"Star.Wars.Episode.IV.A.New.Hope.1977.1080p.mkv", "Star Wars Episode IV A New Hope", 1977, NO, {}, M},

    // Episodes in every common spelling.
    {"Show.Name.S01E02.720p.HDTV.x264-LOL.mkv", "Show Name", NO, 1, {2}, E},
    {"Show Name S01E02.mkv", "Show Name", NO, 1, {2}, E},
    {"Show_Name_S01E02_720p.mkv", "Show Name", NO, 1, {2}, E},
    {"show.name.s1e2.avi", "show name", NO, 1, {2}, E},
    {"Show.Name.s01e02.mkv", "Show Name", NO, 1, {2}, E},
    {"Show Name - 1x02 - Episode Title.avi", "Show Name", NO, 1, {2}, E},
    {"Show.Name.1x02.avi", "Show Name", NO, 1, {2}, E},
    {"Show.Name.10x123.avi", "Show Name", NO, 10, {123}, E},
    {"Show.Name.S01.E03.mkv", "Show Name", NO, 1, {3}, E},
    {"Show Name S01 E03.mkv", "Show Name", NO, 1, {3}, E},
    {"[05x07] Show Name.mkv", "Show Name", NO, 5, {7}, E},
    {"Show Name [05x07].mkv", "Show Name", NO, 5, {7}, E},
    {"Show Name [S02E05] [720p].mkv", "Show Name", NO, 2, {5}, E},
    {"Show Name Season 1 Episode 2.mp4", "Show Name", NO, 1, {2}, E},
    {"Show.Name.Season.1.Episode.2.mkv", "Show Name", NO, 1, {2}, E},
    {"Show Name - Season 3 - Episode 10.mkv", "Show Name", NO, 3, {10}, E},
    {"Show Name Ep 02.mkv", "Show Name", NO, NO, {2}, E},
    {"Show.Name.Ep.02.mkv", "Show Name", NO, NO, {2}, E},
    {"Show.Name.Ep02.720p.mkv", "Show Name", NO, NO, {2}, E},
    {"Show.Name.E02.720p.mkv", "Show Name", NO, NO, {2}, E},
    {"Show Name Episode 12.mkv", "Show Name", NO, NO, {12}, E},
    {"Show.Name.S01E02v2.mkv", "Show Name", NO, 1, {2}, E},
    {"Show.Name.S2024E05.mkv", "Show Name", 2024, 2024, {5}, E},
    {"Show.Name.S01E1001.mkv", "Show Name", NO, 1, {1001}, E},
    {"Show.Name.S01E02.Episode.Title.720p.WEB.H264-GRP.mkv", "Show Name", NO, 1, {2}, E},
    {"Show.Name.2010.S01E02.mkv", "Show Name", 2010, 1, {2}, E},
    {"Show Name (2010) - S01E02 - Pilot.mkv", "Show Name", 2010, 1, {2}, E},
    {"Doctor.Who.2005.S10E01.1080p.mkv", "Doctor Who", 2005, 10, {1}, E},
    {"The.Office.US.S05E14.720p.mkv", "The Office", NO, 5, {14}, E},
    {"The.4400.S01E01.mkv", "The 4400", NO, 1, {1}, E},
    {"24.S08E01.720p.mkv", "24", NO, 8, {1}, E},
    {"9-1-1.S01E01.mkv", "9-1-1", NO, 1, {1}, E},
    {"Marvels.Agents.of.S.H.I.E.L.D.S01E01.720p.mkv", "Marvels Agents of S.H.I.E.L.D.", NO, 1, {1}, E},
    {"Mr.Robot.S02E01.mkv", "Mr Robot", NO, 2, {1}, E},
    {"Trailer.Park.Boys.S01E01.mkv", "Trailer Park Boys", NO, 1, {1}, E},
    {"Real.Time.with.Bill.Maher.S21E15.mkv", "Real Time with Bill Maher", NO, 21, {15}, E},
    {"Web.Therapy.S01E01.mkv", "Web Therapy", NO, 1, {1}, E},
    {"S01E01.mkv", "", NO, 1, {1}, E},
    {"Show.S02E01.hdtv.proper", "Show", NO, 2, {1}, E},
    {"Show.Name.S02E01.hdtv.repack", "Show Name", NO, 2, {1}, E},
    {"Breaking Bad - S05E14 - Ozymandias.mkv", "Breaking Bad", NO, 5, {14}, E},
    {"Breaking.Bad.S05E14.Ozymandias.1080p.BluRay.x264-ROVERS.mkv", "Breaking Bad", NO, 5, {14}, E},
    {"The.Walking.Dead.S10E22.A.Certain.Doom.1080p.AMZN.WEB-DL.DDP5.1.H.264-NTb.mkv", "The Walking Dead", NO, 10, {22},
     E},
    {"Show Name - Series 2 Episode 3.mkv", "Show Name", NO, 2, {3}, E},
    {"Show.Name.Saison.2.Episode.3.FRENCH.mkv", "Show Name", NO, 2, {3}, E},
    {"Show.Name.Staffel.2.Episode.3.GERMAN.DL.mkv", "Show Name", NO, 2, {3}, E},

    // Season packs: a season and no episode.
    {"Show.Name.S03.1080p.BluRay.x264-GROUP", "Show Name", NO, 3, {}, E},
    {"Show Name S03 COMPLETE 720p.mkv", "Show Name", NO, 3, {}, E},
    {"Show.Name.Season.2.1080p.WEB-DL", "Show Name", NO, 2, {}, E},
    {"Show Name Season 2", "Show Name", NO, 2, {}, E},
    {"Show.Name.Season02.720p", "Show Name", NO, 2, {}, E},
    {"Show Name (2010) Season 1-3 1080p", "Show Name", 2010, 1, {}, E},
    {"Show.Name.S01-S03.1080p.BluRay", "Show Name", NO, 1, {}, E},

    // Multi-episode files.
    {"Show.Name.S01E01E02.mkv", "Show Name", NO, 1, {1, 2}, E},
    {"Show.Name.S01E01E02E03.720p.mkv", "Show Name", NO, 1, {1, 2, 3}, E},
    {"Show.Name.S01E01-E03.mkv", "Show Name", NO, 1, {1, 2, 3}, E},
    {"Show.Name.S01E01-03.mkv", "Show Name", NO, 1, {1, 2, 3}, E},
    {"Show.Name.S04e07-08.mkv", "Show Name", NO, 4, {7, 8}, E},
    {"Show.Name.S01E01-S01E02.mkv", "Show Name", NO, 1, {1, 2}, E},
    {"Show.Name.S01E01.E02.mkv", "Show Name", NO, 1, {1, 2}, E},
    {"Show.Name.S01E05E07.mkv", "Show Name", NO, 1, {5, 7}, E},
    {"Show.Name.1x02.1x03.avi", "Show Name", NO, 1, {2, 3}, E},
    {"Show Name 16x03-05.avi", "Show Name", NO, 16, {3, 4, 5}, E},
    {"Show Name 5x44x45x46.avi", "Show Name", NO, 5, {44, 45, 46}, E},
    {"Show Name - 2x01-2x02 - Title.mkv", "Show Name", NO, 2, {1, 2}, E},
    {"Show.Name.S02E10-E12.720p.WEB.x264.mkv", "Show Name", NO, 2, {10, 11, 12}, E},
    {"Show.Name.S01E01-1080p.mkv", "Show Name", NO, 1, {1}, E},
    {"Show.Name.S01E05-E03.mkv", "Show Name", NO, 1, {5}, E},

    // Absolute numbering and anime.
    {"Title - 07.mkv", "Title", NO, NO, {7}, E},
    {"Title - 07v2.mkv", "Title", NO, NO, {7}, E},
    {"One_Piece_681_[720p].mp4", "One Piece", NO, NO, {681}, E},
    {"[SubsPlease] Jujutsu Kaisen - 07 [1080p].mkv", "Jujutsu Kaisen", NO, NO, {7}, E},
    {"[SubsPlease] Jujutsu Kaisen - 07 (1080p) [ABCD1234].mkv", "Jujutsu Kaisen", NO, NO, {7}, E},
    {"[Erai-raws] Boku no Hero Academia - 113 [1080p][Multiple Subtitle].mkv", "Boku no Hero Academia", NO, NO, {113},
     E},
    {"[HorribleSubs] One Piece - 1071 [720p].mkv", "One Piece", NO, NO, {1071}, E},
    {"[Group] Title 07 [1080p].mkv", "Title", NO, NO, {7}, E},
    {"[Group] Title [07][1080p].mkv", "Title", NO, NO, {7}, E},
    {"[Group]_Title_-_07_[1080p].mkv", "Title", NO, NO, {7}, E},
    {"[Group] Title - 01-02 [1080p].mkv", "Title", NO, NO, {1, 2}, E},
    {"[Group] Title S2 - 07 [1080p].mkv", "Title", NO, 2, {7}, E},
    {"[Group] Mob Psycho 100 - 05 [1080p].mkv", "Mob Psycho 100", NO, NO, {5}, E},
    {"Mob Psycho 100 - 05 [1080p].mkv", "Mob Psycho 100", NO, NO, {5}, E},
    {"[Group] Title (2019) - 07 [1080p].mkv", "Title", 2019, NO, {7}, E},
    {"[Judas] Shingeki no Kyojin - S04E01 [1080p][HEVC x265 10bit].mkv", "Shingeki no Kyojin", NO, 4, {1},
     E},
    {"[Group] Kimi no Na wa (2016) [BD 1080p].mkv", "Kimi no Na wa", 2016, NO, {}, M},

    // Bare numeric episode codes after a title: SEE / SSEE, or a lone zero-padded number.
    {"Show.Name.117.hdtv-grp.avi", "Show Name", NO, 1, {17}, E},
    {"Show.0307.PDTV.avi", "Show", NO, 3, {7}, E},
    {"Another Show 1203 720p.mkv", "Another Show", NO, 12, {3}, E},
    {"Show.07.PDTV.avi", "Show", NO, NO, {7}, E},
    {"Show.07v3.mkv", "Show", NO, NO, {7}, E},
    {"the.100.109.hdtv.mkv", "the 100", NO, 1, {9}, E},
    {"The.100.S02E03.mkv", "The 100", NO, 2, {3}, E},
    {"Film.1999.mkv", "Film", 1999, NO, {}, M},
    {"Film.Name.1080.x264.mkv", "Film Name", NO, NO, {}, M},
    {"Film.Name.720.mkv", "Film Name", NO, NO, {}, M},
    {"Film.Name.x.264.mkv", "Film Name", NO, NO, {}, M},
    {"Ocean's.11.720p.mkv", "Ocean's 11", NO, NO, {}, M},
    {"[Group] One Piece - 264 [1080p].mkv", "One Piece", NO, NO, {264}, E},

    // Episode numbers that lead the name.
    {"03-Show.Name.avi", "Show Name", NO, NO, {3}, E},
    {"[Group] 01 - Title [BD][720p].mp4", "Title", NO, NO, {1}, E},
    {"[Group] 06 Title II (720p AAC).mp4", "Title II", NO, NO, {6}, E},
    {"003-004. Show - Ep Name.avi", "Show", NO, NO, {3, 4}, E},
    {"01 - Ep Name.mkv", "", NO, NO, {1}, E},
    {"12 - Another Episode.mp4", "", NO, NO, {12}, E},
    {"[Grp] 112 - Long Show - The Return [1080p].mkv", "Long Show", NO, NO, {112}, E},

    // Season and episode words beyond English, roman and spelled-out season numbers, revisions.
    {"Show Name Episode 366v2.mkv", "Show Name", NO, NO, {366}, E},
    {"Show Name Saison 7.mkv", "Show Name", NO, 7, {}, E},
    {"Show Name Saison VII.mkv", "Show Name", NO, 7, {}, E},
    {"Show.Name.Saison.sept.FRENCH.mkv", "Show Name", NO, 7, {}, E},
    {"Show Name Temporada 2 Capitulo 5.mkv", "Show Name", NO, 2, {5}, E},
    {"Show.Staffel.3.Folge.4.GERMAN.mkv", "Show", NO, 3, {4}, E},
    {"Show Name Season II.mkv", "Show Name", NO, 2, {}, E},
    {"Show Name Season Two Episode 4.mkv", "Show Name", NO, 2, {4}, E},
    {"Show Name - 1x05 v2.mkv", "Show Name", NO, 1, {5}, E},

    // Counted forms and parts.
    {"Show.Name.2of5.720p.mkv", "Show Name", NO, NO, {2}, E},
    {"Documentary.Name.14.of.21.mkv", "Documentary Name", NO, NO, {14}, E},
    {"Show.Name.Season.2.1of4.mkv", "Show Name", NO, 2, {1}, E},
    {"Show Name Part 3.mkv", "Show Name", NO, NO, {3}, E},
    {"Show.Name.Part.1.and.Part.2.mkv", "Show Name", NO, NO, {1, 2}, E},
    {"Movie.Title.Part.II.2005.mkv", "Movie Title Part II", 2005, NO, {}, M},
    {"Hits.100.of.1999.mkv", "Hits 100 of", 1999, NO, {}, M},
    {"Count.9-1-1.of.9.mkv", "Count 9-1-1 of 9", NO, NO, {}, M},

    // Several whole episode codes joined by separators.
    {"Show Name S01E00 & S01E01 & S01E02.mkv", "Show Name", NO, 1, {0, 1, 2}, E},
    {"Show Name - S01E02 - S01E03 - S01E04 - Titles.mkv", "Show Name", NO, 1, {2, 3, 4}, E},
    {"Show Name - 1x02 - 1x03 - 1x04.avi", "Show Name", NO, 1, {2, 3, 4}, E},
    {"Show.Name.S01E01+02.mkv", "Show Name", NO, 1, {1, 2}, E},
    {"Show.Name.S01E01+E02+E03.mkv", "Show Name", NO, 1, {1, 2, 3}, E},
    {"Show.Name.S14E00.and.S14E01.mkv", "Show Name", NO, 14, {0, 1}, E},
    {"Show.Name.E01-E02.mkv", "Show Name", NO, NO, {1, 2}, E},
    {"Show Name - S01E02 - S02E05.mkv", "Show Name", NO, 1, {2}, E},

    // Episode-only and season-only codes.
    {"Show-s03-x01.avi", "Show", NO, 3, {1}, E},
    {"Show-x02-Title.avi", "Show", NO, NO, {2}, E},
    {"Show.S06xE01.mkv", "Show", NO, 6, {1}, E},
    {"Show Name Seasons 4 Complete.mkv", "Show Name", NO, 4, {}, E},
    {"Show.Name.1xAll.mkv", "Show Name", NO, 1, {}, E},
    {"Show Name Season 3of5 Complete.mkv", "Show Name", NO, 3, {}, E},
    {"Show.Name.S01Extras.mkv", "Show Name", NO, 1, {}, E, true},

    // Dates in every order make a dated episode and never a year.
    {"Show.2010.11.23.mkv", "Show", NO, NO, {}, E},
    {"Show Name 2010-11-23 Guest.mkv", "Show Name", NO, NO, {}, E},
    {"Show.Name.23.11.2010.mkv", "Show Name", NO, NO, {}, E},
    {"Show.Name.03-29-2012.mkv", "Show Name", NO, NO, {}, E},
    {"Show.S01E01.Ep.Name.(14-01-2008).mkv", "Show", NO, 1, {1}, E},

    // Year-numbered seasons; picture sizes are neither episodes nor title words.
    {"Show.S2014E18.mkv", "Show", 2014, 2014, {18}, E},
    {"Show 1940x01.mkv", "Show", 1940, 1940, {1}, E},
    {"Movie.Title.1444x866.mkv", "Movie Title", NO, NO, {}, M},
    {"Show.Name.S01E02.1920x1080.mkv", "Show Name", NO, 1, {2}, E},
    {"Movie Title 1280x720 x264.mkv", "Movie Title", NO, NO, {}, M},

    // Tag-like words are title words before the episode code or the year.
    {"Test.Real.S02E01.hdtv.proper", "Test Real", NO, 2, {1}, E},
    {"Real.Time.With.Host.2014.10.31.mkv", "Real Time With Host", NO, NO, {}, E},
    {"Extended.Family.S01E01.720p.mkv", "Extended Family", NO, 1, {1}, E},
    {"Show.Limited.S01E01.PROPER.mkv", "Show Limited", NO, 1, {1}, E},
    {"The.Complete.Guide.2010.COMPLETE.1080p.mkv", "The Complete Guide", 2010, NO, {}, M},

    // Country and language codes leave the title.
    {"Show.US.S01E01.mkv", "Show", NO, 1, {1}, E},
    {"Show Name (UK) - 2x03.mkv", "Show Name", NO, 2, {3}, E},
    {"Show Name (US) S01E01.mkv", "Show Name", NO, 1, {1}, E},
    {"Movie.Title.VOSTFR.2010.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.MULTi.2010.mkv", "Movie Title", 2010, NO, {}, M},
    {"Show.Name.SUBFRENCH.S02E01.mkv", "Show Name", NO, 2, {1}, E},
    {"Movie.Title.iTA.ENG.2012.mkv", "Movie Title", 2012, NO, {}, M},
    {"Movie.Title.FRENCH.2012.mkv", "Movie Title", 2012, NO, {}, M},
    {"Between.Us.S01E01.mkv", "Between Us", NO, 1, {1}, E},

    // Leftovers between the title and the episode.
    {"Title~.S01E01.mkv", "Title", NO, 1, {1}, E},
    {"Title - IS - 07.mkv", "Title", NO, NO, {7}, E},
    {"Title - T1 - 03.mkv", "Title", NO, NO, {3}, E},
    {"Simpsons,.The.12x08.avi", "Simpsons, The", NO, 12, {8}, E},
    {"Show Name (Minisodes) 07.mkv", "Show Name", NO, NO, {7}, E},
    {"Show Name [Group] - 05.mkv", "Show Name", NO, NO, {5}, E},

    // Daily shows: title before the date, no year (a date is an air date), no season or episode.
    {"The.Daily.Show.2023.05.14.Guest.Name.720p.WEB.h264-GRP.mkv", "The Daily Show", NO, NO, {}, E},
    {"Last Week Tonight 2023-05-14.mkv", "Last Week Tonight", NO, NO, {}, E},
    {"Jeopardy.2021.12.31.480p.mkv", "Jeopardy", NO, NO, {}, E},
    {"The.Tonight.Show.14.05.2023.720p.mkv", "The Tonight Show", NO, NO, {}, E},
    {"Show_2019_01_02_HDTV.mkv", "Show", NO, NO, {}, E},

    // Extras and samples.
    {"Movie.2010.1080p.BluRay.x264-GROUP-sample.mkv", "Movie", 2010, NO, {}, M, true},
    {"Movie Title (2010) - Behind the Scenes.mkv", "Movie Title", 2010, NO, {}, M, true},
    {"Movie Title (2010) - Deleted Scenes.mkv", "Movie Title", 2010, NO, {}, M, true},
    {"Movie Title - Trailer.mkv", "Movie Title", NO, NO, {}, M, true},
    {"Movie.Title.2010.Featurette.mkv", "Movie Title", 2010, NO, {}, M, true},
    {"Movie.Title.2010.Teaser.1080p.mkv", "Movie Title", 2010, NO, {}, M, true},
    {"Show.Name.S01E01.sample.mkv", "Show Name", NO, 1, {1}, E, true},
    {"Movie Title [Sample].mkv", "Movie Title", NO, NO, {}, M, true},
    {"sample.mkv", "", NO, NO, {}, M, true},
    {"Movie Title (2010) Gag Reel.mkv", "Movie Title", 2010, NO, {}, M, true},

    // Extensions: only media and subtitle ones are removed.
    {"Movie.Title.2010", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.srt", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.2010.en.srt", "Movie Title", 2010, NO, {}, M},
    {"Show.Name.S01E01.ass", "Show Name", NO, 1, {1}, E},
    {"Movie Title.mkv", "Movie Title", NO, NO, {}, M},
    {"Movie Title.MKV", "Movie Title", NO, NO, {}, M},
    {"Movie Title.nfo", "Movie Title nfo", NO, NO, {}, M},
    {"Movie.Title.m2ts", "Movie Title", NO, NO, {}, M},
    {"/media/Movies/Movie Title (2010)/Movie Title (2010).mkv", "Movie Title", 2010, NO, {}, M},
    {"C:\\Videos\\Show.Name.S01E01.mkv", "Show Name", NO, 1, {1}, E},

    // Unicode titles pass through byte for byte.
    {"Amélie.2001.1080p.mkv", "Amélie", 2001, NO, {}, M},
    {"Le.Fabuleux.Destin.d'Amélie.Poulain.2001.mkv", "Le Fabuleux Destin d'Amélie Poulain", 2001, NO, {}, M},
    {"千と千尋の神隠し (2001).mkv", "千と千尋の神隠し", 2001, NO, {}, M},
    {"[Group] 進撃の巨人 - 25 [1080p].mkv", "進撃の巨人", NO, NO, {25}, E},
    {"Москва.слезам.не.верит.1979.mkv", "Москва слезам не верит", 1979, NO, {}, M},
    {"Ñandú.S01E02.mkv", "Ñandú", NO, 1, {2}, E},
    {"Movie\xc2\xa0Title\xc2\xa0" "2010.mkv", "Movie Title", 2010, NO, {}, M},
    {"\xc2\x85Movie\xe3\x80\x80Title\xc2\x85", "Movie Title", NO, NO, {}, M},

    // Edition, cut and scene words end the title, before or after the year; as the title's own words they stay.
    {"Movie.Title.Directors.Cut.2004.1080p.BluRay.x264.mkv", "Movie Title", 2004, NO, {}, M},
    {"Movie Title Director's Cut (1998).mkv", "Movie Title", 1998, NO, {}, M},
    {"Movie.Title.Director.Cut.2001.DVDRip.avi", "Movie Title", 2001, NO, {}, M},
    {"Movie.Title.DC.2001.720p.BluRay.mkv", "Movie Title", 2001, NO, {}, M},
    {"Movie.Title.EXTENDED.2012.1080p.BluRay.mkv", "Movie Title", 2012, NO, {}, M},
    {"Movie.Title.Extended.Edition.2003.mkv", "Movie Title", 2003, NO, {}, M},
    {"Movie.Title.Special.Edition.1977.DVDRip.avi", "Movie Title", 1977, NO, {}, M},
    {"Movie.Title.Collectors.Edition.1990.mkv", "Movie Title", 1990, NO, {}, M},
    {"Movie.Title.Criterion.1960.1080p.BluRay.mkv", "Movie Title", 1960, NO, {}, M},
    {"Movie.Title.SE.1985.DVDRip.avi", "Movie Title", 1985, NO, {}, M},
    {"Movie.Title.UNRATED.Remastered.1979.mkv", "Movie Title", 1979, NO, {}, M},
    {"Movie.Title.3D.2011.1080p.BluRay.Half-SBS.mkv", "Movie Title", 2011, NO, {}, M},
    {"Movie.Title.HFR.2012.mkv", "Movie Title", 2012, NO, {}, M},
    {"Movie.Title.60fps.2019.1080p.mkv", "Movie Title", 2019, NO, {}, M},
    {"Movie.Title.23.976fps.1080p.mkv", "Movie Title", NO, NO, {}, M},
    {"Movie.Title.CONVERT.2010.720p.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.STV.2008.DVDRip.avi", "Movie Title", 2008, NO, {}, M},
    {"Movie.Title.READNFO.NFOFIX.2011.mkv", "Movie Title", 2011, NO, {}, M},
    {"Show.Name.COMPLETE.S02.1080p.WEB-DL.mkv", "Show Name", NO, 2, {}, E},
    {"Movie Title Extended Edition.mkv", "Movie Title", NO, NO, {}, M},
    {"Movie.Title.Directors.Cut.DVDRip.avi", "Movie Title", NO, NO, {}, M},
    {"The.Convert.2023.1080p.mkv", "The Convert", 2023, NO, {}, M},
    {"Extended.2010.mkv", "Extended", 2010, NO, {}, M},

    // Language and dubbing words end or lead the title in any case.
    {"Movie.Title.German.2010.DL.1080p.BluRay.x264.mkv", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.GERMAN.2010.AC3D.DVDRip.avi", "Movie Title", 2010, NO, {}, M},
    {"Movie.Title.SWISSGERMAN.2009.mkv", "Movie Title", 2009, NO, {}, M},
    {"Movie Title French 2004.mkv", "Movie Title", 2004, NO, {}, M},
    {"Movie.Title.Ita.Eng.2015.1080p.mkv", "Movie Title", 2015, NO, {}, M},
    {"Movie.Title.Multi.VFQ.2013.mkv", "Movie Title", 2013, NO, {}, M},
    {"Movie.Title.VO.2013.mkv", "Movie Title", 2013, NO, {}, M},
    {"Movie.Title.VFF.DL.AC3D.720p.mkv", "Movie Title", NO, NO, {}, M},
    {"Show.Name.German.S01E01.mkv", "Show Name", NO, 1, {1}, E},
    {"Fr - Movie Title (2012).mkv", "Movie Title", 2012, NO, {}, M},
    {"Eng - Show Name - S01E02.mkv", "Show Name", NO, 1, {2}, E},
    {"FRENCH.Movie.Title.2010.mkv", "Movie Title", 2010, NO, {}, M},
    {"The.English.S01E01.mkv", "The English", NO, 1, {1}, E},
    {"The.Web.S23.E39.mkv", "The Web", NO, 23, {39}, E},
    {"The.French.Connection.1971.mkv", "The French Connection", 1971, NO, {}, M},
    {"English.Vinglish.2012.mkv", "English Vinglish", 2012, NO, {}, M},

    // Release groups and codec notes before the title.
    {"grp-the.movie.title.2016.1080p.bluray.x264.mkv", "the movie title", 2016, NO, {}, M},
    {"sprk-movie.title.2009.720p.bluray.x264.mkv", "movie title", 2009, NO, {}, M},
    {"grp-show.name.s02e05.720p.hdtv.x264.mkv", "show name", NO, 2, {5}, E},
    {"h265 - HEVC Movie Title 2019 1080p.mkv", "Movie Title", 2019, NO, {}, M},
    {"[h265 - hevc] movie title 2016 1080p.mkv", "movie title", 2016, NO, {}, M},
    {"[x265] Show Name S01E03 [1080p].mkv", "Show Name", NO, 1, {3}, E},
    {"spider-man.2002.1080p.bluray.x264-grp.mkv", "spider-man", 2002, NO, {}, M},
    {"spider-man.2002.1080p.mkv", "spider-man", 2002, NO, {}, M},

    // Spanish, Italian and Dutch season and episode words, apart or glued to their numbers.
    {"Show Name - Temporada 2 [HDTV 720p][Cap.203][AC3 5.1 Castellano].mkv", "Show Name", NO, 2, {3}, E},
    {"Show Name Temp. 1 Cap.105.avi", "Show Name", NO, 1, {5}, E},
    {"Show.Name.Tem.3.Cap.312.mkv", "Show Name", NO, 3, {12}, E},
    {"Show Name [Cap.102_104].mkv", "Show Name", NO, 1, {2, 3, 4}, E},
    {"Show Name Cap.1012.mkv", "Show Name", NO, 10, {12}, E},
    {"Show.Name.Temporada.1.[Cap.101_110].mkv", "Show Name", NO, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, E},
    {"Show Name Cap102.mkv", "Show Name", NO, 1, {2}, E},
    {"Show Name Stagione 2 ep13.mkv", "Show Name", NO, 2, {13}, E},
    {"Show Name Stagione 1 Episodio 4.mkv", "Show Name", NO, 1, {4}, E},
    {"Show Name Seizoen 3 Aflevering 7.mkv", "Show Name", NO, 3, {7}, E},
    {"Show.Name.Seizoen.2.mkv", "Show Name", NO, 2, {}, E},
    {"Show Name Temporada3 Capitulo7.mkv", "Show Name", NO, 3, {7}, E},
    {"Show.Name.Stagione2.Episodio05.mkv", "Show Name", NO, 2, {5}, E},

    // Discs of a season are not episodes.
    {"Show.Name.S03D1.mkv", "Show Name", NO, 3, {}, E},
    {"Show Name S02D02.DVDRip.avi", "Show Name", NO, 2, {}, E},
    {"Show.Name.S03D1-2&4.iso", "Show Name", NO, 3, {}, E},

    // Three digits after the show's year; bare two-digit episodes of shows without seasons.
    {"Show.2016.305.mkv", "Show", 2016, 3, {5}, E},
    {"Series.Name.2009.412.Episode.Title.mkv", "Series Name", 2009, 4, {12}, E},
    {"Show.Name.2015.110.720p.HDTV.mkv", "Show Name", 2015, 1, {10}, E},
    {"Show.13.HDTV.x264.mkv", "Show", NO, NO, {13}, E},
    {"Show.02.FRENCH.720p.HDTV.mkv", "Show", NO, NO, {2}, E},
    {"Show.Name.10.720p.mkv", "Show Name", NO, NO, {10}, E},
    {"Show.05.Episode.Title.mkv", "Show", NO, NO, {5}, E},
    {"1917.1080p.BluRay.mkv", "1917", NO, NO, {}, M},
    {"The.Number.23.mkv", "The Number 23", NO, NO, {}, M},

    // A film's numbered part stays in its title.
    {"Movie.Title.Part.3.Subtitle.2012.1080p.mkv", "Movie Title Part 3 Subtitle", 2012, NO, {}, M},
    {"Movie Title Part III.mkv", "Movie Title Part III", NO, NO, {}, M},
    {"Movie.Title.Part.VI.1080p.BluRay.mkv", "Movie Title Part VI", NO, NO, {}, M},
    {"Movie.Title.2008.Part.2.1080p.mkv", "Movie Title", 2008, NO, {}, M},

    // Inner dashes: the number after the last one is the episode.
    {"Show Name - Other Name - 02.mkv", "Show Name - Other Name", NO, NO, {2}, E},
    {"[Group] Title - Subtitle - 01 [1080p].mkv", "Title - Subtitle", NO, NO, {1}, E},
    {"Show Name - Other Name (2019) - 02.mkv", "Show Name - Other Name", 2019, NO, {2}, E},
    {"Show - Part 2 - 05.mkv", "Show - Part 2", NO, NO, {5}, E},

    // Leading dates and running numbers, and episode ranges before a code, are not the title.
    {"01.02.03.Film.Title.(1991).720p.mkv", "Film Title", 1991, NO, {}, M},
    {"2010.05.14.Film.Title.(1991).mkv", "Film Title", 1991, NO, {}, M},
    {"123.Show Name.s05e011.mkv", "Show Name", NO, 5, {11}, E},
    {"001 - Show Name - S02E03.mkv", "Show Name", NO, 2, {3}, E},
    {"12.Monkeys.S01E01.mkv", "12 Monkeys", NO, 1, {1}, E},
    {"3.Body.Problem.S01E01.mkv", "3 Body Problem", NO, 1, {1}, E},
    {"100_Mr._Night_2x03_HDTV.mkv", "100 Mr Night", NO, 2, {3}, E},
    {"Show Name 210-212 s09e02-04.mkv", "Show Name", NO, 9, {2, 3, 4}, E},
    {"Show.Name.101-102.S01E01-E02.mkv", "Show Name", NO, 1, {1, 2}, E},

    // Hostile and degenerate names.
    {"", "", NO, NO, {}, M},
    {".mkv", "", NO, NO, {}, M},
    {"....", "", NO, NO, {}, M},
    {"   ", "", NO, NO, {}, M},
    {"1080p.x264.BluRay", "", NO, NO, {}, M},
    {"[1080p] [x264]", "", NO, NO, {}, M},
    {"12345", "12345", NO, NO, {}, M},
    {"123", "123", NO, NO, {}, M},
    {"2019", "2019", NO, NO, {}, M},
    {"- - -", "", NO, NO, {}, M},
    {"[[[[", "", NO, NO, {}, M},
    {"]]]] Movie (2010", "Movie", 2010, NO, {}, M},
    {"Movie\tTitle\r2010", "Movie Title", 2010, NO, {}, M},
    {"Movie\x01Title\x7f" "2010", "Movie Title", 2010, NO, {}, M},
    {"S", "S", NO, NO, {}, M},
    {"x", "x", NO, NO, {}, M},
    {"E", "E", NO, NO, {}, M},
    {"Season", "Season", NO, NO, {}, M},
    {"Show ~ S01E01", "Show", NO, 1, {1}, E},
    {"1920x1080.mkv", "", NO, NO, {}, M},
};
// clang-format on

void expect_case(const Case& c) {
    // The quotes around the name make leading spaces, trailing spaces and the empty name visible
    // in a failure report.
    SCOPED_TRACE(std::string("name: \"") + c.name + "\"");
    ParsedName p = parse_release_name(c.name);
    EXPECT_EQ(p.title, c.title);
    // NO becomes std::nullopt; any other value must match exactly.
    EXPECT_EQ(p.year, c.year == NO ? std::nullopt : std::optional<int>(c.year));
    EXPECT_EQ(p.season, c.season == NO ? std::nullopt : std::optional<int>(c.season));
    // Compared as whole vectors, so order and count both matter.
    EXPECT_EQ(p.episodes, c.episodes);
    EXPECT_EQ(p.type, c.type);
    // Extras such as trailers count as samples here too.
    EXPECT_EQ(p.is_sample, c.sample);
}

TEST(ReleaseName, TableOfRealWorldNames) {
    // expect_case uses only EXPECT checks, so every row runs and all mismatches are reported in
    // one run.
    for (const Case& c : CASES) expect_case(c);
}

TEST(ReleaseName, DailyShowsCarryTheirAirDate) {
    // air_date is written year-month-day with dashes; a year-first dotted date and a
    // day-month-year date give the same string.
    EXPECT_EQ(parse_release_name("The.Daily.Show.2023.05.14.720p.mkv").air_date, "2023-05-14");
    EXPECT_EQ(parse_release_name("The.Tonight.Show.14.05.2023.mkv").air_date, "2023-05-14");
    // With the year first, 13 and 14 are both above 12, so neither order makes a month and there
    // is no air date.
    EXPECT_EQ(parse_release_name("Show.2023.13.14.mkv").air_date, "");
    // Day and month in either order: a day above 12 decides, otherwise the month comes first.
    EXPECT_EQ(parse_release_name("Show.Name.03-29-2012.mkv").air_date, "2012-03-29");
    // 29 is above 12, so it must be the day: "29-03-2012" gives 2012-03-29, the same as the
    // month-first spelling above.
    EXPECT_EQ(parse_release_name("Show.Name.29-03-2012.mkv").air_date, "2012-03-29");
    // Neither 04 nor 05 is above 12, so the month comes first: 2012-04-05.
    EXPECT_EQ(parse_release_name("Show.Name.04.05.2012.mkv").air_date, "2012-04-05");
    // A date that starts with the year is read year, month, day.
    EXPECT_EQ(parse_release_name("Show.2010.11.23.mkv").air_date, "2010-11-23");
    // A year followed by a resolution is no date, so air_date stays empty.
    EXPECT_EQ(parse_release_name("Movie.2010.1080p.mkv").air_date, "");
}

TEST(ReleaseName, InvalidUtf8PassesThroughTheTitle) {
    // The parser keeps invalid bytes in the title as they are; they are replaced only when written
    // as JSON, as the run_parse_name test below shows.
    ParsedName p = parse_release_name("Bad\xff\xfeName.S01E01.mkv");
    EXPECT_EQ(p.title, "Bad\xff\xfeName");
    EXPECT_EQ(p.season, 1);
}

// Random names built from release-name fragments and raw bytes: the parser must answer in a well-formed way.
void expect_well_formed(const std::string& name) {
    // Checks rules that must hold for any input at all, whatever the parser makes of it.
    ParsedName p = parse_release_name(name);
    // A failed ASSERT returns from this helper only; the random-input test checks HasFatalFailure
    // to stop its loop.
    ASSERT_TRUE(p.type == "movie" || p.type == "episode") << p.type;
    // Separators collapse to single spaces and the title is trimmed at both ends.
    if (!p.title.empty()) {
        EXPECT_NE(p.title.front(), ' ');
        EXPECT_NE(p.title.back(), ' ');
        EXPECT_EQ(p.title.find("  "), std::string::npos);
    }
    // At most one and a half times the input plus one byte: a 10-byte name may give a title of up
    // to 16 bytes, room for the dots the parser adds, as in "U.S. Marshals" from "U.S.Marshals".
    EXPECT_LE(p.title.size(), name.size() + name.size() / 2 + 1);  // dots added to acronyms at most
    // However many ranges a name holds, the answer may list no more than 500 episodes.
    EXPECT_LE(p.episodes.size(), 500u);
    // The type is episode exactly when a season, an episode or an air date was found:
    // "Show.2010.11.23.mkv" in the table has only an air date and is an episode.
    bool has_episode_info = p.season.has_value() || !p.episodes.empty() || !p.air_date.empty();
    EXPECT_EQ(p.type == "episode", has_episode_info) << name;
    // Any year found lies between 1888 and 2100 inclusive.
    if (p.year) {
        EXPECT_GE(*p.year, 1888);
        EXPECT_LE(*p.year, 2100);
    }
    for (int e : p.episodes) EXPECT_GE(e, 0);
    // Whatever bytes the title holds, append_json_string must turn it into a literal that nlohmann
    // accepts as JSON.
    std::string json;
    append_json_string(json, p.title);
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

TEST(ReleaseName, RandomInputIsAnsweredWellFormed) {
    // Pieces of real names: episode and season codes, separators, brackets, tags, digits that read
    // as years, dates or episodes, single bytes above 0x7f that cannot stand alone in UTF-8, a
    // control byte and a long number.
    const char* const FRAGMENTS[] = {"S01",  "E02",    "-",    ".",    " ",     "_",     "[",    "]",      "(",
                                     ")",    "1x02",   "2010", "x264", "1080p", "WEB",   "DL",   "Season", "Episode",
                                     "Ep",   "07",     "2023", "05",   "14",    "Title", "\xff", "\xc3",   "\xa9",
                                     "\x01", "sample", "E",    "S",    "x",     "v2",    "99999"};
    // A fixed seed gives the same 3000 names on every run, so a failure can be replayed from the
    // name in its trace.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::string name;
        // Between 0 and 23 pieces, so empty names are among the inputs.
        int pieces = static_cast<int>(rng() % 24);
        for (int k = 0; k < pieces; ++k) {
            // About one piece in four is a random byte of any value, zero included.
            if (rng() % 4 == 0)
                name += static_cast<char>(rng() % 256);
            else
                name += FRAGMENTS[rng() % std::size(FRAGMENTS)];
        }
        SCOPED_TRACE(name);
        expect_well_formed(name);
        // Stops at the first fatal failure so one broken answer does not repeat across thousands
        // of rounds.
        if (HasFatalFailure()) return;
    }
}

TEST(ReleaseName, LongNamesAreAnsweredWellFormed) {
    std::mt19937 rng(99);
    std::vector<std::string> names;
    // 10 KiB of random bytes, zeros included.
    std::string random_bytes(10 * 1024, '\0');
    for (char& c : random_bytes) c = static_cast<char>(rng() % 256);
    names.push_back(random_bytes);
    // After one real code, about 1460 copies of "E01-E99" follow; each alone names 99 episodes, so
    // expanding them all would pass the 500-episode bound in expect_well_formed many times over.
    std::string episodes = "Show.S01E01";
    while (episodes.size() < 10 * 1024) episodes += "E01-E99";
    names.push_back(episodes);
    // 10240 opening brackets that are never closed, ahead of a short title and year.
    std::string brackets(10 * 1024, '[');
    names.push_back(brackets + "Title.2010");
    std::string digits;
    while (digits.size() < 10 * 1024) digits += "2010.05.14.";
    names.push_back(digits);
    std::string words;
    while (words.size() < 10 * 1024) words += "Word.";
    names.push_back(words + "2010.mkv");
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        expect_well_formed(name);
    }
    // Even with that long title, the year at the end is still found and the words come back joined
    // by single spaces.
    ParsedName p = parse_release_name(words + "2010.mkv");
    EXPECT_EQ(p.year, 2010);
    EXPECT_EQ(p.title.substr(0, 10), "Word Word ");
}

TEST(ReleaseName, JsonStringsReplaceInvalidUtf8AndEscapeControls) {
    struct JsonCase {
        std::string input;
        // The value nlohmann reads back from the literal, not the literal itself.
        std::string expected;  // the decoded string
    };
    // Quote, backslash and control bytes are escaped and read back unchanged, and valid multibyte
    // text passes through. Each invalid sequence reads back as one fixed three-byte sequence per
    // byte rejected: one for a lone or truncated byte, two for the two-byte overlong form, three
    // for the surrogate and four for the value above the range.
    const std::vector<JsonCase> cases = {
        {"plain", "plain"},
        {"quote\"back\\slash", "quote\"back\\slash"},
        {"tab\tnl\n\x01", "tab\tnl\n\x01"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff", "\xef\xbf\xbd"},
        {"\xc3", "\xef\xbf\xbd"},                                                  // truncated sequence
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"},                                  // 🎬
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.input);
        std::string json;
        append_json_string(json, c.input);
        nlohmann::json parsed;
        // A throw here means append_json_string wrote text that is not valid JSON; the message
        // shows what it wrote.
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
        EXPECT_EQ(parsed.get<std::string>(), c.expected);
    }
}

TEST(ReleaseName, RunParseNameWritesOneJsonObjectPerLine) {
    // LF and CRLF endings, invalid bytes, an empty line and a last line with no newline: each
    // input line must give exactly one output line, six in all.
    std::istringstream in(
        "The.Matrix.1999.1080p.mkv\n"
        "Show.Name.S01E01-E03.mkv\r\n"
        "Bad\xff\xfeName.S02E05.mkv\n"
        "\n"
        "[Group] Title - 07 [1080p].mkv\n"
        "Show.S03.1080p");  // no final newline
    std::ostringstream out;
    // A return of 0 means every line was handled.
    EXPECT_EQ(run_parse_name(in, out), 0);

    std::vector<nlohmann::json> lines;
    std::istringstream result(out.str());
    std::string line;
    while (std::getline(result, line)) {
        SCOPED_TRACE(line);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(line));
        for (const char* key : {"title", "year", "season", "episode", "type"}) EXPECT_TRUE(j.contains(key)) << key;
        lines.push_back(j);
    }
    // The empty input line still gives an object, so six lines come out.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["title"], "The Matrix");
    EXPECT_EQ(lines[0]["year"], 1999);
    EXPECT_TRUE(lines[0]["season"].is_null());
    EXPECT_TRUE(lines[0]["episode"].is_null());
    EXPECT_EQ(lines[0]["type"], "movie");

    EXPECT_EQ(lines[1]["title"], "Show Name");
    EXPECT_EQ(lines[1]["episode"], nlohmann::json::array({1, 2, 3}));
    EXPECT_EQ(lines[1]["type"], "episode");

    // Each of the two invalid bytes becomes the same replacement sequence in the JSON, although
    // parse_release_name itself keeps them raw.
    EXPECT_EQ(lines[2]["title"], "Bad\xef\xbf\xbd\xef\xbf\xbdName");
    EXPECT_EQ(lines[2]["season"], 2);
    EXPECT_EQ(lines[2]["episode"], 5);

    // An empty line gives a null title, not an empty string, and the movie type.
    EXPECT_TRUE(lines[3]["title"].is_null());
    EXPECT_EQ(lines[3]["type"], "movie");

    EXPECT_EQ(lines[4]["title"], "Title");
    EXPECT_EQ(lines[4]["episode"], 7);
    // Absolute numbering gives an episode but no season, so season is null.
    EXPECT_TRUE(lines[4]["season"].is_null());

    // A season pack: a season with a null episode is still an episode.
    EXPECT_EQ(lines[5]["season"], 3);
    EXPECT_TRUE(lines[5]["episode"].is_null());
    EXPECT_EQ(lines[5]["type"], "episode");
}

TEST(ReleaseName, RunParseNameHandlesLinesLongerThanItsReadBuffer) {
    // 200000 bytes of title, far longer than the buffer run_parse_name reads with, so the line
    // must be joined across reads.
    std::string long_title(200000, 'a');
    std::istringstream in(long_title + ".2010.mkv\nNext.S01E01.mkv\n");
    std::ostringstream out;
    EXPECT_EQ(run_parse_name(in, out), 0);
    std::istringstream result(out.str());
    std::string first, second;
    ASSERT_TRUE(std::getline(result, first));
    ASSERT_TRUE(std::getline(result, second));
    // The whole title comes back in one piece, and the next line is still parsed as a name of its
    // own.
    EXPECT_EQ(nlohmann::json::parse(first)["title"], long_title);
    EXPECT_EQ(nlohmann::json::parse(first)["year"], 2010);
    EXPECT_EQ(nlohmann::json::parse(second)["title"], "Next");
}

}  // namespace
}  // namespace vidloom::library
