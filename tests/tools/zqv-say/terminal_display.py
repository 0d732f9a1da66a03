#!/usr/bin/python3
"""Runs zqv-say -i --progress in pseudo-terminals of several widths and replays everything it
writes through a terminal emulator (pyte), checking the screen after every escape sequence and
line break, not only now and then:

  - at most one word is highlighted;
  - the progress bar is a line of its own, the lowest one written, directly below the line of
    the highlighted word;
  - the other lines, with those scrolled off above them, hold the beginning of the text and
    nothing else: no word twice, none out of place, nothing drawn over anything else.

At the end the whole text, scrolled-off lines included, must be on the screen exactly once,
wrapped at words, with no highlight and no bar left behind.

Usage: terminal_display.py PROGRAM HEIGHT TEXT WIDTH...
Prints for each width a line "width=W exit=STATUS checks=N bar=0|1 below=0|1" (whether the bar
was seen, and seen below the highlighted word), then one line "problem: JSON" for each problem
found, with the screen at that moment.
"""
import fcntl
import json
import os
import re
import select
import struct
import subprocess
import sys
import termios
import time

import pyte
from wcwidth import wcswidth

# The bar's line, which a narrow terminal cuts short.
BAR = re.compile(r"^\[[#-]+(\] .*)?$")


def rows_of(screen):
    return ["".join(screen.buffer[y][x].data for x in range(screen.columns)).rstrip()
            for y in range(screen.lines)]


def history_rows(screen):
    return ["".join(line[x].data for x in range(screen.columns)).rstrip()
            for line in screen.history.top]


def highlighted(screen):
    """The rows holding reverse-video characters, how many runs of them there are (a word
    wrapped from the end of one line to the start of the next is one run), and how many of them
    are blank."""
    rows, runs, blank = [], 0, 0
    inside = False
    for y in range(screen.lines):
        for x in range(screen.columns):
            cell = screen.buffer[y][x]
            if cell.reverse:
                if not inside:
                    runs += 1
                if y not in rows:
                    rows.append(y)
                blank += cell.data == " "
            inside = cell.reverse
    return rows, runs, blank


class Run:
    def __init__(self, program, width, height, text):
        self.width = width
        self.words = text.split()
        self.text = text
        self.screen = pyte.HistoryScreen(width, height, history=1000)
        self.stream = pyte.ByteStream(self.screen)
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, 0, 0))
        env = dict(os.environ, ZQV_AUDIO_SINK="null", TERM="xterm")
        env.pop("NO_COLOR", None)
        self.child = subprocess.Popen([program, "-i", "--progress", text], stdin=slave,
                                      stdout=slave, stderr=slave, env=env, close_fds=True)
        os.close(slave)
        self.checks = 0
        self.problems = []
        self.bar_seen = False
        self.bar_below_word_seen = False
        self.done = False

    def problem(self, what):
        if len(self.problems) < 8:
            self.problems.append({"what": what, "screen": rows_of(self.screen)})

    def check(self):
        self.checks += 1
        rows = rows_of(self.screen)
        word_rows, runs, blank = highlighted(self.screen)
        if runs > 1:
            self.problem("%d highlighted words" % runs)
        if blank:
            self.problem("%d blank cells in reverse video" % blank)
        bars = [y for y, row in enumerate(rows) if "[#" in row or "[-" in row]
        if len(bars) > 1:
            self.problem("%d progress bars" % len(bars))
        shown = []
        for row in history_rows(self.screen):
            shown += row.split()
        for y, row in enumerate(rows):
            if y in bars:
                if not BAR.match(row):
                    self.problem("the bar shares its line with text")
                continue
            shown += row.split()
        # Compared without the spaces, since a word longer than a line is cut where the line
        # ends, and the last word may be written only up to where the synthesizer's word ends
        # ("twenty-").
        if not "".join(self.words).startswith("".join(shown)):
            self.problem("what is shown is not the beginning of the text: %r" % shown)
        if bars:
            self.bar_seen = True
            if any(rows[y] for y in range(bars[0] + 1, len(rows))):
                self.problem("text below the bar")
            if word_rows:
                if bars[0] != word_rows[-1] + 1:
                    self.problem("the bar is not on the line below the highlighted word")
                else:
                    self.bar_below_word_seen = True

    def feed(self, data):
        # The screen as it is after each escape sequence and each line break.
        pieces = re.split(rb"(?=\x1b)|(?<=\n)", data)
        for piece in pieces:
            if piece:
                self.stream.feed(piece)
                self.check()

    def read(self):
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            self.done = True
            return
        self.feed(data)

    def report(self):
        status = self.child.wait()
        os.close(self.master)
        rows = history_rows(self.screen) + rows_of(self.screen)
        while rows and not rows[-1]:
            rows.pop()
        _, runs, _ = highlighted(self.screen)
        if runs:
            self.problem("a highlight is left at the end")
        if any("[#" in row or "[-" in row for row in rows):
            self.problem("a progress bar is left at the end")
        # Without the spaces, which the line breaks take the place of.
        if "".join(rows).replace(" ", "") != self.text.replace(" ", ""):
            self.problem("the screen does not hold the text once: %r" % rows)
        for row in rows:
            if wcswidth(row) > self.width or row.startswith(" "):
                self.problem("a line is not wrapped at a word: %r" % row)
        lines = ["width=%d exit=%d checks=%d bar=%d below=%d" %
                 (self.width, status, self.checks, self.bar_seen, self.bar_below_word_seen)]
        lines += ["problem: " + json.dumps(p, ensure_ascii=False) for p in self.problems]
        return "\n".join(lines)


def main():
    program, height, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    runs = [Run(program, int(width), height, text) for width in sys.argv[4:]]
    deadline = time.monotonic() + 120
    while any(not r.done for r in runs) and time.monotonic() < deadline:
        live = [r for r in runs if not r.done]
        ready, _, _ = select.select([r.master for r in live], [], [], 1.0)
        for r in live:
            if r.master in ready:
                r.read()
    for r in runs:
        if not r.done:
            r.child.kill()
        print(r.report())


if __name__ == "__main__":
    main()
