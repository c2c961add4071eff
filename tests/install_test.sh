#!/usr/bin/env bash
# Installs this build into a fresh prefix and uses it from outside, as a user
# of the installed library and programs would.
#
#   install_test.sh STEP RUNNER...
#
# STEP is one of:
#   install         empty the work directory, install the build into
#                   WORK/prefix and check what was installed
#   archive         check that the installed archive holds machine code
#   versions        check which versions find_package(serveur VERSION) takes
#                   (1, 1.0, 1.0.0) and refuses (0.9, 1.1, 2), each asked by
#                   a minimal project of its own
#   find_package    build tests/outside through find_package(serveur), with
#                   link-time optimisation, and run it
#   pkg_config      build tests/outside/main.cpp with one compiler command and
#                   the flags pkg-config gives, and run it
#   other_compiler  the find_package build with the other compiler (clang++
#                   for a gcc build, g++ for a clang one), without link-time
#                   optimisation, and run it
#   launcher        run the installed Quarel in the installed bin directory
#   trace           run the installed serveur-trace on the installed programs
#
# RUNNER is a command that runs its arguments in a private IPC namespace:
# every program that opens a queue runs through it, so nothing here touches
# the machine's own queues. When it answers 77 (namespaces refused) to a
# plain `true`, this script ends with 77 too: the test is skipped.
#
# The environment names the rest: SERVEUR_BUILD (the build tree),
# SERVEUR_CONFIG (its configuration, may be empty), SERVEUR_WORK (scratch
# directory, emptied by the install step), SERVEUR_OUTSIDE (tests/outside),
# SERVEUR_SOURCE (this source tree), SERVEUR_BINDIR, SERVEUR_INCLUDEDIR,
# SERVEUR_LIBDIR, SERVEUR_MANDIR, SERVEUR_DOCDIR (install directories,
# relative to the prefix), SERVEUR_CXX, SERVEUR_OTHER_CXX (compilers), SERVEUR_GENERATOR, SERVEUR_MAKE_PROGRAM,
# SERVEUR_PKG_CONFIG (empty when not found), SERVEUR_OBJDUMP, SERVEUR_TRACE
# (ON when serveur-trace is built and installed), SERVEUR_VERSION.
set -euo pipefail

step=$1
shift
runner=("$@")

work=$SERVEUR_WORK
prefix=$work/prefix
export LC_ALL=C
unset DESTDIR

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The generator of this build, for the projects configured here.
generator=()
[[ -n $SERVEUR_GENERATOR ]] && generator=(-G "$SERVEUR_GENERATOR")
[[ -n $SERVEUR_MAKE_PROGRAM ]] && generator+=("-DCMAKE_MAKE_PROGRAM=$SERVEUR_MAKE_PROGRAM")

# Runs a command with its output in a log, shown when it fails.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$* (log: $log)"
    fi
}

# Compares a whole output with what it must be, byte for byte.
same() {
    local expected=$1 actual=$2 what=$3
    if ! cmp -s "$expected" "$actual"; then
        diff -u "$expected" "$actual" >&2 || true
        fail "$what differs from what it must be"
    fi
}

# Checks that a file is empty.
empty() {
    local file=$1 what=$2
    : >"$file.none"
    same "$file.none" "$file" "$what"
}

# Makes DIR anew, empty.
fresh() {
    rm -rf "$1"
    mkdir -p "$1"
}

