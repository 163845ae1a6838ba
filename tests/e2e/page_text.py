#!/usr/bin/python3
"""Prints the text that a running program's web page shows, read through the
accessibility bus as a screen reader reads it: one line per piece of text, in
document order. Hidden elements are not in that tree, so what is printed is
what the window shows.

    page_text.py <program name>

Exits 1 when no program of that name, or no page of it, is on the bus.
Needs Debian's python3-pyatspi and a session bus (DBUS_SESSION_BUS_ADDRESS)
that the program uses too.

A part of the tree can fail to answer: WebKit may still list a web process
that has gone (a process swap, a prewarmed process), and asking it fails with
"Message recipient disconnected from message bus without replying" or "The
name ... was not provided by any .service files". Such a part is passed over,
so that the rest of the page is still read; the caller asks again until the
text it waits for shows.
"""
import sys

import pyatspi

OBJECT_REPLACEMENT = "\ufffc"


def children(node):
    """The node's children that answer; none when the node itself does not."""
    try:
        count = node.childCount
    except Exception:  # the bus's errors come in several kinds
        return []
    found = []
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            found.append(child)
    return found


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def own_text(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:  # no text interface, or a part that does not answer
        return ""


def documents(node):
    if role(node) == "document web":
        yield node
        return
    for child in children(node):
        yield from documents(child)


def lines(node):
    # A container's text holds its children as replacement characters; the
    # children come next in the walk, so only its own words are kept here.
    for piece in own_text(node).split(OBJECT_REPLACEMENT):
        if piece.strip():
            yield piece.strip()
    for child in children(node):
        yield from lines(child)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: page_text.py <program name>")
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            name = app.name
        except Exception:
            continue
        if name != sys.argv[1]:
            continue
        # The page that shows something: a document of a process that has
        # gone reads as empty.
        for document in documents(app):
            text = list(lines(document))
            if text:
                print("\n".join(text))
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
