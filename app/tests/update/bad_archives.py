#!/usr/bin/env python3
"""Writes the release archives an installer must refuse, one gzip tar per case,
into the folder given: names and entries GNU tar would strip or never write.
Every archive also holds a good bin/tovalune, so only its one fault can make it
fail."""
import io
import sys
import tarfile

PROGRAM = b"#!/bin/sh\nexit 0\n"


def add_file(tar, name, data=b"x", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def add_link(tar, name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


def add_special(tar, name, kind):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o644
    tar.addfile(info)


def program(tar):
    add_dir(tar, "bin")
    add_file(tar, "bin/tovalune", PROGRAM, 0o755)
    add_dir(tar, "share")


CASES = {
    "parent": lambda t: add_file(t, "../x"),
    "absolute": lambda t: add_file(t, "/abs"),
    "inner_parent": lambda t: add_file(t, "a/../../b"),
    "link_to_etc": lambda t: add_link(t, "share/etc", "/etc"),
    "link_up": lambda t: add_link(t, "share/up", "../../x"),
    "link_up_after_down": lambda t: (add_link(t, "share/here", "."), add_link(t, "share/out", "here/../../..")),
    "file_through_link": lambda t: (add_link(t, "inside", "share"), add_file(t, "inside/evil")),
    "hard_link": lambda t: add_link(t, "bin/copy", "bin/tovalune", tarfile.LNKTYPE),
    "fifo": lambda t: add_special(t, "share/pipe", tarfile.FIFOTYPE),
    "device": lambda t: add_special(t, "share/null", tarfile.CHRTYPE),
}


def main():
    out = sys.argv[1]
    for name, add in CASES.items():
        with tarfile.open(f"{out}/{name}.tar.gz", "w:gz", format=tarfile.GNU_FORMAT) as tar:
            program(tar)
            add(tar)
    # No program at all; a program that is a link to a file of the tree.
    with tarfile.open(f"{out}/no_program.tar.gz", "w:gz") as tar:
        add_dir(tar, "share")
        add_file(tar, "share/readme.txt")
    with tarfile.open(f"{out}/program_is_link.tar.gz", "w:gz") as tar:
        add_dir(tar, "bin")
        add_file(tar, "bin/real", PROGRAM, 0o755)
        add_link(tar, "bin/tovalune", "real")
    with open(f"{out}/not_an_archive.tar.gz", "wb") as f:
        f.write(b"\x1f\x8b\x08\x00 this is no gzip stream")


if __name__ == "__main__":
    main()
