#!/usr/bin/env python3
"""The runner's rooms and their one-way rules, checked over the #include lines.

Each folder of apps/qvrhost/runner is a room; a room may include its own headers and those of
the rooms below it in ROOMS, never one above it, and names the room in every include of its
own ("config/RunnerConfig.h", never "RunnerConfig.h"). No room includes the wiring at the top
(the files directly in runner/), and the top holds the wiring only: the files of TOP. A room's
platform files sit in its posix/ and win32/.

    scripts/check-rooms.py [RUNNER_DIR]    lists each include that breaks a rule and fails
"""

import os
import re
import sys

# Bottom first: each room may use the ones before it.
ROOMS = ["core", "process", "events", "config", "logs", "ledger", "channels", "control", "broker", "http"]
# The top: the start-up and Run, the --check report and the reload's checks, which use every
# room; anything else belongs in a room.
TOP = {"HostRunner", "CheckReport", "ConfigReload"}
PLATFORMS = {"posix", "win32"}
SOURCE_ENDINGS = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def room_of(relative):
    """The room a file under runner/ belongs to: its first folder, or None at the top."""
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else None


def place_problem(relative):
    """What is wrong with where a file is, or None."""
    parts = relative.split("/")
    if len(parts) == 1:
        if os.path.splitext(relative)[0] not in TOP:
            return "%s: at the top, which holds the wiring only (%s); it belongs in a room" % (
                relative, ", ".join(sorted(TOP)))
        return None
    if parts[0] not in ROOMS:
        return "%s: in %s/, which is not a room (rooms: %s)" % (
            relative, parts[0], ", ".join(ROOMS))
    if len(parts) > 3 or (len(parts) == 3 and parts[1] not in PLATFORMS):
        return "%s: a room holds its files and its posix/ and win32/ only" % relative
    return None


def include_problem(relative, included, top_files):
    """What is wrong with the file's include of included (a quoted path), or None."""
    room = room_of(relative)
    target = included.split("/")[0] if "/" in included else None
    if target is None:
        if included in top_files and room is not None:
            return "%s: includes \"%s\", the wiring at the top" % (relative, included)
        if room is not None:
            return "%s: includes \"%s\" without its room (\"%s/%s\")" % (
                relative, included, room, included)
        return None
    if target not in ROOMS:
        return None  # host/, link/, settings/, protocols/ and the libraries
    if room is None:
        return None  # the wiring may use every room
    if ROOMS.index(target) > ROOMS.index(room):
        return "%s: includes \"%s\"; %s/ may use only %s" % (
            relative, included, room, ", ".join(ROOMS[:ROOMS.index(room) + 1]))
    return None


def problems(runner_dir):
    sources = []
    for folder, _, files in os.walk(runner_dir):
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                full = os.path.join(folder, name)
                sources.append(os.path.relpath(full, runner_dir).replace(os.sep, "/"))
    sources.sort()
    top_files = {s for s in sources if "/" not in s}
    found = []
    for relative in sources:
        place = place_problem(relative)
        if place:
            found.append(place)
        with open(os.path.join(runner_dir, relative), encoding="utf-8",
                  errors="surrogateescape") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                problem = include_problem(relative, match.group(1), top_files)
                if problem:
                    found.append(problem.replace(relative + ":", "%s:%d:" % (relative, number), 1))
    return found


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "apps", "qvrhost", "runner")
    runner_dir = sys.argv[1] if len(sys.argv) > 1 else default
    if not os.path.isdir(runner_dir):
        print("check-rooms: no directory %s" % runner_dir, file=sys.stderr)
        return 2
    found = problems(runner_dir)
    for problem in found:
        print(problem, file=sys.stderr)
    if found:
        print("check-rooms: %d include(s) or file(s) out of their room" % len(found),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
