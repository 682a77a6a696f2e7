#!/usr/bin/python3
"""Builds the page's 12-px font, Cubic_11.woff2, from packaged bitmap strikes.

Sources, first wins: WenQuanYi's 12-px strike (xfonts-wqy, wenquanyi_9pt),
efont's f12 (xfonts-efont-unicode), h12's ▴ ▾, and the glyphs drawn in
drawn.txt. The strike is mended where its glyphs would be cut by the page's
text bitmaps (dots.py). Each glyph's dots are traced into merged outlines on a
grid of 64 units per dot (768 units per em: 12 px draws each dot as one
pixel, and 'measureText' gives whole pixels); the build fails unless the
outlines, read back from the written file, scan into exactly the glyph's
dots with exactly its advance.

It also writes a JSON file of what it built, for the tests:

    {
      "font": "Cubic_11.woff2",
      "above": 10, "below": 4,         rows kept above / below the baseline
      "codepoints": [[first, last], …],  inclusive ranges the font maps
      "strings": [
        {"text": "國", "width": 12,     the sum of the advances, in dots
         "rows": ["..#…", …]}           above + below rows of width chars:
      ]                                 '#' a dot, '.' none; the first row is
    }                                   the tenth above the baseline

for each text of samples.json, drawn from the pen at 0 as the page's text
bitmap draws it (12 px, no outline). A sample whose dots would be cut, or that
the font does not cover, fails the build.

Run by Debian's own python3 (python3-fonttools, python3-brotli, pcf2bdf):
    build_font.py --pcf2bdf PATH --wqy PCF --f12 PCF --h12 PCF --drawn drawn.txt
                  --samples samples.json --out Cubic_11.woff2 --dots DOTS.json
Its timestamps come from SOURCE_DATE_EPOCH, which the build fixes: two builds
give the same bytes.
"""
from __future__ import annotations

import argparse
import io
import json
import os
import sys
import time

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.timeTools import epoch_diff
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables import ttProgram

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dots as D  # noqa: E402
import outlines as O  # noqa: E402

UNIT = 64
UPM = 12 * UNIT
ASCENDER = 10 * UNIT
DESCENDER = -2 * UNIT
FAMILY = "Tova Lune Dots 12"
VERSION = "1.000"


def glyph_name(code: int) -> str:
    return f"uni{code:04X}" if code <= 0xFFFF else f"u{code:05X}"


def build_ttf(glyphs: dict[int, D.Glyph], epoch: int) -> TTFont:
    codes = sorted(glyphs)
    order = [".notdef"] + [glyph_name(c) for c in codes]
    fb = FontBuilder(UPM, isTTF=True)
    fb.font.recalcTimestamp = False
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({c: glyph_name(c) for c in codes})

    notdef = D.Glyph(6, frozenset([(x, y) for x in range(1, 5) for y in (0, 8)] + [(x, y) for x in (1, 4) for y in range(1, 8)]), "drawn")
    outlines = {}
    metrics = {}
    for name, glyph in [(".notdef", notdef)] + [(glyph_name(c), glyphs[c]) for c in codes]:
        pen = TTGlyphPen(None)
        contours = O.trace(glyph.dots)
        for contour in contours:
            pen.moveTo((contour[0][0] * UNIT, contour[0][1] * UNIT))
            for x, y in contour[1:]:
                pen.lineTo((x * UNIT, y * UNIT))
            pen.closePath()
        outlines[name] = pen.glyph()
        left = min((x for x, _ in glyph.dots), default=0) * UNIT
        metrics[name] = (glyph.advance * UNIT, left)
    fb.setupGlyf(outlines)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENDER, descent=DESCENDER, lineGap=0)

    stamp = epoch - epoch_diff  # seconds since 1904
    fb.setupHead(unitsPerEm=UPM, fontRevision=1.0, created=stamp, modified=stamp, flags=0x000B, lowestRecPPEM=12)
    x_height = max(y for _, y in glyphs[ord("x")].dots) + 1
    cap_height = max(y for _, y in glyphs[ord("H")].dots) + 1
    fb.setupOS2(
        version=4,
        achVendID="TOVA",
        usWeightClass=400,
        usWidthClass=5,
        fsType=0,
        fsSelection=0x0040 | 0x0080,  # REGULAR, USE_TYPO_METRICS
        sTypoAscender=ASCENDER,
        sTypoDescender=DESCENDER,
        sTypoLineGap=0,
        usWinAscent=ASCENDER,
        usWinDescent=-DESCENDER,
        sxHeight=x_height * UNIT,
        sCapHeight=cap_height * UNIT,
        usDefaultChar=0,
        usBreakChar=32,
        usMaxContext=1,
        # Latin 1, Japanese, Simplified and Traditional Chinese, Korean
        ulCodePageRange1=(1 << 0) | (1 << 17) | (1 << 18) | (1 << 19) | (1 << 20),
        ulCodePageRange2=0,
    )
    fb.setupNameTable(
        {
            "copyright": "Modified WenQuanYi Bitmap Song 12 px (C) 2004-2007 WenQuanYi's Board of Trustees and Qianqian Fang; "
            "efont glyphs (C) 2000-2004 /efont/ The Electronic Font Open Laboratory. See LICENSE.txt.",
            "familyName": FAMILY,
            "styleName": "Regular",
            "uniqueFontIdentifier": f"{FAMILY} {VERSION}",
            "fullName": FAMILY,
            "version": f"Version {VERSION}",
            "psName": FAMILY.replace(" ", "") + "-Regular",
            "description": "Tova Lune's 12-px dot font, built from WenQuanYi Bitmap Song's 12-px strike and efont-unicode.",
            "licenseDescription": "WenQuanYi glyphs: GPL version 2 with the font embedding exception, extended to this "
            "modified version. efont glyphs: BSD 3-clause. See LICENSE.txt.",
        },
        mac=False,
    )
    fb.setupPost(keepGlyphNames=False)  # format 3: no glyph names
    fb.setupMaxp()

    gasp = newTable("gasp")
    gasp.version = 1
    gasp.gaspRange = {0xFFFF: 0}  # no grid fitting, no smoothing asked for
    fb.font["gasp"] = gasp
    # The glyphs carry no instructions, but a font with neither fpgm nor prep
    # counts as unhinted to FreeType, which then auto-hints it (WebKitGTK
    # widens the stems); this prep sets the projection and freedom vectors to
    # the x axis they already are.
    prep = newTable("prep")
    prep.program = ttProgram.Program()
    prep.program.fromBytecode(b"\x01")
    fb.font["prep"] = prep

    os2 = fb.font["OS/2"]
    os2.recalcUnicodeRanges(fb.font)
    return fb.font


