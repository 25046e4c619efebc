#!/bin/sh
# makensis for a 64-bit installer: the target is set before the script is read (CPack's
# script has no place for it ahead of its first command).
exec makensis -XTarget\ amd64-unicode "$@"
