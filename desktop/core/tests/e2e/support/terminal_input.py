#!/usr/bin/env python3
# The program a terminal runs in the tests: every byte the terminal sends
# it (typed or pasted) goes, as it came, to a file, written whole and
# renamed into place so a reader never sees half a write. The terminal is
# put in raw mode first, so nothing waits for a line end and a line feed
# shows as it arrived. Once running it writes the terminal window's X id
# (WINDOWID, which xterm sets and vte_terminal.py passes on) to
# "<file>.ready".
#
# Usage: terminal_input.py CONTENT_FILE
import os
import sys
import tty

content_path = sys.argv[1]


def write_whole(path, data):
    partial = path + ".partial"
    with open(partial, "wb") as out:
        out.write(data)
    os.replace(partial, path)


tty.setraw(sys.stdin.fileno())
write_whole(content_path, b"")
write_whole(content_path + ".ready", os.environ.get("WINDOWID", "").encode())
received = b""
while True:
    chunk = os.read(sys.stdin.fileno(), 4096)
    if not chunk:
        break
    received += chunk
    write_whole(content_path, received)
