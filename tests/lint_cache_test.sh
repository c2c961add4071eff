#!/usr/bin/env bash
# tools/lint's remembered clang-tidy reading (LINT_CACHE), on a tiny copy of
# the tree with stand-ins for clang-tidy and cppcheck: a clean reading is
# remembered and passes the same tree again without a reading, wherever the
# tree lies; a change to anything the reading depends on (a header a source
# includes, a source, the configuration, the compile commands, clang-tidy
# itself) has it read again; a reading with findings is not remembered.
# Each run's whole output (its two streams together) and status are
# compared, and which files the stand-in clang-tidy was given.
#   lint_cache_test.sh LINT
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=verdict.sh
source "$(dirname "$0")/verdict.sh"
lint=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

command -v dpkg-query >/dev/null || {
    echo "no dpkg-query: tools/lint remembers readings only on a Debian system"
    [[ ${CI:-} == true || ${CI:-} == 1 || ${CI:-} == yes ]] && exit 1
    exit 77
}

# The stand-ins: clang-tidy says its version, logs each file it is given and
# reports a finding where the file holds FINDING; cppcheck finds nothing.
mkdir -p "$work/bin"
cat >"$work/bin/clang-tidy" <<'EOF'
#!/bin/sh
[ "$1" = --version ] && { echo "LLVM version 14.0.6"; exit 0; }
for last; do :; done
echo "$last" >>"$TIDY_LOG"
! grep -q FINDING "$last"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cppcheck"
chmod +x "$work/bin/clang-tidy" "$work/bin/cppcheck"
export PATH=$work/bin:$PATH CLANG_TIDY=clang-tidy LINT_CACHE=$work/cache TIDY_LOG=$work/tidy.log

# A tree of one source including one header, with its compile commands.
tree() {
    local root=$1
    mkdir -p "$root/tools" "$root/build"
    for d in ipc isolation producer consumer launcher trace tests bench; do mkdir -p "$root/$d"; done
    cp "$lint" "$root/tools/lint"
    printf 'int twice(int x);\n' >"$root/ipc/port.h"
    printf '#include "port.h"\nint twice(int x) { return 2 * x; }\n' >"$root/ipc/port.cpp"
    printf 'Checks: "-*,bugprone-*"\n' >"$root/.clang-tidy"
    printf '[{"directory": "%s/build", "command": "c++ -std=c++17 -I%s/ipc -c %s/ipc/port.cpp", "file": "%s/ipc/port.cpp"}]\n' \
        "$root" "$root" "$root" "$root" >"$root/build/compile_commands.json"
}

read_again="clang-tidy (version 14.0.6): 1 files
cppcheck: 1 files
lint: clean"
remembered="clang-tidy (version 14.0.6): 1 files
clang-tidy: clean, as this same tree read on this system before (CACHE/DIGEST)
cppcheck: 1 files
lint: clean"
findings="clang-tidy (version 14.0.6): 1 files
cppcheck: 1 files
lint: findings above"

tree "$work/a"
status=0
# step NAME CHANGE STATUS OUTPUT READ: CHANGE (a command, run in the tree),
# then the lint of tree a; it must end with STATUS, print OUTPUT, and give
# clang-tidy the source (READ yes) or nothing (READ no).
step() {
    local name=$1 change=$2 want=$3 expected=$4 read=$5 root=${6:-$work/a}
    (cd "$root" && eval "$change") || { echo "FAIL: $name: the change failed" >&2; status=1; return; }
    : >"$TIDY_LOG"
    "$root/tools/lint" "$root/build" >"$work/raw" 2>&1
    local rc=$?
    sed -E "s|$LINT_CACHE/[0-9a-f]{64}|CACHE/DIGEST|" "$work/raw" >"$work/out"
    printf '%s\n' "$expected" >"$work/expected"
    verdict "$name" "$want" "$rc" "$work/expected" "$work/out"
    local given=""
    [[ $read == yes ]] && given=ipc/port.cpp
    if [[ $(cat "$TIDY_LOG") != "$given" ]]; then
        echo "FAIL: $name: clang-tidy was given '$(cat "$TIDY_LOG")', not '$given'" >&2
        status=1
    fi
}

step "the first reading" true 0 "$read_again" yes
step "the same tree again" true 0 "$remembered" no
cp -a "$work/a" "$work/moved"
sed -i "s|$work/a|$work/moved|g" "$work/moved/build/compile_commands.json"
step "the same tree elsewhere" true 0 "$remembered" no "$work/moved"
rm -rf "$work/moved"
step "a header changed" "printf 'int twice(long x);\n' >ipc/port.h" 0 "$read_again" yes
step "a header changed, then again" true 0 "$remembered" no
step "the source changed" "printf '\n' >>ipc/port.cpp" 0 "$read_again" yes
step "the configuration changed" "printf 'WarningsAsErrors: \"*\"\n' >>.clang-tidy" 0 "$read_again" yes
step "a compile flag changed" "sed -i 's/-std=c++17/-std=c++20/' build/compile_commands.json" 0 "$read_again" yes
step "clang-tidy itself changed" "printf '# another build\n' >>'$work/bin/clang-tidy'" 0 "$read_again" yes
step "a finding" "printf '// FINDING\n' >>ipc/port.cpp" 1 "$findings" yes
step "a finding is not remembered" true 1 "$findings" yes
exit "$status"
