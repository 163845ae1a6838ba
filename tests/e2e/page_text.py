#!/usr/bin/python3
"""Prints the text that a running program's web page shows, read through the
accessibility bus as a screen reader reads it: one line per piece of text, in
document order. Hidden elements are not in that tree, so what is printed is
what the window shows.

    page_text.py <program name>

Exits 1 when no program of that name, or no page of it, is on the bus.
Needs Debian's python3-pyatspi and a session bus (DBUS_SESSION_BUS_ADDRESS)
that the program uses too.
"""
import sys

import pyatspi

OBJECT_REPLACEMENT = "\ufffc"


def own_text(node):
    try:
        text = node.queryText()
    except NotImplementedError:
        return ""
    return text.getText(0, text.characterCount)


def documents(node):
    if node.getRoleName() == "document web":
        yield node
        return
    for child in node:
        if child is not None:
            yield from documents(child)


def lines(node):
    # A container's text holds its children as replacement characters; the
    # children come next in the walk, so only its own words are kept here.
    for piece in own_text(node).split(OBJECT_REPLACEMENT):
        if piece.strip():
            yield piece.strip()
    for child in node:
        if child is not None:
            yield from lines(child)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: page_text.py <program name>")
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != sys.argv[1]:
            continue
        for document in documents(app):
            for line in lines(document):
                print(line)
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
