"""Glyphs as dots: reading the bitmap strikes, the drawn glyphs, and the
fix-ups that make the 12-px strike fit the page's text bitmaps.

A glyph is its advance in dots and a frozen set of (x, y) dots, x to the right
of the pen, y up from the baseline: (0, 0) is the dot just above the baseline
at the pen. The page's text bitmaps keep the ten rows y = 9 … 0 above the
baseline and the four rows y = -1 … -4 below it.
"""
from __future__ import annotations

import subprocess
import unicodedata
from dataclasses import dataclass

TOP_ROW = 9      # the highest row a text bitmap keeps
BOTTOM_ROW = -4  # the lowest


@dataclass(frozen=True)
class Glyph:
    advance: int
    dots: frozenset[tuple[int, int]]
    source: str

    def rows(self) -> tuple[int, int] | None:
        """(top, bottom) rows inked, or None for a blank glyph."""
        if not self.dots:
            return None
        ys = [y for _, y in self.dots]
        return max(ys), min(ys)

    def moved(self, dy: int, where=lambda x, y: True) -> "Glyph":
        return Glyph(self.advance, frozenset((x, y + dy) if where(x, y) else (x, y) for x, y in self.dots), self.source)


class FontSourceError(Exception):
    pass


def read_pcf(pcf2bdf: str, path: str, source: str) -> dict[int, Glyph]:
    """The encoded glyphs of a PCF font (gzipped or not), through pcf2bdf."""
    try:
        text = subprocess.run([pcf2bdf, path], check=True, capture_output=True).stdout.decode("latin-1")
    except (OSError, subprocess.CalledProcessError) as e:
        raise FontSourceError(f"pcf2bdf could not read {path}: {e}") from e
    return parse_bdf(text, source)


def parse_bdf(text: str, source: str) -> dict[int, Glyph]:
    glyphs: dict[int, Glyph] = {}
    lines = iter(text.splitlines())
    code = advance = None
    box = None
    for line in lines:
        word = line.split(" ", 1)[0]
        if word == "STARTCHAR":
            code, advance, box = None, None, None
        elif word == "ENCODING":
            code = int(line.split()[1])
        elif word == "DWIDTH":
            advance = int(line.split()[1])
        elif word == "BBX":
            box = tuple(int(v) for v in line.split()[1:5])
        elif word == "BITMAP":
            if advance is None or box is None:
                raise FontSourceError(f"{source}: a glyph without DWIDTH or BBX (code {code})")
            width, height, left, bottom = box
            dots = set()
            for i in range(height):
                row = next(lines).strip()
                bits = int(row, 16) if row else 0
                span = len(row) * 4
                for k in range(width):
                    if bits >> (span - 1 - k) & 1:
                        dots.add((left + k, bottom + height - 1 - i))
            if next(lines).strip() != "ENDCHAR":
                raise FontSourceError(f"{source}: glyph {code} has more rows than its BBX")
            if code is not None and code >= 0:
                glyphs[code] = Glyph(advance, frozenset(dots), source)
    if not glyphs:
        raise FontSourceError(f"{source}: no glyphs")
    return glyphs


def read_drawn(path: str) -> dict[int, Glyph]:
    """Glyphs drawn by hand: "U+XXXX advance" then rows "y pattern" ('#' a dot)."""
    glyphs: dict[int, Glyph] = {}
    code = None
    advance = 0
    dots: set[tuple[int, int]] = set()
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split(";", 1)[0].rstrip()
            if not line:
                continue
            if line.startswith("U+"):
                if code is not None:
                    glyphs[code] = Glyph(advance, frozenset(dots), "drawn")
                head = line.split()
                code, advance, dots = int(head[0][2:], 16), int(head[1]), set()
                continue
            y_text, pattern = line.split()
            if code is None or len(pattern) > advance or set(pattern) - {"#", "."}:
                raise FontSourceError(f"{path}:{number}: not a row of the glyph above")
            dots.update((x, int(y_text)) for x, c in enumerate(pattern) if c == "#")
    if code is not None:
        glyphs[code] = Glyph(advance, frozenset(dots), "drawn")
    return glyphs


