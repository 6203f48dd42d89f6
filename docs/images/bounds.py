#!/usr/bin/python3
"""Draws docs/images/bounds.png: where the center of cell B may lie for each
answer to "do cells A and B come within c?", in the cut through the plane
x = y, which holds the cubes' diagonals.

Cells of half size 0.5 (H = 1, the sum of both), clearance c = 0.5.
Run: python3 docs/images/bounds.py (writes bounds.png beside this script)."""
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
from matplotlib.patches import Circle, Polygon, Rectangle

H = 1.0  # half sizes of A and B added
h = 0.5
c = 0.5
s3 = math.sqrt(3.0)
s2 = math.sqrt(2.0)


def rounded_rectangle(hu, hz, r, n=24):
    """The rectangle [-hu, hu] x [-hz, hz] grown by r (corners rounded)."""
    points = []
    for cu, cz, start in ((hu, hz, 0), (-hu, hz, 90), (-hu, -hz, 180), (hu, -hz, 270)):
        for i in range(n + 1):
            a = math.radians(start + 90.0 * i / n)
            points.append((cu + r * math.cos(a), cz + r * math.sin(a)))
    return points


fig, ax = plt.subplots(figsize=(7.2, 6.0))
# In the plane x = y (u along (1, 1, 0) / sqrt 2, then z), a cube of half
# size h cuts as a rectangle of half widths sqrt(2) h and h.
ax.add_patch(Rectangle((-s2 * h, -h), 2 * s2 * h, 2 * h, color="0.55", zorder=3))
ax.text(0, 0, "A", ha="center", va="center", zorder=4, fontsize=13, color="white")

# B's center along the diagonal, its corner 0.3 from A's corner: closer than c.
gap = 0.3
t = (s3 * H + gap) / s3  # B's center at t (1, 1, 1)
bu, bz = s2 * t, t
ax.add_patch(Rectangle((bu - s2 * h, bz - h), 2 * s2 * h, 2 * h, facecolor="0.6", alpha=0.35,
                       edgecolor="0.3", zorder=3))
ax.text(bu + 0.35, bz + 0.3, "B", fontsize=13, zorder=4)
ax.plot([bu], [bz], "k.", zorder=5)
ax.text(bu + 0.06, bz - 0.16, "center of B", fontsize=8, zorder=5)
ax.annotate("", xy=(s2 * h, h), xytext=(bu - s2 * h, bz - h),
            arrowprops=dict(arrowstyle="<->", lw=0.8), zorder=5)
ax.text(0.76, 0.45, f"{gap}", fontsize=9)

entry = s3 * math.sqrt(H * H + c * c)
sound = s3 * H + c
ax.add_patch(Circle((0, 0), entry, fill=False, ls="--", lw=1.6, color="tab:red",
                    label=f"entry point: sqrt3 sqrt(H² + c²) = {entry:.2f} (quadrature)"))
ax.add_patch(Circle((0, 0), sound, fill=False, lw=1.6, color="tab:blue",
                    label=f"sound sphere bound: sqrt3 H + c = {sound:.2f} (linear)"))
ax.add_patch(Polygon(rounded_rectangle(s2 * H, H, c), closed=True, fill=True, alpha=0.18,
                     color="tab:green", lw=1.6,
                     label="exact cells (tight test, distance): A grown by B and c"))

ax.set_xlim(-2.7, 2.7)
ax.set_ylim(-2.5, 2.5)
ax.set_aspect("equal")
ax.axhline(0, color="0.85", lw=0.6, zorder=0)
ax.axvline(0, color="0.85", lw=0.6, zorder=0)
ax.set_xlabel("along (1, 1, 0) / sqrt 2")
ax.set_ylabel("z")
ax.set_title("Where B's center may lie for 'within c' (cut x = y; h = 0.5, c = 0.5)", fontsize=10)
ax.legend(loc="lower left", fontsize=8, framealpha=0.95)
out = pathlib.Path(__file__).with_name("bounds.png")
fig.tight_layout()
fig.savefig(out, dpi=110)
print(out)
