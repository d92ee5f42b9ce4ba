#!/usr/bin/python3
"""Prints what assistive technologies see of one running program, through AT-SPI.

    accessible_tree.py PID

One JSON object: {"found": true|false, "nodes": [...]}, where each node of the program's
accessible tree (its windows, their widgets, the web pages' elements) is
{"depth", "role", "name", "description", "focused", "showing"}, in tree order. "found" is
false while the program has not joined the accessibility bus.
"""

import json
import sys

import pyatspi

# A tree deeper than this is a loop, not a program's widgets.
MAX_DEPTH = 60


def node(accessible, depth):
    states = accessible.getState()
    return {
        "depth": depth,
        "role": accessible.getRoleName(),
        "name": accessible.name or "",
        "description": accessible.description or "",
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "showing": states.contains(pyatspi.STATE_SHOWING),
    }


def walk(accessible, depth, out):
    if accessible is None or depth > MAX_DEPTH:
        return
    try:
        out.append(node(accessible, depth))
        children = [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]
    except Exception:  # an object that went away while it was read
        return
    for child in children:
        walk(child, depth + 1, out)


def main():
    pid = int(sys.argv[1])
    nodes = []
    found = False
    for application in pyatspi.Registry.getDesktop(0):
        try:
            if application is None or application.get_process_id() != pid:
                continue
        except Exception:
            continue
        found = True
        walk(application, 0, nodes)
    json.dump({"found": found, "nodes": nodes}, sys.stdout)


if __name__ == "__main__":
    main()
