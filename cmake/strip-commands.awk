# Prints a configuration file without its [[command]] tables: each from its header to the
# next table header (or the end). Blank lines are held back until something follows them,
# so none are left at the end; a note then says where the commands went.
/^[ \t]*\[\[command\]\]/ { skipping = 1; next }
/^[ \t]*\[/ { skipping = 0 }
skipping { next }
/^[ \t]*$/ { blanks = blanks "\n"; next }
{ printf "%s%s\n", blanks, $0; blanks = "" }
END {
    print ""
    print "# Commands to send when the runner starts ([[command]] tables) are left out here:"
    print "# they would go out to the RTUs as soon as the service starts. qvrctl send sends"
    print "# one to a running host; the example configuration shows the table."
}