# isolated DIR PROGRAM ARGS...: runs the program through the runner, with its
# standard output in DIR/out and its standard error in DIR/err; its status is
# left in $status. Whether the runner gets its namespaces here is asked first,
# with `true`: a status of 77 from the program itself is no skip.
isolated() {
    local dir=$1
    shift
    set +e
    "${runner[@]}" true >"$dir/refusal" 2>&1
    status=$?
    set -e
    if ((status == 77)); then
        cat "$dir/refusal" >&2
        # The machine's refusal, or the runner's fault: a plain user namespace
        # with the caller's own ids and a /proc of its own tells them apart.
        if unshare --user --map-root-user --ipc --pid --mount --fork --mount-proc true >/dev/null 2>&1; then
            fail "the runner refused private namespaces that a plain unshare gets here"
        fi
        echo "the runner refused private namespaces: skipped" >&2
        exit 77
    fi
    set +e
    "${runner[@]}" "$@" >"$dir/out" 2>"$dir/err"
    status=$?
    set -e
    # A refusal under continuous integration, or a command it could not run.
    if grep -q '^isolated: ' "$dir/refusal" "$dir/err"; then
        cat "$dir/refusal" "$dir/err" >&2
        fail "the runner could not run $1"
    fi
}

# What the outside program prints: one message sent at priority 4 and
# received back whole, the port closed, and its child's exit status.
outside_output() {
    printf '%s\n' \
        'envoie 0, recoit 500, priority 4: Bonjour du dehors' \
        'detruit 0' \
        'child exited with status 3'
}

# Runs a built outside program and checks everything it gives back.
run_outside() {
    local dir=$1 program=$2
    isolated "$dir" "$program"
    outside_output >"$dir/expected"
    same "$dir/expected" "$dir/out" "the standard output of $program"
    empty "$dir/err" "the standard error of $program"
    ((status == 0)) || fail "$program ended with status $status"
}

# exchange_output DIR FILE WHAT: FILE must hold what the producer and the
# consumer print in a whole exchange, into a file: each one's forty lines
# leave in one block when it ends, the producer's then the consumer's, or the
# reverse.
exchange_output() {
    local dir=$1 file=$2 what=$3 n
    for n in $(seq 0 19); do
        printf "'J'ai produit Automobile %d'\nProducteur -- Code de retour =  0'\n" "$n"
    done >"$dir/producer"
    for n in $(seq 0 19); do
        printf "Consommateur --- Code de retour =  500'\n'J'ai consomme Automobile %d'\n" "$n"
    done >"$dir/consumer"
    cat "$dir/producer" "$dir/consumer" >"$dir/expected"
    if ! cmp -s "$dir/expected" "$file"; then
        cat "$dir/consumer" "$dir/producer" >"$dir/expected"
    fi
    same "$dir/expected" "$file" "$what"
}

# Whether a refusal must fail rather than skip: under continuous integration.
required() {
    [[ ${CI:-} == true || ${CI:-} == 1 || ${CI:-} == yes ]]
}

# Configures and builds tests/outside against the installed package with the
# given compiler and link-time optimisation setting, then runs it.
find_package_build() {
    local dir=$1 cxx=$2 lto=$3
    fresh "$dir"
    logged "$dir/configure.log" cmake -S "$SERVEUR_OUTSIDE" -B "$dir/build" "${generator[@]}" \
        "-DCMAKE_CXX_COMPILER=$cxx" "-DCMAKE_PREFIX_PATH=$prefix" \
        "-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=$lto"
    # The package found must be the one just installed, not one of the system.
    local found
    found=$(sed -n 's/^serveur_DIR:PATH=//p' "$dir/build/CMakeCache.txt")
    [[ $found == "$prefix/$SERVEUR_LIBDIR/cmake/serveur" ]] ||
        fail "find_package(serveur) found $found, not the installed package"
    logged "$dir/build.log" cmake --build "$dir/build" --verbose
    run_outside "$dir" "$dir/build/outside"
}

# The installed programs and the sources of their manual pages.
programs=(Fervane Quarel Tolvisse)
pages=(producer/Fervane.1 consumer/Tolvisse.1 launcher/Quarel.1)
if [[ ${SERVEUR_TRACE:-OFF} == ON ]]; then
    programs+=(serveur-trace)
    pages+=(trace/serveur-trace.1)
fi

