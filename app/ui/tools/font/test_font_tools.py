#!/usr/bin/python3
"""The font builder's parts: tracing dots into outlines and scanning them
back, reading strikes and drawn glyphs, and the fix-ups of the strike."""
from __future__ import annotations

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_font as B  # noqa: E402
import dots as D  # noqa: E402
import outlines as O  # noqa: E402


def picture(*rows: str, top: int = 9) -> frozenset[tuple[int, int]]:
    """Dots from rows of '#' and '.', the first row at y = top."""
    return frozenset((x, top - i) for i, row in enumerate(rows) for x, c in enumerate(row) if c == "#")


def area(contour: list[tuple[int, int]]) -> int:
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(contour, contour[1:] + contour[:1])) // 2


class TraceAndFill(unittest.TestCase):
    SHAPES = {
        "one dot": picture("#"),
        "a bar": picture("#####"),
        "a ring with a hole": picture("###", "#.#", "###"),
        "dots meeting at corners": picture("#.#", ".#.", "#.#"),
        "a checkerboard": picture("#.#.", ".#.#", "#.#.", ".#.#"),
        "rings inside rings": picture("#######", "#.....#", "#.###.#", "#.#.#.#", "#.###.#", "#.....#", "#######"),
        "a hole touching the outside at a corner": picture("##.", "#.#", "###"),
        "dots left of the pen and below the baseline": frozenset({(-2, -3), (-1, -4), (0, 0)}),
    }

    def test_outlines_scan_back_into_the_dots(self):
        for name, dots in self.SHAPES.items():
            with self.subTest(name):
                contours = [[(x * 64, y * 64) for x, y in c] for c in O.trace(dots)]
                self.assertEqual(O.fill(contours, 64), set(dots))

    def test_random_bitmaps_scan_back(self):
        rng = random.Random(12)
        for _ in range(300):
            dots = frozenset((x, y) for x in range(-1, 12) for y in range(-4, 11) if rng.random() < rng.choice((0.2, 0.5, 0.8)))
            contours = [[(x * 64, y * 64) for x, y in c] for c in O.trace(dots)]
            self.assertEqual(O.fill(contours, 64), set(dots))

    def test_contours_are_merged_clockwise_around_ink_with_corners_only(self):
        contours = O.trace(self.SHAPES["a ring with a hole"])
        self.assertEqual(sorted(len(c) for c in contours), [4, 4])
        self.assertEqual(sorted(area(c) for c in contours), [-9, 1])  # outer clockwise, hole anticlockwise
        bar = O.trace(self.SHAPES["a bar"])
        self.assertEqual(bar, [[(0, 9), (0, 10), (5, 10), (5, 9)]])

    def test_dots_meeting_at_a_corner_keep_contours_of_their_own(self):
        contours = O.trace(self.SHAPES["dots meeting at corners"])
        self.assertEqual(len(contours), 5)
        self.assertTrue(all(len(c) == 4 for c in contours))

    def test_fill_refuses_what_would_not_draw_as_dots(self):
        cases = {
            "a slanted edge": ([[(0, 0), (64, 64), (64, 0)]], None),
            "a point off the grid": ([[(0, 0), (0, 64), (70, 64), (70, 0)]], None),
            "an off-curve point": ([[(0, 0), (0, 64), (64, 64), (64, 0)]], [[True, False, True, True]]),
        }
        for name, (contours, on_curve) in cases.items():
            with self.subTest(name), self.assertRaises(O.OutlineError):
                O.fill(contours, 64, on_curve)


BDF = """STARTFONT 2.1
CHARS 2
STARTCHAR A
ENCODING 65
DWIDTH 6 0
BBX 3 2 1 -1
BITMAP
40
A0
ENDCHAR
STARTCHAR unencoded
ENCODING -1
DWIDTH 6 0
BBX 1 1 0 0
BITMAP
80
ENDCHAR
ENDFONT
"""


