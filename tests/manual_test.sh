#!/usr/bin/env bash
# Formats each manual page given the way man, groff and lintian do, with every
# warning on: not one may be printed, and each page needs a whatis entry
# ("NAME \- summary") naming its program.
#   manual_test.sh PAGE...
set -uo pipefail
export LC_ALL=C.UTF-8

for tool in man groff lexgrog; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool is not installed (Debian: man-db, groff-base)" >&2; exit 1; }
done

status=0
# quiet WHAT COMMAND...: the command must succeed and write nothing on
# standard error.
quiet() {
    local what=$1 err rc
    shift
    err=$("$@" 2>&1 >/dev/null)
    rc=$?
    if ((rc != 0)) || [[ -n $err ]]; then
        echo "FAIL: $what (status $rc):" >&2
        printf '%s\n' "$err" >&2
        status=1
    fi
}

for page; do
    name=$(basename "$page")
    name=${name%.*}
    quiet "man --warnings -l $page" man --warnings -l "$page"
    quiet "man as lintian runs it on $page" \
        env MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
    quiet "groff -man -ww -z $page" groff -man -ww -z "$page"
    whatis=$(lexgrog "$page" 2>&1)
    if [[ $whatis != "$page: \"$name - "* ]]; then
        echo "FAIL: whatis entry of $page: $whatis" >&2
        status=1
    fi
done
exit "$status"
