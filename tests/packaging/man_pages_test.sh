#!/usr/bin/env bash
# Each option that a program's --help names appears in its manual page, as the page reads
# (rendered by groff): a page that falls behind its program fails here.
#
#   man_pages_test.sh BIN_DIR MAN_DIR
set -euo pipefail
bin="$1"
man="$2"

fail() { echo "FAILED: $*" >&2; exit 1; }

# Options as --help writes them: -x or --word, at the start of a line or after a space, a
# bracket, a bar or a comma.
options_of() {
    "$bin/$1" --help | grep -oE -- '(^|[][ |(,])--?[a-zA-Z][a-zA-Z-]*' | sed -E 's/^[][ |(,]//' |
        sort -u
}

# The page as text, without hyphenation and on long lines, so that no option is broken.
text_of() {
    groff -man -rHY=0 -rLL=300n -Tascii -P-cbou "$man/$1" 2>/dev/null | col -bx
}

checked=0
for pair in qvrhost:qvrhost.8 qvrctl:qvrctl.1 qvr-rtu-sim:qvr-rtu-sim.1; do
    program="${pair%%:*}"
    page="${pair#*:}"
    [ -f "$man/$page" ] || fail "no manual page $man/$page"
    text="$(text_of "$page")"
    grep -q "^NAME" <<<"$text" || fail "$page does not render"
    mapfile -t options < <(options_of "$program")
    [ ${#options[@]} -gt 3 ] || fail "$program --help names no options"
    for option in "${options[@]}"; do
        # The option as a word of its own: not the start of a longer one.
        grep -qE -- "(^|[^a-zA-Z-])$option([^a-zA-Z-]|$)" <<<"$text" ||
            fail "$page does not mention $option of $program --help"
        checked=$((checked + 1))
    done
done
# Read whole before it is looked at: grep -q stops at the first match, and the rest of a long
# page written into a closed pipe would end the renderer with SIGPIPE, a failure under pipefail.
toml="$(text_of qvrhost.toml.5)"
grep -q '^NAME' <<<"$toml" || fail "qvrhost.toml.5 does not render"
echo "$checked options of three programs found in their pages"
