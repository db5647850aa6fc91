#!/usr/bin/env python3
"""Checks the structure of Phoebus display builder screens (.bob) and lists
the PVs they name, macros expanded.

  tssScreensCheck.py OVERVIEW.bob

Starts from the overview and follows every embedded display and every
display an action opens, with the macros given there (a display's own macros
are its defaults). Prints one line per PV ("pv NAME"), one per fault
("error FILE: WHAT"), and exits 1 on any fault. Checked: the XML parses; the
root is <display version=...> with a name, width and height; every widget has
a known type, a version, a name and whole-number geometry inside its display;
a widget that shows a record names its PV; every file referred to exists;
every macro is expanded. Python's standard library only.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

WIDGETS = {"label", "textupdate", "textentry", "led", "combo", "action_button", "embedded", "xyplot",
           "stripchart", "group", "rectangle"}
NEEDS_PV = {"textupdate", "textentry", "led", "combo"}
MACRO = re.compile(r"\$\(([^)]+)\)")

errors = []
pvs = []


def expand(text, macros, where):
    def one(m):
        if m.group(1) not in macros:
            errors.append("%s: macro $(%s) not given in %r" % (where, m.group(1), text))
            return m.group(0)
        return macros[m.group(1)]
    return MACRO.sub(one, text)


def macros_of(element, macros, where):
    out = dict(macros)
    m = element.find("macros")
    if m is not None:
        for child in m:
            out[child.tag] = expand(child.text or "", macros, where)
    return out


def whole(widget, tag, where):
    e = widget.find(tag)
    try:
        return int(e.text)
    except (AttributeError, TypeError, ValueError):
        errors.append("%s: <%s> missing or not a whole number" % (where, tag))
        return 0


def check(path, macros, seen):
    key = (os.path.abspath(path), tuple(sorted(macros.items())))
    if key in seen:
        return
    seen.add(key)
    name = os.path.basename(path)
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        errors.append("%s: %s" % (name, e))
        return
    if root.tag != "display" or not root.get("version"):
        errors.append("%s: the root is not <display version=...>" % name)
    # The display's own macros are defaults; the opener's win.
    own = {}
    m = root.find("macros")
    if m is not None:
        own = {c.tag: c.text or "" for c in m}
    macros = {**own, **macros}
    for tag in ("name", "width", "height"):
        if root.find(tag) is None:
            errors.append("%s: the display has no <%s>" % (name, tag))
    width, height = whole(root, "width", name), whole(root, "height", name)
    for widget in root.iter("widget"):
        kind = widget.get("type")
        wname = (widget.findtext("name") or "?")
        where = "%s: widget %s" % (name, wname)
        if kind not in WIDGETS:
            errors.append("%s: unknown type %r" % (where, kind))
        if not widget.get("version"):
            errors.append("%s: no version" % where)
        if widget.find("name") is None:
            errors.append("%s: no <name>" % where)
        x, y = whole(widget, "x", where), whole(widget, "y", where)
        w, h = whole(widget, "width", where), whole(widget, "height", where)
        if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > width or y + h > height:
            errors.append("%s: %d,%d %dx%d outside the display's %dx%d" % (where, x, y, w, h, width, height))
        if kind in NEEDS_PV and not (widget.findtext("pv_name") or "").strip():
            errors.append("%s: shows no PV" % where)
        for tag in ("pv_name", "x_pv", "y_pv"):
            for e in widget.iter(tag):
                if (e.text or "").strip():
                    pvs.append(expand(e.text.strip(), macros, where))
        if kind == "embedded":
            open_file(path, widget.findtext("file"), macros_of(widget, macros, where), seen, where)
        for action in widget.iter("action"):
            if action.get("type") == "open_display":
                open_file(path, action.findtext("file"), macros_of(action, macros, where), seen, where)
            elif action.get("type") not in ("write_pv",):
                errors.append("%s: unknown action %r" % (where, action.get("type")))


def open_file(parent, file, macros, seen, where):
    if not file:
        errors.append("%s: names no file" % where)
        return
    target = os.path.join(os.path.dirname(parent), file)
    if not os.path.exists(target):
        errors.append("%s: %s does not exist" % (where, file))
        return
    check(target, macros, seen)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tssScreensCheck.py OVERVIEW.bob")
    check(sys.argv[1], {}, set())
    for pv in sorted(set(pvs)):
        print("pv %s" % pv)
    for e in errors:
        print("error %s" % e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
