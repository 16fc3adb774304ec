#!/usr/bin/env python3
"""Takes every fenced code block out of the guide, one file per block, so that the test
suite can build and run each of them: no example in the guide goes untested.

Usage: extract-guide-examples.py GUIDE OUTPUT_DIR

Writes OUTPUT_DIR/guide_<line>.{cc,py,sh} (the line is where the block starts in the
guide) and prints one line per block, "<language> <line> <path>". A block in any other
language, or without one, is an error: it could not be tested.
"""
import os
import re
import sys

SUFFIXES = {"cpp": ".cc", "python": ".py", "sh": ".sh"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    guide, output_dir = sys.argv[1], sys.argv[2]
    os.makedirs(output_dir, exist_ok=True)
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")

    blocks = []
    opening = None
    for number, line in enumerate(lines, start=1):
        if opening is None:
            match = re.match(r"^```(.*)$", line)
            if match:
                language = match.group(1).strip()
                if language not in SUFFIXES:
                    sys.exit(f"{guide}:{number}: a code block in '{language or 'no language'}'"
                             f" cannot be tested; use one of {', '.join(SUFFIXES)}")
                opening = (number, language, [])
        elif line.strip() == "```":
            blocks.append(opening)
            opening = None
        else:
            opening[2].append(line)
    if opening is not None:
        sys.exit(f"{guide}:{opening[0]}: the code block is not closed")

    wanted = set()
    for number, language, body in blocks:
        path = os.path.join(output_dir, f"guide_{number}{SUFFIXES[language]}")
        wanted.add(path)
        text = "\n".join(body) + "\n"
        # Rewritten only when changed, so a configure run does not rebuild every example.
        try:
            with open(path, encoding="utf-8") as f:
                unchanged = f.read() == text
        except FileNotFoundError:
            unchanged = False
        if not unchanged:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        print(f"{language} {number} {path}")
    # Blocks that moved or went leave no stale file behind to be built.
    for name in os.listdir(output_dir):
        path = os.path.join(output_dir, name)
        if name.startswith("guide_") and path not in wanted:
            os.remove(path)


if __name__ == "__main__":
    main()
