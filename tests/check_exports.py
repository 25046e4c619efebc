#!/usr/bin/env python3
"""Checks the dynamic symbol table of the channel library against what it may export.

The library is built with hidden visibility; what the host may see is QVRLibInit, the
channel class CGPRS_SERIALAcq (members, record, table of virtual operations, type
information) and the standard library's template instantiations that the compiler emits
with default visibility. Anything else (a free function of link/ or channel/, a host
class, one of our own templates instantiated on a standard type) leaking out fails the
check.

Whether a symbol belongs to the standard library is read from its mangled name: the name
of the entity itself (not its return type, template arguments or parameters) must lie in
std:: or __gnu_cxx::.

With --instrumented (builds with the sanitizers) the type information of function types is
allowed as well: the undefined-behaviour sanitizer emits it, with default visibility, for
its checks of calls through function pointers.

A Windows DLL is read from its export table instead (objdump -p), its names demangled by
c++filt; the same rules apply.

usage: check_exports.py [--instrumented] NM LIBRARY
       check_exports.py --pe OBJDUMP CXXFILT LIBRARY
"""
import re
import subprocess
import sys

CLASS = "15CGPRS_SERIALAcq"
REQUIRED = ("QVRLibInit", "CGPRS_SERIALAcq::classCGPRS_SERIALAcq",
            "CGPRS_SERIALAcq::CreateNew(HostWindow*)", "vtable for CGPRS_SERIALAcq")

# Abbreviations of the mangling that stand for std:: or one of its classes.
STD_PREFIXES = ("St", "Sa", "Sb", "Ss", "Si", "So", "Sd")
GNU_PREFIX = "9__gnu_cxx"
# Special names followed by a type: vtable, VTT, typeinfo, typeinfo name, construction vtable.
TYPE_SPECIALS = ("_ZTV", "_ZTT", "_ZTI", "_ZTS", "_ZTC")
# Special names followed by a name: guard variable, thread-local init and wrapper.
NAME_SPECIALS = ("_ZGV", "_ZTH", "_ZTW")
# Thunks: _ZTh <offset> _ or _ZTv <offset> _ <offset> _, then the encoding of the function.
THUNK = re.compile(r"^_ZT(?:hn?\d+_|vn?\d+_n?\d+_)")


def owner_of(rest):
    """Owner of the entity whose <name> (or <type>) the mangled text rest begins with:
    "std", "class" (our exported class) or "other"."""
    if rest.startswith("Z"):
        # A local entity: Z <encoding of the enclosing function> E <entity>.
        return owner_of(rest[1:])
    if rest.startswith("N"):
        rest = re.sub(r"^N[rVK]*[RO]?", "", rest)
    if rest.startswith(STD_PREFIXES) or rest.startswith(GNU_PREFIX):
        return "std"
    if rest.startswith(CLASS):
        return "class"
    return "other"


def allowed(mangled, instrumented=False):
    """Whether the library may export the symbol of this mangled name."""
    if mangled == "QVRLibInit":
        return True
    if not mangled.startswith("_Z"):
        return False
    if instrumented and mangled.startswith(("_ZTIF", "_ZTSF")):
        return True
    thunk = THUNK.match(mangled)
    if thunk:
        return owner_of(mangled[thunk.end():]) != "other"
    for special in TYPE_SPECIALS + NAME_SPECIALS:
        if mangled.startswith(special):
            return owner_of(mangled[len(special):]) != "other"
    return owner_of(mangled[2:]) != "other"


def defined_symbols(nm, library, demangle):
    # In symbol-table order, so that the mangled and the demangled listing pair up.
    args = [nm, "-D", "-p", "--defined-only"] + (["-C"] if demangle else []) + [library]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        # "<address> <type> <name>"; a demangled name may contain spaces.
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    return symbols


def pe_exports(objdump, library):
    """The names of a DLL's export table, in its order."""
    out = subprocess.run([objdump, "-p", library], check=True, capture_output=True,
                         text=True).stdout
    names = []
    in_table = False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            entry = re.match(r"^\s*\[\s*\d+\]\s+(\S+)$", line)
            if not entry:
                break
            names.append(entry.group(1))
    return names


def demangled(cxxfilt, names):
    out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", check=True,
                         capture_output=True, text=True).stdout
    return out.splitlines()[:len(names)]


def main(argv):
    instrumented = "--instrumented" in argv
    pe = "--pe" in argv
    args = [a for a in argv if a not in ("--instrumented", "--pe")]
    if len(args) != (3 if pe else 2):
        print(__doc__, file=sys.stderr)
        return 2
    if pe:
        objdump, cxxfilt, library = args
        mangled = pe_exports(objdump, library)
        readable = demangled(cxxfilt, mangled)
    else:
        nm, library = args
        mangled = defined_symbols(nm, library, demangle=False)
        readable = defined_symbols(nm, library, demangle=True)
    if len(mangled) != len(readable):
        print("the two listings of %s differ in length" % library, file=sys.stderr)
        return 2
    stray = [r for m, r in zip(mangled, readable) if not allowed(m, instrumented)]
    for s in stray:
        print("not allowed in the export table: " + s)
    missing = [r for r in REQUIRED if r not in readable]
    for m in missing:
        print("missing from the export table: " + m)
    print("%d exported symbols, %d not allowed, %d missing" %
          (len(readable), len(stray), len(missing)))
    return 1 if stray or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
