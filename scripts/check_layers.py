#!/usr/bin/env python3
"""Checks the link graph of the libraries against their layers.

Reads every target_link_libraries() of the libraries below lib/ and fails
(status 1, the offending links named) when a library links one of a higher
layer or of its own layer, except the one pair that uses each other by
design: the client (dbc) and the query processor (qp). Usage:
scripts/check_layers.py [SOURCE_DIR]
"""
import pathlib
import re
import sys

# Lower numbers lie lower; a library may link only libraries below it.
LAYERS = {
    "dbc_error": 0,  # the error catalogue
    "al_1": 1,       # the base library
    "expr": 2,       # the expression language
    "mb": 3,         # character sets (conversion formats are expressions)
    "nw_1": 4,       # networking and IPC
    "qpd": 4,        # the data dictionary
    "dbc": 5,        # the database client interface
    "qp": 5,         # the query processor
}
PAIR = {"dbc", "qp"}

LINK = re.compile(r"target_link_libraries\(\s*(\w+)([^)]*)\)", re.S)


def links(source):
    """(library, linked library, file) for every link between libraries."""
    for cmake in sorted((source / "lib").glob("*/CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        for target, rest in LINK.findall(text):
            for word in rest.split():
                if word in LAYERS and target in LAYERS:
                    yield target, word, cmake.relative_to(source)


def main():
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    bad = []
    for target, linked, where in links(source):
        if {target, linked} == PAIR:
            continue
        if LAYERS[linked] >= LAYERS[target]:
            bad.append(f"{where}: {target} (layer {LAYERS[target]}) links {linked} (layer {LAYERS[linked]})")
    for cmake in sorted((source / "lib").glob("*/CMakeLists.txt")):
        for name in re.findall(r"add_library\(\s*(\w+)", cmake.read_text()):
            if name not in LAYERS:
                bad.append(f"{cmake.relative_to(source)}: {name} has no layer in scripts/check_layers.py")
    if bad:
        print("link graph against the layers:", *bad, sep="\n  ")
        return 1
    print("link graph keeps the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
