#!/usr/bin/env python3
"""Writes one Thunderbird-style mbox folder of about the given size, with the same generated mail
as the Maildir benchmark (see maildir-generate.py): one message in ten a copy of an earlier one,
in another read state; "From " at a body line's start escaped as Thunderbird does.

Usage: mbox-generate.py <file> [--megabytes N] [--seed S]"""
import argparse
import os
import random
import runpy

# The Maildir benchmark's own mail generator; its file name is no module name.
make_message = runpy.run_path(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "maildir-generate.py"))["make_message"]

parser = argparse.ArgumentParser()
parser.add_argument("file")
parser.add_argument("--megabytes", type=int, default=1024)
parser.add_argument("--seed", type=int, default=1)
args = parser.parse_args()
rng = random.Random(args.seed)
written, i, originals = 0, 0, []
with open(args.file, "wb") as f:
    while written < args.megabytes << 20:
        if originals and rng.random() < 0.1:
            data = rng.choice(originals)
        else:
            data = make_message(rng, i).replace(b"\nFrom ", b"\n>From ")
            originals.append(data)
        status = b"X-Mozilla-Status: %04x\r\nX-Mozilla-Status2: 00000000\r\n" % rng.choice([0, 1])
        entry = b"From - Sat Dec 12 13:00:00 2026\r\n" + status + data + b"\r\n"
        f.write(entry)
        written += len(entry)
        i += 1
