#!/usr/bin/env python3
"""Times GET /api/library/search on a running server, one keep-alive connection, RUNS times per query, beside the
sqlite3 library running an equivalent LIKE query on the same catalogue file (display title equal to the query, then
beginning with it, then holding every word at a word start, ASCII case folded only, as LIKE does; 50 rows). Prints
p50 and p95 in milliseconds per query and per kind of query, and the time of the first search after the items
changed (when the server makes its index again).

Usage: measure.py URL CATALOGUE RUNS
"""
import http.client
import json
import sqlite3
import sys
import time
import urllib.parse

QUERIES = [
    ("exact", "Amélie"),
    ("exact", "The Matrix"),
    ("prefix", "the sec"),
    ("prefix", "winter k"),
    ("words", "winter journey"),
    ("words", "mission kingdom"),
    ("folded", "amelie"),
    ("folded", "ETE 85"),
    ("folded", "leon"),
    ("episode", "winter kingdom mission s02e03"),
    ("broad", "the"),
]

REFERENCE_SQL = """
SELECT id, media_type, t, year FROM (
  SELECT id, media_type, year, CASE WHEN title IS NULL OR title = '' THEN parsed_title ELSE title END AS t
  FROM media_items WHERE media_type IN ('movie', 'episode'))
WHERE t LIKE :q OR t LIKE :q || '%' OR ({words})
ORDER BY CASE WHEN t LIKE :q THEN 0 WHEN t LIKE :q || '%' THEN 1 ELSE 2 END, lower(t), year, id
LIMIT 50
"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    url, catalogue, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    parsed = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=30)

    def search(q):
        nonlocal conn
        for attempt in range(2):
            try:
                started = time.perf_counter()
                conn.request("GET", "/api/library/search?" + urllib.parse.urlencode({"q": q}))
                answer = conn.getresponse()
                body = answer.read()
                elapsed = time.perf_counter() - started
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # The server closes a connection left idle while the reference ran; a new one is not timed.
                conn.close()
                conn = http.client.HTTPConnection(parsed.hostname, parsed.port, timeout=30)
                if attempt == 1:
                    raise
        if answer.status != 200:
            sys.exit(f"bench/search: {q!r} answered {answer.status}: {body[:200]!r}")
        return elapsed, json.loads(body)

    first, _ = search("amelie")
    print(f"first search after start (index made) ms: {first * 1000:.1f}")

    reference = sqlite3.connect(f"file:{catalogue}?mode=ro", uri=True)

    def reference_query(q):
        words = q.lower().split()
        clause = " AND ".join(f"(' ' || t) LIKE :w{i}" for i in range(len(words)))
        params = {"q": q, **{f"w{i}": f"% {w}%" for i, w in enumerate(words)}}
        started = time.perf_counter()
        rows = reference.execute(REFERENCE_SQL.format(words=clause), params).fetchall()
        return time.perf_counter() - started, rows

    by_kind = {}
    print(f"{'kind':8} {'query':32} {'found':>5} {'p50 ms':>8} {'p95 ms':>8} | {'ref found':>9} {'ref p50':>8} {'ref p95':>8}")
    for kind, q in QUERIES:
        times, reference_times = [], []
        found = reference_found = 0
        for _ in range(runs):
            elapsed, results = search(q)
            times.append(elapsed)
            found = len(results)
        for _ in range(runs):
            elapsed, rows = reference_query(q)
            reference_times.append(elapsed)
            reference_found = len(rows)
        entry = by_kind.setdefault(kind, ([], []))
        entry[0].extend(times)
        entry[1].extend(reference_times)
        print(f"{kind:8} {q:32} {found:5d} {percentile(times, 0.5) * 1000:8.2f} {percentile(times, 0.95) * 1000:8.2f} |"
              f" {reference_found:9d} {percentile(reference_times, 0.5) * 1000:8.2f}"
              f" {percentile(reference_times, 0.95) * 1000:8.2f}")

    # A title changed by another writer: the next search makes the index again.
    writer = sqlite3.connect(catalogue)
    writer.execute("UPDATE media_items SET title = 'Amélie Returns' WHERE id = (SELECT max(id) FROM media_items"
                   " WHERE media_type = 'movie')")
    writer.commit()
    writer.close()
    again, results = search("amelie")
    print(f"first search after a title changed (index made again) ms: {again * 1000:.1f}")

    all_times = [t for times, _ in by_kind.values() for t in times]
    all_reference = [t for _, reference_times in by_kind.values() for t in reference_times]
    for kind, (times, reference_times) in by_kind.items():
        print(f"{kind}: p50 {percentile(times, 0.5) * 1000:.2f} ms, p95 {percentile(times, 0.95) * 1000:.2f} ms;"
              f" sqlite3 LIKE p50 {percentile(reference_times, 0.5) * 1000:.2f} ms,"
              f" p95 {percentile(reference_times, 0.95) * 1000:.2f} ms")
    print(f"all queries: p50 {percentile(all_times, 0.5) * 1000:.2f} ms, p95 {percentile(all_times, 0.95) * 1000:.2f} ms"
          f" (target p95 50 ms); sqlite3 LIKE p50 {percentile(all_reference, 0.5) * 1000:.2f} ms,"
          f" p95 {percentile(all_reference, 0.95) * 1000:.2f} ms; p95 ratio search / LIKE"
          f" {percentile(all_times, 0.95) / percentile(all_reference, 0.95):.3f}")


if __name__ == "__main__":
    main()