def merge(wqy: dict[int, Glyph], f12: dict[int, Glyph], h12: dict[int, Glyph], drawn: dict[int, Glyph]) -> dict[int, Glyph]:
    """First wins: the WenQuanYi strike, efont's f12, h12's ▴ ▾, the drawn glyphs.
    Control characters get no glyph (the strike has a few)."""
    merged: dict[int, Glyph] = {}
    for layer in (wqy, f12, {c: h12[c] for c in (0x25B4, 0x25BE) if c in h12}, drawn):
        for code, glyph in layer.items():
            if code in merged or code > 0x10FFFF or unicodedata.category(chr(code)) in ("Cc", "Cs"):
                continue
            merged[code] = glyph
    for code in (0x25B4, 0x25BE, 0x270E, 0x2715):
        if code not in merged:
            raise FontSourceError(f"no source has U+{code:04X}")
    return merged


# --- fix-ups: each mends a defect of the 12-px strike ---------------------------------


def _fix_middle_dot(glyph: Glyph) -> Glyph:
    # The strike's ・ is one dot at the left edge; the mark belongs in the
    # middle of the em, 2 × 2 like the strike's other full-width dots.
    middle = glyph.advance // 2
    return Glyph(glyph.advance, frozenset((x, y) for x in (middle - 1, middle) for y in (3, 4)), glyph.source)


def fits(glyph: Glyph) -> bool:
    """Whether a text bitmap keeps all of the glyph's dots."""
    rows = glyph.rows()
    return rows is None or (rows[0] <= TOP_ROW and rows[1] >= BOTTOM_ROW)


def _kana(code: int) -> bool:
    return 0x3040 <= code <= 0x30FF


def _fix_eleventh_row(code: int, glyph: Glyph) -> Glyph:
    # Punctuation, symbols and numbers whose ink starts one row above the
    # ten a text bitmap keeps sit one dot lower, where that keeps their foot
    # within the four rows below the baseline. So do the few kana drawn that
    # high (う す ず): a member's name in kana would lose their top row.
    rows = glyph.rows()
    if rows is None or rows[0] != TOP_ROW + 1 or not (unicodedata.category(chr(code))[0] in "PSN" or _kana(code)):
        return glyph
    return glyph.moved(-1) if rows[1] - 1 >= BOTTOM_ROW else glyph


def _fix_capital_accent(code: int, glyph: Glyph) -> Glyph:
    # Accented capitals carry the accent on the rows up to 10, over a blank
    # row: closing that row brings the accent inside the bitmap's ten rows.
    rows = glyph.rows()
    if rows is None or rows[0] != TOP_ROW + 1 or not unicodedata.name(chr(code), "").startswith("LATIN CAPITAL LETTER"):
        return glyph
    inked = {y for _, y in glyph.dots}
    blank = next((y for y in range(TOP_ROW, rows[1], -1) if y not in inked), None)
    if blank is None:
        return glyph
    return glyph.moved(-1, lambda x, y: y > blank)


def _fix_ring(glyph: Glyph) -> Glyph:
    # Å's ring takes three rows over a blank one; two rows resting on the
    # A's apex close it as a ring that fits the ten rows.
    ring = [(x, y) for x, y in glyph.dots if y >= 8]
    body = [(x, y) for x, y in glyph.dots if y < 8]
    top = max(y for _, y in ring)
    centre = next(x for x, y in ring if y == top)
    apex = max(y for _, y in body)
    if apex != 7 or (centre, apex) not in glyph.dots:
        raise FontSourceError("the strike's Å is not the letter the ring fix-up was made for")
    return Glyph(glyph.advance, frozenset(body + [(centre, 9), (centre - 1, 8), (centre + 1, 8)]), glyph.source)


def fix_strike(glyphs: dict[int, Glyph]) -> dict[int, Glyph]:
    """The fix-ups, applied to the WenQuanYi strike's glyphs only."""
    fixed = {}
    for code, glyph in glyphs.items():
        if code == 0x30FB:
            glyph = _fix_middle_dot(glyph)
        elif code == 0x00C5:
            glyph = _fix_ring(glyph)
        else:
            glyph = _fix_capital_accent(code, _fix_eleventh_row(code, glyph))
        fixed[code] = glyph
    return fixed

