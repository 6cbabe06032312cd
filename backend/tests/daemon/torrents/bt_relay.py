# bt_relay.py INFOHASH_HEX SEEDER_PEER_PORT DOWNLOADER_PEER_PORT SECONDS -- joins two daemons via incoming connections
# Transmission 3.00 drops loopback peers that a tracker hands out, but accepts incoming connections from 127.0.0.1:
# so this relay connects to both daemons, completes each handshake (giving the downloader the seeder's peer id)
# and copies bytes both ways until SECONDS have passed. Loopback only.
import os, socket, sys, threading, time
RES = bytes([0, 0, 0, 0, 0, 0x10, 0, 0x04])   # LTEP + Fast extension, as Transmission 3.00 sends (DHT off)
ih, sp, dp = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); end = time.time() + float(sys.argv[4])
def shake(port, peer_id):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x13BitTorrent protocol" + RES + ih + peer_id)
    r = b""
    while len(r) < 68 and (c := s.recv(68 - len(r))): r += c
    if len(r) < 68: raise OSError("closed in handshake")
    if r[28:48] != ih: raise OSError("wrong torrent")
    if r[20:28] != RES: print("reserved bits differ:", r[20:28].hex(), file=sys.stderr)
    s.settimeout(None); return s, r[48:68]
def pump(a, b):
    try:
        while (d := a.recv(65536)): b.sendall(d)
    except OSError: pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while time.time() < end:
    try:
        a, seeder_id = shake(sp, b"-RL0001-" + os.urandom(6).hex().encode())
        b, _ = shake(dp, seeder_id)
    except OSError: time.sleep(1); continue
    t = threading.Thread(target=pump, args=(b, a), daemon=True); t.start()
    threading.Thread(target=pump, args=(a, b), daemon=True).start()
    while t.is_alive() and time.time() < end: t.join(1)
    time.sleep(1)