case $step in
install)
    fresh "$work"
    config=()
    [[ -n $SERVEUR_CONFIG ]] && config=(--config "$SERVEUR_CONFIG")
    logged "$work/install.log" cmake --install "$SERVEUR_BUILD" --prefix "$prefix" "${config[@]}"

    # Every file and directory, with its mode: the private report header
    # stays out, the tree is readable by all whatever the umask.
    config_name=${SERVEUR_CONFIG:-noconfig}
    config_name=${config_name,,}
    {
        dirs() {
            local d=$1
            while [[ $d != . ]]; do
                echo "755 $d"
                d=$(dirname "$d")
            done
        }
        for d in "$SERVEUR_BINDIR" "$SERVEUR_INCLUDEDIR/serveur" "$SERVEUR_LIBDIR/cmake/serveur" \
                 "$SERVEUR_LIBDIR/pkgconfig" "$SERVEUR_MANDIR/man1" \
                 "$SERVEUR_DOCDIR"; do
            dirs "$d"
        done
        for p in "${programs[@]}"; do
            echo "755 $SERVEUR_BINDIR/$p"
            echo "644 $SERVEUR_MANDIR/man1/$p.1.gz"
        done
        for f in "$SERVEUR_INCLUDEDIR/serveur/msglib.h" "$SERVEUR_INCLUDEDIR/serveur/pcslib.h" \
                 "$SERVEUR_LIBDIR/libserveur.a" \
                 "$SERVEUR_LIBDIR/cmake/serveur/serveur-config.cmake" \
                 "$SERVEUR_LIBDIR/cmake/serveur/serveur-config-version.cmake" \
                 "$SERVEUR_LIBDIR/cmake/serveur/serveur-targets.cmake" \
                 "$SERVEUR_LIBDIR/cmake/serveur/serveur-targets-$config_name.cmake" \
                 "$SERVEUR_LIBDIR/pkgconfig/serveur.pc" \
                 "$SERVEUR_DOCDIR/copyright" "$SERVEUR_DOCDIR/changelog.gz"; do
            echo "644 $f"
        done
    } | sort -u -k2 >"$work/tree.expected"
    (cd "$prefix" && find . -mindepth 1 -printf '%m %P\n') | sort -k2 >"$work/tree"
    same "$work/tree.expected" "$work/tree" "the installed tree"

    # Each manual page and the changelog is its source, compressed without
    # name or time stamp (gzip header: flags byte 0, modification time 0), so
    # that the same file always installs the same bytes.
    for page in "${pages[@]}" packaging/changelog; do
        case $page in
        packaging/*) installed=$prefix/$SERVEUR_DOCDIR/${page#*/}.gz ;;
        *) installed=$prefix/$SERVEUR_MANDIR/man1/${page#*/}.gz ;;
        esac
        gzip -dc "$installed" >"$work/page"
        same "$SERVEUR_SOURCE/$page" "$work/page" "the uncompressed $installed"
        [[ $(od -An -tx1 -j3 -N5 "$installed" | tr -d ' \n') == 0000000000 ]] ||
            fail "$installed keeps a name or a time stamp in its gzip header"
    done

    ;;

archive)
    dir=$work/archive
    fresh "$dir"
    # Real machine code for every operation, not only link-time intermediate
    # code: linkers without link-time optimisation (or another compiler's)
    # use the archive as it is. Read from the objects' own symbol tables
    # (objdump -t, no link-time plugin): the functions of a non-empty size in
    # a text section. (Compilers add functions of their own, such as .cold pieces
    # or base-object constructors: only the operations are looked for.)
    "$SERVEUR_OBJDUMP" -t "$prefix/$SERVEUR_LIBDIR/libserveur.a" |
        awk '/ F \.text/ && $(NF-1) !~ /^0+$/ { print $NF }' | sort -u >"$dir/code"
    printf '%s\n' _ZN3Pcs11detruit_pcsEv _ZN3Pcs12attendre_pcsEv \
        _ZN3Pcs9creer_pcsEPcS0_S0_S0_ _ZN3PcsC1EPcS0_S0_S0_ _ZN3PcsC1Ev \
        _ZN4Port6envoieEPcmj _ZN4Port6recoitEPcmPj _ZN4Port7detruitEv _ZN4PortC1EPc |
        sort >"$dir/operations"
    comm -23 "$dir/operations" "$dir/code" >"$dir/missing"
    empty "$dir/missing" "the list of operations without machine code in libserveur.a"
    ;;

