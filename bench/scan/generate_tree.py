#!/usr/bin/env python3
"""Creates N empty video files under ROOT: 40% movies in "Movies/Title (Year)/", 60% episodes of up to 500 shows in
"TV/Show/Season NN/". Names are deterministic so runs are comparable; a few titles are ones the fake TMDB knows."""
import os
import sys

WORDS = ["Red", "River", "Dark", "City", "Star", "Lost", "Kingdom", "Blue", "Iron", "Winter", "Ghost", "Empire",
         "Secret", "Garden", "Silent", "Ocean", "Fire", "Doctor", "House", "Night", "Last", "Golden", "Broken",
         "Hidden", "Wild", "Northern", "Glass", "Shadow", "Desert", "Storm", "Paper", "Stone", "Echo", "Velvet",
         "Crimson", "Hollow", "Signal", "Harbor", "Falcon", "Orchard"]
MOVIE_TAGS = ["1080p.BluRay.x264-GRP", "2160p.WEB-DL.DDP5.1.HEVC-FLUX", "720p.BluRay.x264-SPARKS",
              "1080p.WEBRip.x265-NTb"]
EPISODE_TAGS = ["720p.WEB-DL", "1080p.WEB-DL.DDP5.1.H.264-NTb", "1080p.HDTV.x264-LOL", "2160p.WEBRip.x265-EVO"]
EXTS = [".mkv", ".mkv", ".mp4", ".avi"]


def words(index, count, offset):
    out = []
    for _ in range(count):
        out.append(WORDS[(index + offset) % len(WORDS)])
        index //= len(WORDS)
        offset += 7
    return out


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    movies = count * 2 // 5
    episodes = count - movies
    shows = max(1, min(500, episodes // 24))

    for i in range(movies):
        if i == 0:
            title, year = ["Inception"], 2010
        elif i == 1:
            title, year = ["The", "Matrix"], 1999
        else:
            title, year = words(i, 3, 0), 1950 + i % 75
        folder = f"{' '.join(title)} ({year})"
        name = f"{'.'.join(title)}.{year}.{MOVIE_TAGS[i % len(MOVIE_TAGS)]}{EXTS[i % len(EXTS)]}"
        touch(os.path.join(root, "Movies", folder, name))

    for j in range(episodes):
        show, k = j % shows, j // shows
        title = ["Breaking", "Bad"] if show == 0 else words(show, 2, 3) + ["Chronicles"]
        season, episode = k // 12 + 1, k % 12 + 1
        name = f"{'.'.join(title)}.S{season:02d}E{episode:02d}.{EPISODE_TAGS[j % len(EPISODE_TAGS)]}.mkv"
        touch(os.path.join(root, "TV", " ".join(title), f"Season {season:02d}", name))

    print(f"{movies} movies, {episodes} episodes of {shows} shows")


if __name__ == "__main__":
    main()
