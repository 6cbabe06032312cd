#!/usr/bin/env python3
"""Writes N varied release names (movies, episodes, multi-episodes, anime, daily shows, packs, extras) to stdout.

Deterministic for a given seed so runs are comparable."""
import random
import sys

WORDS = ["The", "Last", "Night", "Red", "River", "Dark", "City", "Star", "Lost", "Kingdom", "Blue", "Iron",
         "Winter", "Ghost", "Empire", "Secret", "Garden", "Silent", "Ocean", "Fire", "Amélie", "Città", "Niño",
         "Doctor", "Who", "House", "of", "Cards", "Game", "Wars", "Office", "Spider-Man", "9-1-1", "E.T.",
         "Mr.", "Robot", "Breaking", "Bad", "2001", "4400", "100", "Blade", "Runner", "2049", "Web", "Real"]
TAGS = ["1080p", "720p", "2160p", "480p", "WEB-DL", "WEBRip", "BluRay", "REMUX", "HDTV", "x264", "x265", "HEVC",
        "H.264", "DDP5.1", "DD5.1", "AAC2.0", "Atmos", "HDR10", "DV", "PROPER", "REPACK", "EXTENDED", "10bit",
        "AMZN", "NF", "DTS-HD.MA.5.1", "TrueHD.7.1", "UNRATED", "MULTi", "FRENCH"]
GROUPS = ["GRP", "SPARKS", "NTb", "FLUX", "RARBG", "LOL", "DIMENSION", "EVO", "YIFY"]
EXTS = [".mkv", ".mp4", ".avi", ".srt", ".m4v", ""]


def title(rng):
    return [rng.choice(WORDS) for _ in range(rng.randint(1, 5))]


def join(rng, parts):
    sep = rng.choice([".", ".", " ", "_"])
    return sep.join(parts)


def tags(rng):
    return rng.sample(TAGS, rng.randint(1, 6))


def movie(rng):
    year = str(rng.randint(1920, 2024))
    if rng.random() < 0.3:
        return " ".join(title(rng)) + f" ({year})" + rng.choice(["", " [1080p]", " - Trailer"])
    return join(rng, title(rng) + [year] + tags(rng)) + "-" + rng.choice(GROUPS)


def episode(rng):
    s, e = rng.randint(1, 30), rng.randint(1, 40)
    marker = rng.choice([f"S{s:02d}E{e:02d}", f"s{s}e{e}", f"{s}x{e:02d}", f"S{s:02d}E{e:02d}E{e + 1:02d}",
                         f"S{s:02d}E{e:02d}-E{e + 2:02d}", f"S{s:02d}", f"S{s:02d}.E{e:02d}"])
    return join(rng, title(rng) + [marker] + tags(rng)) + "-" + rng.choice(GROUPS)


def anime(rng):
    return f"[{rng.choice(GROUPS)}] " + " ".join(title(rng)) + f" - {rng.randint(1, 1100):02d} [{rng.choice(TAGS)}]"


def daily(rng):
    date = f"{rng.randint(2000, 2024)}.{rng.randint(1, 12):02d}.{rng.randint(1, 28):02d}"
    return join(rng, title(rng) + [date] + title(rng) + tags(rng))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 42)
    kinds = [movie, movie, episode, episode, episode, anime, daily]
    out = []
    for _ in range(count):
        out.append(rng.choice(kinds)(rng) + rng.choice(EXTS))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