versions)
    dir=$work/versions
    fresh "$dir"
    # The package answers requests of its own major version up to its own
    # version (1.0.0), and refuses every other. Each request is a project of
    # its own that searches the installed prefix only (not the system, where
    # another version may lie), and prints what it got.
    cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(versions NONE)
find_package(serveur ${REQUEST} CONFIG QUIET
  NO_CMAKE_ENVIRONMENT_PATH NO_SYSTEM_ENVIRONMENT_PATH NO_CMAKE_SYSTEM_PATH
  NO_CMAKE_PACKAGE_REGISTRY NO_CMAKE_SYSTEM_PACKAGE_REGISTRY)
if(serveur_FOUND)
  message(STATUS "${REQUEST}: found ${serveur_VERSION} in ${serveur_DIR}")
else()
  message(STATUS "${REQUEST}: refused, considered ${serveur_CONSIDERED_CONFIGS} (${serveur_CONSIDERED_VERSIONS})")
endif()
EOF
    config_dir=$prefix/$SERVEUR_LIBDIR/cmake/serveur
    # request  answer
    cases=(
        "1       found"
        "1.0     found"
        "1.0.0   found"
        "0.9     refused"
        "1.1     refused"
        "2       refused"
    )
    : >"$dir/expected"
    : >"$dir/answers"
    for c in "${cases[@]}"; do
        read -r request answer <<<"$c"
        if [[ $answer == found ]]; then
            echo "-- $request: found 1.0.0 in $config_dir"
        else
            echo "-- $request: refused, considered $config_dir/serveur-config.cmake (1.0.0)"
        fi >>"$dir/expected"
        logged "$dir/$request.log" cmake -S "$dir" -B "$dir/build-$request" "${generator[@]}" \
            "-DREQUEST=$request" "-DCMAKE_PREFIX_PATH=$prefix"
        grep "^-- $request: " "$dir/$request.log" >>"$dir/answers" || true
    done
    same "$dir/expected" "$dir/answers" "what find_package(serveur VERSION) answers"
    ;;

find_package)
    find_package_build "$work/find_package" "$SERVEUR_CXX" ON
    ;;

other_compiler)
    find_package_build "$work/other_compiler" "$SERVEUR_OTHER_CXX" OFF
    ;;

pkg_config)
    [[ -n $SERVEUR_PKG_CONFIG && -x $SERVEUR_PKG_CONFIG ]] ||
        fail "no pkg-config (${SERVEUR_PKG_CONFIG:-none found when this build was configured}; Debian: pkgconf)"
    dir=$work/pkg_config
    fresh "$dir"
    export PKG_CONFIG_PATH=$prefix/$SERVEUR_LIBDIR/pkgconfig
    [[ $("$SERVEUR_PKG_CONFIG" --path serveur) == "$PKG_CONFIG_PATH/serveur.pc" ]] ||
        fail "pkg-config found $("$SERVEUR_PKG_CONFIG" --path serveur), not the installed serveur.pc"
    flags=$("$SERVEUR_PKG_CONFIG" --cflags --libs serveur)
    # shellcheck disable=SC2086 # the flags are words
    logged "$dir/build.log" "$SERVEUR_CXX" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
        -o "$dir/outside" "$SERVEUR_OUTSIDE/main.cpp" $flags
    run_outside "$dir" "$dir/outside"
    ;;

launcher)
    dir=$work/launcher
    fresh "$dir"
    # The launcher starts its peers from its working directory: the installed
    # bin directory.
    # shellcheck disable=SC2016 # $1 is expanded by the inner shell
    isolated "$dir" sh -c 'cd "$1" && exec ./Quarel' sh "$prefix/$SERVEUR_BINDIR"
    exchange_output "$dir" "$dir/out" "the standard output of the installed Quarel"
    empty "$dir/err" "the standard error of the installed Quarel"
    ((status == 0)) || fail "the installed Quarel ended with status $status"
    ;;

