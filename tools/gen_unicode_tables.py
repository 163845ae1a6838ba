#!/usr/bin/env python3
"""Writes src/game/unicode_tables.hpp: the code points that quote() escapes,
and the simple upper-case mapping that simple_upper_case() gives.

A code point is non-printable when its general category is Cc, Cf, Cs, Co,
Cn (unassigned), Zl, Zp, or Zs other than U+0020 SPACE. The table holds those
code points as sorted, disjoint [first, last] ranges; adjacent ranges are
merged so the lookup stays a short binary search.

The simple upper-case mapping is field 12 of UnicodeData.txt (one code point
for one). Most of it comes in runs: a block of lower-case letters that each
lie a fixed distance from their capitals, or letters that alternate with
their capitals. The table holds runs [first, last] in which every code point
`stride` (1 or 2) apart from `first` maps to itself plus `delta`, sorted and
disjoint, so that it stays small and the lookup a short binary search.

Input is the UnicodeData.txt of the Unicode Character Database. On Debian it
comes with the package `unicode-data` (/usr/share/unicode/UnicodeData.txt),
which is needed only to regenerate the table, not to build.

UnicodeData.txt carries no version line, so the version is taken from the
header of DerivedAge.txt beside it ("# DerivedAge-15.0.0.txt") unless given
with --unicode-version.

    tools/gen_unicode_tables.py [--data DIR_OR_FILE] [--unicode-version X.Y.Z]
                                [--output FILE] [--check]
"""

import argparse
import pathlib
import re
import sys

MAX_CODE_POINT = 0x10FFFF
NON_PRINTABLE_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
SPACE = 0x20
RANGES_PER_LINE = 4
RUNS_PER_LINE = 3

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_DATA = pathlib.Path("/usr/share/unicode/UnicodeData.txt")
DEFAULT_OUTPUT = REPO_ROOT / "src" / "game" / "unicode_tables.hpp"


def read_upper_case(path):
    """Returns {code point: simple upper-case mapping} for every code point
    whose mapping is not itself."""
    mappings = {}
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.strip().split(";")
            if len(fields) < 13 or not fields[12]:
                continue
            code_point = int(fields[0], 16)
            upper = int(fields[12], 16)
            if upper != code_point:
                mappings[code_point] = upper
    return mappings


def upper_case_runs(mappings):
    """Runs [first, last, delta, stride] that hold exactly `mappings`.

    A run grows while the next mapped code point lies 1 or 2 (its stride,
    set by its second code point) after its last, with the same delta. The
    code points are taken in order, so a run of stride 2 never steps over a
    mapped one: the runs stay disjoint.
    """
    runs = []
    for c in sorted(mappings):
        delta = mappings[c] - c
        if runs:
            run = runs[-1]
            step = c - run[1]
            if run[2] == delta and step == (run[3] or step) and step in (1, 2):
                run[1] = c
                run[3] = step
                continue
        runs.append([c, c, delta, None])
    for run in runs:
        run[3] = run[3] or 1
    held = {}
    for first, last, delta, stride in runs:
        for c in range(first, last + 1, stride):
            held[c] = c + delta
    if held != mappings:
        sys.exit("the upper-case runs do not hold the mapping")
    return runs


