"""Draws the application's icon (shell/assets/app_icon.png, 512 x 512 with alpha): two
panels side by side on a rounded tile, the left one active.

    /usr/bin/python3 tools/draw_icon.py shell/assets/app_icon.png
"""
import math
import sys

import cairo

S = 512
surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, S, S)
c = cairo.Context(surf)


def rounded(x, y, w, h, r):
    c.new_sub_path()
    c.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    c.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    c.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    c.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    c.close_path()


# The tile: a deep blue with a soft top light.
rounded(24, 24, S - 48, S - 48, 92)
g = cairo.LinearGradient(0, 24, 0, S - 24)
g.add_color_stop_rgb(0, 0.16, 0.36, 0.72)
g.add_color_stop_rgb(1, 0.07, 0.17, 0.40)
c.set_source(g)
c.fill()

# Two panels; the active one carries a highlighted row (the cursor).
for i, active in ((0, True), (1, False)):
    x = 76 + i * 190
    rounded(x, 92, 170, 328, 22)
    c.set_source_rgba(1, 1, 1, 0.95 if active else 0.78)
    c.fill()
    for row in range(7):
        y = 124 + row * 40
        if active and row == 2:
            rounded(x + 10, y - 8, 150, 30, 8)
            c.set_source_rgb(0.98, 0.66, 0.15)
            c.fill()
        c.set_source_rgba(0.10, 0.20, 0.40, 0.55)
        rounded(x + 22, y, 88 - (row * 13) % 40, 12, 6)
        c.fill()

surf.write_to_png(sys.argv[1])
