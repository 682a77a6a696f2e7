"""Dots to outlines and back.

trace() turns a glyph's dots into merged contours along the dot edges: one
contour per boundary, clockwise around ink and anticlockwise around holes (the
TrueType rule), every point on the curve and on the 64-unit dot grid, with no
point in the middle of a straight edge. fill() is the check: it scans
contours back into dots, sampling each dot's centre under the nonzero rule,
as a rasteriser without hinting does at 12 px.
"""
from __future__ import annotations

from collections import defaultdict

Point = tuple[int, int]


def trace(dots: frozenset[tuple[int, int]]) -> list[list[Point]]:
    """Contours in dot units (multiply by the dot size for font units)."""
    # Each edge between an inked dot and a blank one, directed so that the ink
    # is on its right.
    outgoing: dict[Point, list[Point]] = defaultdict(list)
    for x, y in dots:
        if (x - 1, y) not in dots:
            outgoing[(x, y)].append((x, y + 1))
        if (x, y + 1) not in dots:
            outgoing[(x, y + 1)].append((x + 1, y + 1))
        if (x + 1, y) not in dots:
            outgoing[(x + 1, y + 1)].append((x + 1, y))
        if (x, y - 1) not in dots:
            outgoing[(x + 1, y)].append((x, y))
    contours = []
    for start in sorted(outgoing):
        while outgoing[start]:
            contour = [start]
            previous = start
            here = _take(outgoing, start, None)
            while here != start:
                contour.append(here)
                nxt = _take(outgoing, here, (here[0] - previous[0], here[1] - previous[1]))
                previous, here = here, nxt
            contours.append(_corners(contour))
    return contours


def _take(outgoing: dict[Point, list[Point]], at: Point, heading: Point | None) -> Point:
    """The next edge from `at`. Where two dots meet only at a corner, two edges
    leave the point: turning right keeps each dot's contour to itself, so
    contours touch at corners but never cross."""
    ends = outgoing[at]
    if len(ends) == 1 or heading is None:
        return ends.pop(0)
    right = (heading[1], -heading[0])
    for i, end in enumerate(ends):
        if (end[0] - at[0], end[1] - at[1]) == right:
            return ends.pop(i)
    return ends.pop(0)


def _corners(contour: list[Point]) -> list[Point]:
    """The contour without the points inside straight runs, starting at a corner."""
    n = len(contour)
    kept = []
    for i in range(n):
        a, b, c = contour[i - 1], contour[i], contour[(i + 1) % n]
        if (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]) != 0:
            kept.append(b)
    first = min(range(len(kept)), key=lambda i: (kept[i][1], kept[i][0]))
    return kept[first:] + kept[:first]


class OutlineError(Exception):
    pass


def fill(contours: list[list[Point]], unit: int, on_curve: list[list[bool]] | None = None) -> set[tuple[int, int]]:
    """The dots whose centres the contours (in font units) cover, nonzero rule.
    Contours must be straight lines between on-curve points on the dot grid
    and run along it (only such outlines draw as dots at every size)."""
    crossings: dict[int, list[tuple[int, int]]] = defaultdict(list)
    for index, contour in enumerate(contours):
        if on_curve is not None and not all(on_curve[index]):
            raise OutlineError("an off-curve point")
        for i, (x1, y1) in enumerate(contour):
            x0, y0 = contour[i - 1]
            if x0 % unit or y0 % unit or x1 % unit or y1 % unit:
                raise OutlineError(f"a point off the {unit}-unit grid: ({x0}, {y0})")
            if x0 != x1 and y0 != y1:
                raise OutlineError(f"a slanted edge from ({x0}, {y0}) to ({x1}, {y1})")
            if x0 == x1 and y0 != y1:
                step = 1 if y1 > y0 else -1
                for row in range(min(y0, y1) // unit, max(y0, y1) // unit):
                    crossings[row].append((x0 // unit, step))
    dots = set()
    for row, marks in crossings.items():
        marks.sort()
        winding = 0
        for i, (x, step) in enumerate(marks):
            winding += step
            if winding != 0 and i + 1 < len(marks):
                dots.update((column, row) for column in range(x, marks[i + 1][0]))
    return dots