def read_categories(path):
    """Returns a list indexed by code point holding the general category.

    Code points the file does not list are unassigned (Cn). Large blocks
    (CJK ideographs, Hangul syllables, surrogates, private use) are listed
    only by their first and last code point, with names "<..., First>" and
    "<..., Last>"; every code point between them has the same category.
    """
    categories = ["Cn"] * (MAX_CODE_POINT + 1)
    range_start = None
    with open(path, encoding="utf-8") as data:
        for line_number, line in enumerate(data, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                sys.exit(f"{path}:{line_number}: expected at least 3 fields")
            code_point = int(fields[0], 16)
            name = fields[1]
            category = fields[2]
            if code_point > MAX_CODE_POINT:
                sys.exit(f"{path}:{line_number}: code point beyond U+10FFFF")
            if name.endswith(", First>"):
                if range_start is not None:
                    sys.exit(f"{path}:{line_number}: nested range start")
                range_start = (code_point, name[: -len(", First>")], category)
                continue
            if name.endswith(", Last>"):
                if range_start is None:
                    sys.exit(f"{path}:{line_number}: range end without start")
                first, start_name, start_category = range_start
                if start_name != name[: -len(", Last>")] or start_category != category:
                    sys.exit(f"{path}:{line_number}: range end does not match its start")
                for c in range(first, code_point + 1):
                    categories[c] = category
                range_start = None
                continue
            if range_start is not None:
                sys.exit(f"{path}:{line_number}: range start without end")
            categories[code_point] = category
    if range_start is not None:
        sys.exit(f"{path}: range start without end at end of file")
    return categories


def non_printable_ranges(categories):
    ranges = []
    for c, category in enumerate(categories):
        if category not in NON_PRINTABLE_CATEGORIES or c == SPACE:
            continue
        if ranges and ranges[-1][1] == c - 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def detect_version(data_path):
    age = data_path.parent / "DerivedAge.txt"
    try:
        with open(age, encoding="utf-8") as f:
            first_line = f.readline()
    except OSError:
        return None
    match = re.match(r"#\s*DerivedAge-(\d+\.\d+\.\d+)\.txt", first_line)
    return match.group(1) if match else None


def render(ranges, runs, version):
    lines = [
        f"// Generated by tools/gen_unicode_tables.py from UnicodeData.txt of Unicode {version}; "
        "do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstdint>",
        "",
        "namespace larkspur::game::text::detail {",
        "",
        "struct CodePointRange {",
        "    char32_t first;",
        "    char32_t last;",
        "};",
        "",
        "// Code points of general category Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than U+0020,",
        "// as sorted, disjoint, non-adjacent [first, last] ranges.",
        "// clang-format off",
        f"inline constexpr std::array<CodePointRange, {len(ranges)}> non_printable_ranges{{{{",
    ]
    for i in range(0, len(ranges), RANGES_PER_LINE):
        chunk = ranges[i : i + RANGES_PER_LINE]
        lines.append("    " + " ".join(f"{{0x{a:05X}, 0x{b:05X}}}," for a, b in chunk))
    lines += [
        "}};",
        "// clang-format on",
        "",
        "struct CaseRun {",
        "    char32_t first;",
        "    char32_t last;",
        "    std::int32_t delta;",
        "    std::uint8_t stride;",
        "};",
        "",
        "// The simple upper-case mapping: every code point `stride` apart from `first` in",
        "// [first, last] maps to itself plus `delta`; sorted, disjoint runs. Code points",
        "// in no run map to themselves.",
        "// clang-format off",
        f"inline constexpr std::array<CaseRun, {len(runs)}> upper_case_runs{{{{",
    ]
    for i in range(0, len(runs), RUNS_PER_LINE):
        chunk = runs[i : i + RUNS_PER_LINE]
        lines.append("    " + " ".join(f"{{0x{a:05X}, 0x{b:05X}, {d}, {s}}}," for a, b, d, s in chunk))
    lines += [
        "}};",
        "// clang-format on",
        "",
        "}  // namespace larkspur::game::text::detail",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help="UnicodeData.txt or the directory holding it")
    parser.add_argument("--unicode-version", help="version to name in the header")
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="only report whether the output file is up to date")
    args = parser.parse_args()

    data_path = args.data / "UnicodeData.txt" if args.data.is_dir() else args.data
    if not data_path.is_file():
        sys.exit(f"{data_path} not found (on Debian: apt-get install unicode-data)")
    version = args.unicode_version or detect_version(data_path)
    if not version:
        sys.exit("cannot tell the Unicode version; pass --unicode-version")

    text = render(non_printable_ranges(read_categories(data_path)),
                  upper_case_runs(read_upper_case(data_path)), version)
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.exists() else ""
        if current != text:
            sys.exit(f"{args.output} is out of date")
        return
    args.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