def to_bytes(font: TTFont) -> bytes:
    plain = io.BytesIO()
    font.save(plain, reorderTables=True)
    return plain.getvalue()


def to_woff2(ttf: bytes) -> bytes:
    font = TTFont(io.BytesIO(ttf), recalcTimestamp=False, recalcBBoxes=False)
    font.flavor = "woff2"
    out = io.BytesIO()
    font.save(out, reorderTables=False)
    return out.getvalue()


def verify(ttf: bytes, glyphs: dict[int, D.Glyph]) -> None:
    """The font, read back: every code point maps to outlines that scan into
    exactly its glyph's dots, with exactly its advance."""
    font = TTFont(io.BytesIO(ttf))
    cmap = font.getBestCmap()
    glyf = font["glyf"]
    hmtx = font["hmtx"]
    faults = []
    if sorted(cmap) != sorted(glyphs):
        faults.append(f"the character map covers {len(cmap)} code points, the sources {len(glyphs)}")
    for code, glyph in glyphs.items():
        name = cmap.get(code)
        if name is None:
            continue
        g = glyf[name]
        if g.isComposite() or (hasattr(g, "program") and g.program.getBytecode()):
            faults.append(f"U+{code:04X}: a composite glyph or instructions")
            continue
        contours, on_curve = [], []
        if g.numberOfContours > 0:
            start = 0
            for end in g.endPtsOfContours:
                contours.append([tuple(p) for p in g.coordinates[start : end + 1]])
                on_curve.append([bool(f & 1) for f in g.flags[start : end + 1]])
                start = end + 1
        try:
            drawn = O.fill(contours, UNIT, on_curve)
        except O.OutlineError as e:
            faults.append(f"U+{code:04X}: {e}")
            continue
        if drawn != set(glyph.dots):
            faults.append(f"U+{code:04X}: the outlines draw {len(drawn)} dots, the glyph has {len(glyph.dots)}")
        if hmtx[name][0] != glyph.advance * UNIT:
            faults.append(f"U+{code:04X}: advance {hmtx[name][0]}, the glyph's is {glyph.advance * UNIT}")
    if faults:
        raise SystemExit("build_font: the outlines do not reproduce the dots:\n  " + "\n  ".join(faults[:40]))


def code_ranges(codes: list[int]) -> list[list[int]]:
    ranges: list[list[int]] = []
    for c in sorted(codes):
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def sample_dots(text: str, glyphs: dict[int, D.Glyph]) -> dict:
    pen = 0
    ink: set[tuple[int, int]] = set()
    for ch in text:
        glyph = glyphs.get(ord(ch))
        if glyph is None:
            raise SystemExit(f"build_font: the sample {text!r} has U+{ord(ch):04X}, which the font does not cover")
        ink.update((pen + x, y) for x, y in glyph.dots)
        pen += glyph.advance
    if any(x < 0 or x >= pen or y > D.TOP_ROW or y < D.BOTTOM_ROW for x, y in ink):
        raise SystemExit(f"build_font: the sample {text!r} has dots outside its text bitmap")
    rows = ["".join("#" if (x, y) in ink else "." for x in range(pen)) for y in range(D.TOP_ROW, D.BOTTOM_ROW - 1, -1)]
    return {"text": text, "width": pen, "rows": rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("--pcf2bdf", "--wqy", "--f12", "--h12", "--drawn", "--samples", "--out", "--dots"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None or not epoch.isdigit():
        raise SystemExit("build_font: SOURCE_DATE_EPOCH must name the font's date (seconds since 1970)")

    started = time.monotonic()
    try:
        wqy = D.fix_strike(D.read_pcf(args.pcf2bdf, args.wqy, "wqy"))
        glyphs = D.merge(wqy, D.read_pcf(args.pcf2bdf, args.f12, "f12"), D.read_pcf(args.pcf2bdf, args.h12, "h12"), D.read_drawn(args.drawn))
    except D.FontSourceError as e:
        raise SystemExit(f"build_font: {e}")
    ttf = to_bytes(build_ttf(glyphs, int(epoch)))
    verify(ttf, glyphs)
    woff2 = to_woff2(ttf)
    with open(args.samples, encoding="utf-8") as f:
        samples = json.load(f)
    report = {
        "font": os.path.basename(args.out),
        "above": D.TOP_ROW + 1,
        "below": -D.BOTTOM_ROW,
        "codepoints": code_ranges(list(glyphs)),
        "strings": [sample_dots(text, glyphs) for text in samples],
    }
    write_atomically(args.out, woff2)
    write_atomically(args.dots, (json.dumps(report, ensure_ascii=False, indent=1) + "\n").encode("utf-8"))
    print(f"build_font: {len(glyphs)} glyphs, {len(woff2)} bytes, {time.monotonic() - started:.1f} s")


def write_atomically(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


if __name__ == "__main__":
    main()