class Sources(unittest.TestCase):
    def test_bdf_glyphs_by_code_point_with_offsets(self):
        glyphs = D.parse_bdf(BDF, "test")
        self.assertEqual(list(glyphs), [65])
        self.assertEqual(glyphs[65].advance, 6)
        self.assertEqual(glyphs[65].dots, frozenset({(2, 0), (1, -1), (3, -1)}))

    def test_a_bdf_without_glyphs_or_with_a_short_glyph_is_refused(self):
        for text in ("STARTFONT 2.1\nENDFONT\n", BDF.replace("BBX 3 2 1 -1", "BBX 3 1 1 -1")):
            with self.assertRaises(D.FontSourceError):
                D.parse_bdf(text, "test")

    def test_the_first_source_wins_and_control_characters_are_left_out(self):
        def glyph(source):
            return D.Glyph(12, frozenset({(0, 0)}), source)

        wqy = {0x41: glyph("wqy"), 0x0C: glyph("wqy"), 0x80: glyph("wqy")}
        f12 = {0x41: glyph("f12"), 0x266A: glyph("f12")}
        h12 = {0x25B4: glyph("h12"), 0x25BE: glyph("h12"), 0x2190: glyph("h12")}
        drawn = {0x270E: glyph("drawn"), 0x2715: glyph("drawn")}
        merged = D.merge(wqy, f12, h12, drawn)
        self.assertEqual({c: g.source for c, g in merged.items()},
                         {0x41: "wqy", 0x266A: "f12", 0x25B4: "h12", 0x25BE: "h12", 0x270E: "drawn", 0x2715: "drawn"})

    def test_the_drawn_glyphs(self):
        drawn = D.read_drawn(os.path.join(os.path.dirname(os.path.abspath(__file__)), "drawn.txt"))
        self.assertEqual(sorted(drawn), [0x270E, 0x2715])
        for glyph in drawn.values():
            self.assertEqual(glyph.advance, 12)
            self.assertTrue(D.fits(glyph))
        self.assertIn((5, 3), drawn[0x2715].dots)  # the cross's middle


class FixUps(unittest.TestCase):
    def fixed(self, code: int, dots, advance: int = 12) -> frozenset[tuple[int, int]]:
        return D.fix_strike({code: D.Glyph(advance, dots, "wqy")})[code].dots

    def test_the_middle_dot_is_a_centred_two_by_two_dot(self):
        self.assertEqual(self.fixed(0x30FB, frozenset({(0, 4)})), frozenset({(5, 3), (6, 3), (5, 4), (6, 4)}))

    def test_the_eleventh_row(self):
        slash = frozenset({(0, -1), (3, 10)})
        cases = [
            ("/ moves down", 0x2F, slash, frozenset({(0, -2), (3, 9)})),
            ("Ⅱ moves down", 0x2161, frozenset({(2, 0), (2, 10)}), frozenset({(2, -1), (2, 9)})),
            ("a foot on the 4th row below stays", 0x2F, frozenset({(0, -4), (3, 10)}), frozenset({(0, -4), (3, 10)})),
            ("a kana moves down", 0x3046, slash, frozenset({(0, -2), (3, 9)})),
            ("a letter stays", 0x4E00, slash, slash),
            ("ink on the 12th row stays", 0x2F, frozenset({(0, -1), (3, 11)}), frozenset({(0, -1), (3, 11)})),
            ("ten rows stay", 0x2F, frozenset({(0, -1), (3, 9)}), frozenset({(0, -1), (3, 9)})),
        ]
        for name, code, dots, want in cases:
            with self.subTest(name):
                self.assertEqual(self.fixed(code, dots), want)

    def test_accented_capitals_close_the_blank_row_under_the_accent(self):
        e_acute = picture("...#.", "..#..", ".....", "#####", "#....", "#####", top=10)
        self.assertEqual(self.fixed(0xC9, e_acute, 6), picture("...#.", "..#..", "#####", "#....", "#####", top=9))
        e_diaeresis = picture(".#.#.", ".....", "#####", "#....", top=10)
        self.assertEqual(self.fixed(0xCB, e_diaeresis, 6), picture(".#.#.", "#####", "#....", top=9))
        small = picture("..#..", ".....", "#####", top=10)  # a small letter keeps its accent
        self.assertEqual(self.fixed(0x13A, small, 6), small)

    def test_the_ring_of_a_with_ring_above(self):
        a_ring = picture("...#...", "..#.#..", "...#...", ".......", "...#...", "..#.#..", "#.....#", top=11)
        self.assertEqual(self.fixed(0xC5, a_ring, 8), picture("...#...", "..#.#..", "...#...", "..#.#..", "#.....#", top=9))
        with self.assertRaises(D.FontSourceError):
            self.fixed(0xC5, picture("...#...", "..#.#..", ".......", "#.....#", top=10), 8)


class Samples(unittest.TestCase):
    GLYPHS = {
        ord("A"): D.Glyph(3, picture("#.", ".#", top=1), "test"),
        ord("國"): D.Glyph(4, picture("####", top=9), "test"),
        ord("^"): D.Glyph(2, picture("#", top=10), "test"),
    }

    def test_a_sample_is_the_text_bitmap_of_its_dots(self):
        report = B.sample_dots("A國", self.GLYPHS)
        self.assertEqual(report["width"], 7)
        self.assertEqual(len(report["rows"]), 14)
        self.assertEqual(report["rows"][0], "...####")
        self.assertEqual(report["rows"][8:10], ["#......", ".#....."])
        self.assertTrue(all(set(row) == {"."} for row in report["rows"][1:8] + report["rows"][10:]))

    def test_a_sample_the_font_lacks_or_cuts_fails_the_build(self):
        for text in ("A\u00e9", "A^"):
            with self.subTest(text), self.assertRaises(SystemExit):
                B.sample_dots(text, self.GLYPHS)


if __name__ == "__main__":
    unittest.main(verbosity=1)
