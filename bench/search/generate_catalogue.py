#!/usr/bin/env python3
"""Fills a VidLoom catalogue with ITEMS synthetic rows for the search benchmark: half movies, half episodes of shows
(50 episodes a show), titles of one to four words of which about one in five carries a diacritic ("Été", "Amélie",
"Straße"), rows as large as TMDB-matched ones (overview, genres, cast; from bench/library's generator). A few fixed
titles are mixed in so that the queries of bench/search/run know what they should find. Fixed seed.

Usage: generate_catalogue.py CATALOGUE ITEMS SOURCE_PATH
"""
import json
import os
import random
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "library"))
import generate_catalogue as library  # noqa: E402  (overview, cast, genres and the word list)

ACCENTED = """été amélie café naïve señor über straße déjà élan garçon crème brûlée façade mañana fjörd smørrebrød
łódź škoda čapek ñandú père noël forêt hôtel rêve château""".split()
# Titles that the benchmark's queries look for: each is in the catalogue once, as a movie.
FIXED_MOVIES = [("Amélie", 2001), ("Été 85", 2020), ("Léon", 1994), ("The Matrix", 1999)]
# A show whose episodes the episode-code query asks for.
FIXED_SHOW = "Winter Kingdom Mission"


def word(rng):
    return rng.choice(ACCENTED) if rng.random() < 0.2 else rng.choice(library.WORDS)


def title(rng):
    return " ".join(w[0].upper() + w[1:] for w in (word(rng) for _ in range(rng.randint(1, 4))))


def main():
    path, items, source_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    movies = items // 2
    episodes = items - movies
    rng = random.Random(20261218)
    db = sqlite3.connect(path)
    db.execute("INSERT INTO sources (name, kind, path) VALUES ('bench', 'local', ?)", (source_path,))
    source_id = db.execute("SELECT max(id) FROM sources").fetchone()[0]

    def row(rel_path, media_type, parsed, year, season, number, show_id, matched):
        return (source_id, rel_path, rng.randint(200, 9000) * 1048576, "mkv", media_type, parsed, year, season, number,
                rng.randint(1, 999999) if matched else None, show_id, parsed if matched else None,
                library.overview(rng) if matched else None, f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                round(rng.uniform(3, 9), 1) if matched else None, None, rng.randint(20, 180),
                json.dumps(rng.sample(library.GENRES, rng.randint(1, 3))) if matched else None,
                library.cast(rng) if matched else None, int(matched))

    rows = []
    fixed_every = max(1, movies // max(1, len(FIXED_MOVIES)))
    for i in range(movies):
        if i % fixed_every == 0 and i // fixed_every < len(FIXED_MOVIES):
            t, year = FIXED_MOVIES[i // fixed_every]
        else:
            t, year = title(rng), rng.randint(1950, 2025)
        rows.append(row(f"Movies/{t} ({year})/{t}.{year}.{i}.mkv", "movie", t, year, None, None, None,
                        rng.random() < 0.85))
    shows = max(1, episodes // 50)
    show_titles = [FIXED_SHOW] + [title(rng) for _ in range(shows - 1)]
    for i in range(episodes):
        show = i % shows
        t = show_titles[show]
        season, number = i // shows // 10 + 1, i // shows % 10 + 1
        matched = show % 7 != 0
        rows.append(row(f"Shows/{t}/Season {season}/{t}.S{season:02d}E{number:02d}.{show}.mkv", "episode", t, None,
                        season, number, 200000 + show if matched else None, matched))
    db.executemany(
        "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, year, season,"
        " episode, tmdb_id, show_tmdb_id, title, overview, poster_path, backdrop_path, rating, release_date, runtime,"
        " genres, \"cast\", matched) VALUES (" + ", ".join("?" * 21) + ")", rows)
    db.commit()
    print(f"{movies} movies, {episodes} episodes of {shows} shows")


if __name__ == "__main__":
    main()
