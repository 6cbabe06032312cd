#!/usr/bin/env python3
"""Fills a VidLoom catalogue with synthetic library rows: movies and episodes of shows, each with a realistic
overview, genres and a 12-entry cast list, about as large as TMDB-matched rows are. Fixed seed.

Usage: generate_catalogue.py CATALOGUE MOVIES EPISODES SOURCE_PATH
"""
import json
import random
import sqlite3
import sys

WORDS = """the of and a to in is you that it he was for on are as with his they at be this have from or one had by
word but not what all were we when your can said there use an each which she do how their if will up other about out
many then them these so some her would make like him into time has look two more write go see number no way could
people my than first water been call who oil its now find long down day did get come made may part detective city
family secret war journey love island night winter stranger mission brother sister ship kingdom truth memory""".split()
GENRES = ["Action", "Adventure", "Animation", "Comedy", "Crime", "Documentary", "Drama", "Family", "Fantasy",
          "History", "Horror", "Music", "Mystery", "Romance", "Science Fiction", "Thriller", "War", "Western"]
FIRST = ["Anna", "Ben", "Chloé", "David", "Élodie", "Farid", "Greta", "Hiro", "Inès", "Jonas", "Kenji", "Lena",
         "Marta", "Noah", "Olga", "Paolo", "Quinn", "Rosa", "Sven", "Tomás", "Uma", "Viktor", "Wen", "Yara", "Zoë"]
LAST = ["Andersen", "Bauer", "Castillo", "Dubois", "Eriksen", "Fischer", "García", "Hansen", "Ito", "Jensen",
        "Kowalski", "López", "Müller", "Nakamura", "Olsen", "Petrov", "Rossi", "Schmidt", "Tanaka", "Weber"]


def sentence(rng, words):
    text = " ".join(rng.choice(WORDS) for _ in range(words))
    return text[0].upper() + text[1:] + "."


def overview(rng):
    return " ".join(sentence(rng, rng.randint(8, 18)) for _ in range(rng.randint(3, 5)))


def title(rng):
    return " ".join(w.capitalize() for w in (rng.choice(WORDS) for _ in range(rng.randint(1, 4))))


def cast(rng):
    return json.dumps([{"name": f"{rng.choice(FIRST)} {rng.choice(LAST)}",
                        "character": f"{rng.choice(FIRST)} {rng.choice(LAST)}",
                        "profile_path": f"/{rng.getrandbits(64):016x}{rng.getrandbits(40):010x}.jpg"}
                       for _ in range(12)], ensure_ascii=False)


def main():
    path, movies, episodes, source_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = random.Random(20240611)
    db = sqlite3.connect(path)
    db.execute("INSERT INTO sources (name, kind, path) VALUES ('bench', 'local', ?)", (source_path,))
    source_id = db.execute("SELECT max(id) FROM sources").fetchone()[0]
    rows = []
    for i in range(movies):
        t = title(rng)
        year = rng.randint(1950, 2024)
        matched = rng.random() < 0.85
        rows.append((source_id, f"Movies/{t} ({year})/{t}.{year}.{i}.1080p.mkv", rng.randint(700, 9000) * 1048576, "mkv",
                     "movie", t, year, None, None, rng.randint(1, 999999) if matched else None, None,
                     t if matched else None, overview(rng) if matched else None,
                     f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                     f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                     round(rng.uniform(3, 9), 1) if matched else None, f"{year}-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}",
                     rng.randint(80, 180), json.dumps(rng.sample(GENRES, rng.randint(1, 3))) if matched else None,
                     cast(rng) if matched else None, int(matched)))
    shows = max(1, episodes // 50)
    show_titles = [title(rng) for _ in range(shows)]
    for i in range(episodes):
        show = i % shows
        t = show_titles[show]
        season, number = i // shows // 10 + 1, i // shows % 10 + 1
        matched = show % 7 != 0
        rows.append((source_id, f"Shows/{t}/Season {season}/{t}.S{season:02d}E{number:02d}.{show}.mkv",
                     rng.randint(200, 2000) * 1048576, "mkv", "episode", t, None, season, number,
                     rng.randint(1, 999999) if matched else None, 100000 + show if matched else None,
                     t if matched else None, overview(rng) if matched else None,
                     f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                     f"/{rng.getrandbits(64):016x}.jpg" if matched else None,
                     round(rng.uniform(3, 9), 1) if matched else None, None, rng.randint(20, 60),
                     json.dumps(rng.sample(GENRES, rng.randint(1, 3))) if matched else None,
                     cast(rng) if matched else None, int(matched)))
    db.executemany(
        "INSERT INTO media_items (source_id, rel_path, file_size, container, media_type, parsed_title, year, season,"
        " episode, tmdb_id, show_tmdb_id, title, overview, poster_path, backdrop_path, rating, release_date, runtime,"
        " genres, \"cast\", matched) VALUES (" + ", ".join("?" * 21) + ")", rows)
    db.commit()
    print(f"{movies} movies, {episodes} episodes of {shows} shows")


if __name__ == "__main__":
    main()
