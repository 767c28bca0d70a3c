#!/usr/bin/env python3
"""Writes a large install record, as a player's long-installed game would have it.

    make_install_record.py GAME_FOLDER GAME_ADDRESS

GAME_FOLDER/installed.json gets a record of 49,999 files with realistic paths (about 5 MB, made
from a fixed seed, so every run writes the same record) for the game at GAME_ADDRESS, and
GAME_FOLDER/f the store folder, left empty: the stored files are not needed to start.
"""
import hashlib
import json
import os
import random
import sys

game_folder, game_address = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(game_folder, "f"), exist_ok=True)

rng = random.Random(20241105)
top = ["assets", "maps", "sfx", "music", "ui", "fonts", "data", "sprites", "scripts", "tiles"]
middle = ["monsters", "npcs", "items", "skills", "effects", "portraits", "icons", "regions",
          "dungeons", "cities", "weather", "interface", "loading", "emotes", "mounts"]
extension = ["webp", "png", "ogg", "json", "js", "bin", "atlas", "woff2"]
files = {}
for i in range(49999):
    path = rng.choice(top) + "/" + rng.choice(middle)
    if rng.random() < 0.5:
        path += "/set_%d" % rng.randrange(400)
    path += "/%d_%d.%s" % (i, rng.randrange(100000), rng.choice(extension))
    files[path] = [512 + rng.randrange(4 << 20), hashlib.sha256(path.encode()).hexdigest()]
record = {"v": "2024.11.05-r3", "game": game_address, "files": files}
record_path = os.path.join(game_folder, "installed.json")
with open(record_path, "w") as out:
    json.dump(record, out, separators=(",", ":"))
print("install record: %d files, %d bytes" % (len(files), os.path.getsize(record_path)))
