#!/usr/bin/python3
"""Builds the trees the criteria search is measured on (deterministic, seeded).

usage: find_trees.py names|content|dupes DIR
  names   200,000 entries: 2,000 folders of 99 empty files, names in mixed case
  content 4,000 text files of about 24 KiB (about 96 MiB), 1 in 20 holding the needle
  dupes   3,000 files of 1 KiB to 1 MiB, a third of them twins of another
"""
import os, random, sys

kind, base = sys.argv[1], sys.argv[2]
rng = random.Random(7)
os.makedirs(base, exist_ok=True)

if kind == 'names':
    exts = ['.txt', '.TXT', '.md', '.jpg', '.png', '.c', '.h', '']
    for d in range(2000):
        folder = os.path.join(base, 'g%02d' % (d % 40), 'Folder_%04d' % d)
        os.makedirs(folder, exist_ok=True)
        for f in range(99):
            name = 'File_%s_%03d%s' % ('Ab'[f % 2], f, exts[rng.randrange(len(exts))])
            open(os.path.join(folder, name), 'w').close()
elif kind == 'content':
    words = ('lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt '
             'ut labore et dolore magna aliqua enim minim veniam quis nostrud exercitation').split()
    for i in range(4000):
        folder = os.path.join(base, 'd%02d' % (i % 50))
        os.makedirs(folder, exist_ok=True)
        lines = []
        size = 0
        while size < 24000:
            line = ' '.join(rng.choice(words) for _ in range(12))
            lines.append(line)
            size += len(line) + 1
        if i % 20 == 0:
            lines[rng.randrange(len(lines))] += ' Zanzibar'
        with open(os.path.join(folder, 'f%05d.txt' % i), 'w') as f:
            f.write('\n'.join(lines))
elif kind == 'dupes':
    originals = []
    for i in range(3000):
        folder = os.path.join(base, 'd%02d' % (i % 30))
        os.makedirs(folder, exist_ok=True)
        if originals and i % 3 == 0:
            data = rng.choice(originals)
        else:
            data = rng.randbytes(rng.choice([1024, 4096, 20000, 65536, 100000, 300000, 1048576]))
            originals.append(data)
        with open(os.path.join(folder, 'f%05d.bin' % i), 'wb') as f:
            f.write(data)
else:
    sys.exit('unknown tree ' + kind)
