#!/usr/bin/env bash
# Traces each scenario with serveur-trace, writes the run.json of a run of
# six processes on three queues made as a model (write_made_run), then
# opens each run.json in the installed chromium, headless, in the DevTools Performance panel and in
# speedscope (viewers.js). puppeteer-core and speedscope come from the npm
# registry at the versions of package-lock.json, installed by `npm ci` into
# this build tree (WORK/npm) when they are not there yet; screenshots are
# kept in WORK/screenshots.
#   viewers_test.sh SOURCE WORK SERVEUR_TRACE ISOLATED CHROMIUM NODE NPM WRITE_MADE_RUN
# Ends with 0 when every file shows right; 77 (a skip, its reason on the
# first line) where no browser, node, npm or private namespaces can be had,
# or npm cannot install; under continuous integration (CI set to true, 1 or
# yes, as the other tests take it) those fail.
set -uo pipefail
src=$1 work=$2 tool=$3 isolated=$4 chromium=$5 node=$6 npm=$7 made=${8:-}

skip() {
    echo "$*"
    [[ ${CI:-} == true || ${CI:-} == 1 || ${CI:-} == yes ]] &&
        { echo "(a failure under continuous integration)"; exit 1; }
    exit 77
}

[[ -n $chromium && -x $chromium ]] || skip "chromium not found (Debian package chromium): the viewers were not tried"
[[ -n $node && -x $node ]] || skip "node not found (Debian package nodejs): the viewers were not tried"
[[ -n $npm && -x $npm ]] || skip "npm not found (Debian package npm): the viewers were not tried"

# The driver and the viewer, as pinned; installed again when the lock changes.
mkdir -p "$work/npm" "$work/screenshots" || exit 1
if ! cmp -s "$src/package-lock.json" "$work/npm/package-lock.json" || [[ ! -d $work/npm/node_modules ]]; then
    rm -rf "$work/npm/node_modules" "$work/npm/package-lock.json"
    cp "$src/package.json" "$work/npm/" || exit 1
    if ! (cd "$work/npm" && cp "$src/package-lock.json" . &&
        "$npm" ci --ignore-scripts --no-audit --no-fund >npm.log 2>&1); then
        rm -f "$work/npm/package-lock.json"
        skip "npm could not install puppeteer-core and speedscope (see $work/npm/npm.log): the viewers were not tried"
    fi
fi

# Each scenario, traced anew.
runs=()
for scenario in launcher "producer-first --delay 50" "consumer-first --delay 20"; do
    read -r -a words <<<"$scenario"
    out=$work/runs/${words[0]}
    rm -rf "$out"
    mkdir -p "$work/runs"
    "$isolated" "$tool" --scenario "${words[@]}" --output "$out" >"$work/runs/${words[0]}.log" 2>&1
    status=$?
    if ((status == 77)) || grep -q '^serveur-trace: no private namespaces: ' "$work/runs/${words[0]}.log"; then
        skip "$(grep -m1 'no private namespaces' "$work/runs/${words[0]}.log" || echo 'no private namespaces')"
    fi
    if ((status != 0)); then
        echo "serveur-trace --scenario $scenario ended with status $status:"
        cat "$work/runs/${words[0]}.log"
        exit 1
    fi
    runs+=("$out/run.json")
done
# Several processes and queues: p1 starts the other five; each queue's
# records go from one process to the next.
[[ -n $made && -x $made ]] || { echo "write_made_run not given: the run of several queues was not made"; exit 1; }
rm -rf "$work/runs/made"
"$made" "$work/runs/made" 6 4 3 5 || exit 1
runs+=("$work/runs/made/run.json")

NODE_PATH=$work/npm/node_modules "$node" "$src/viewers.js" "$chromium" \
    "$work/npm/node_modules/speedscope/dist/release" "$work/screenshots" "${runs[@]}"
status=$?
((status == 2)) && skip "chromium could not be started: the viewers were not tried"
exit "$status"