trace)
    dir=$work/trace
    fresh "$dir"
    bin=$prefix/$SERVEUR_BINDIR
    run=$dir/run
    # serveur-trace enters namespaces of its own, and runs the programs that
    # lie beside it: the installed ones. It runs through the runner all the
    # same, like every program here that opens a queue. Under the runner, as
    # root, auto would take the kernel (in any PID namespace): strace is
    # asked for, whose record shows each program's start by its path.
    isolated "$dir" "$bin/serveur-trace" --recorder strace --scenario producer-first --output "$run"
    if ((status == 3)) && grep -q '^serveur-trace: no private namespaces: ' "$dir/err"; then
        cat "$dir/err" >&2
        # The machine's refusal, or the tool's fault: a plain unshare there
        # tells them apart.
        if "${runner[@]}" unshare --ipc --pid --mount --fork true >/dev/null 2>&1; then
            fail "serveur-trace could not enter namespaces that a plain unshare gets there"
        fi
        required && fail "serveur-trace could not enter its namespaces"
        echo "serveur-trace could not enter its namespaces: skipped" >&2
        exit 77
    fi
    empty "$dir/err" "the standard error of the installed serveur-trace"
    ((status == 0)) || fail "the installed serveur-trace ended with status $status"
    printf '%s\n' run.json run.out run.strace run.svg summary.txt >"$dir/files.expected"
    ls -A "$run" >"$dir/files"
    same "$dir/files.expected" "$dir/files" "the files the installed serveur-trace wrote"
    # It prints the summary, then where the files are.
    {
        cat "$run/summary.txt"
        printf '\nwritten: %s/\n' "$run"
        printf '  %s\n' 'run.strace   the raw trace' 'run.out      what the programs printed' \
            'run.json     the trace for trace viewers (Perfetto UI, DevTools, speedscope)' \
            'run.svg      the picture' 'summary.txt  the summary above'
    } >"$dir/printed"
    same "$dir/printed" "$dir/out" "the standard output of the installed serveur-trace"
    # A whole run of the installed programs.
    printf '%s\n' "serveur-trace, producer-first: Fervane alone, Tolvisse started 50 ms later; recorded by strace" \
        "programs    $bin (serveur $SERVEUR_VERSION)" >"$dir/head.expected"
    # The heading is wrapped into 80 columns: its lines, joined again.
    awk 'NR == 1 { line = $0; next }
         /^            / { sub(/^ +/, " "); line = line $0; next }
         { print line; print; exit }' "$run/summary.txt" | sed '1s/ (asked for)$//' >"$dir/head"
    same "$dir/head.expected" "$dir/head" "the first lines of the summary"
    grep -Eq '^run +[0-9.]+ ms, first start to last end; every program ended by itself$' \
        "$run/summary.txt" || fail "the summary does not show a run that ended by itself"
    grep -Eqx 'processes   Fervane pid [0-9]+ exited 0; Tolvisse pid [0-9]+ exited 0' "$run/summary.txt" ||
        fail "the summary does not show both programs ending with status 0"
    grep -qx 'records     20 sent, 20 received' "$run/summary.txt" ||
        fail "the summary does not show the twenty records sent and received"
    for p in Fervane Tolvisse; do
        grep -qF "execve(\"$bin/$p\"" "$run/run.strace" || fail "run.strace shows no start of $bin/$p"
    done
    exchange_output "$dir" "$run/run.out" "what the installed programs printed under serveur-trace"
    [[ $(head -c 1 "$run/run.json") == "{" ]] || fail "run.json is no JSON object"
    grep -q '</svg>' "$run/run.svg" || fail "run.svg is no whole SVG picture"
    ;;

*)
    fail "unknown step $step"
    ;;
esac
