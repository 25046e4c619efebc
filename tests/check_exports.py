#!/usr/bin/env python3
"""Checks the dynamic symbol table of the channel library against what it may export.

The library is built with hidden visibility; what the host may see is QVRLibInit, the
channel class CGPRS_SERIALAcq (members, record, table of virtual operations, type
information) and the standard library's template instantiations that the compiler emits
with default visibility. Anything else (a free function of link/ or channel/, a host
class) leaking out fails the check.

usage: check_exports.py NM LIBRARY
"""
import re
import subprocess
import sys

ALLOWED = [
    re.compile(p)
    for p in (
        r"^QVRLibInit$",
        r"^CGPRS_SERIALAcq::",
        r"^(vtable|typeinfo|typeinfo name) for CGPRS_SERIALAcq$",
        # Standard-library instantiations, with or without a leading return type (whose
        # words hold no parenthesis, so a parameter list never counts as one).
        r"^([^\s(]+ )*std::",
        r"^(vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable) for std::",
    )
]


def defined_symbols(nm, library):
    out = subprocess.run(
        [nm, "-DC", "--defined-only", library], check=True, capture_output=True, text=True
    ).stdout
    symbols = []
    for line in out.splitlines():
        # "<address> <type> <name>"; the name may contain spaces.
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    return symbols


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    symbols = defined_symbols(sys.argv[1], sys.argv[2])
    stray = [s for s in symbols if not any(p.search(s) for p in ALLOWED)]
    for s in stray:
        print("not allowed in the export table: " + s)
    required = ("QVRLibInit", "CGPRS_SERIALAcq::classCGPRS_SERIALAcq",
                "CGPRS_SERIALAcq::CreateNew(HostWindow*)", "vtable for CGPRS_SERIALAcq")
    missing = [r for r in required if r not in symbols]
    for m in missing:
        print("missing from the export table: " + m)
    print("%d exported symbols, %d not allowed, %d missing" % (len(symbols), len(stray), len(missing)))
    return 1 if stray or missing else 0


if __name__ == "__main__":
    sys.exit(main())
