#!/usr/bin/env bash
# The build's `exchange` target: runs Quarel from the directory that holds the
# three programs, on a fresh queue whatever the machine holds, and never for
# ever.
#   exchange.sh PROGRAMS_DIR
# Quarel runs in a private IPC namespace where one can be had (`unshare
# --ipc` as root, `unshare --user --map-root-user --ipc` otherwise), so that a
# "/serveur" left on the machine with other attributes is neither used nor
# touched; where none can be had, on the machine's own "/serveur", and it
# says so first. A run that has not ended after SERVEUR_EXCHANGE_LIMIT
# seconds (default 30) is ended with what it started, and the script says so
# (on the machine's own queue, with what to do) and ends with 124; otherwise
# it ends with Quarel's status. What it says goes to the standard error
# stream: the standard output holds the exchange alone.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
limit=${SERVEUR_EXCHANGE_LIMIT:-30}

cd "$1" || exit 2

private_ipc=(unshare --ipc)
((EUID == 0)) || private_ipc=(unshare --user --map-root-user --ipc)
own_queue=
if why=$("${private_ipc[@]}" true 2>&1); then
    echo "exchange: on a fresh /serveur, in a private IPC namespace (${private_ipc[*]}):" \
        "the machine's own queue is left as it is" >&2
else
    why=${why#unshare: }
    echo "exchange: no private IPC namespace here (${private_ipc[*]}: ${why:-refused}):" \
        "on the machine's own /serveur, as it stands" >&2
    private_ipc=()
    own_queue=yes
fi

# timeout leads a process group of its own and, when the time is up, ends the
# whole group: Quarel and both its children. It runs in the background so
# that an interruption of this script (^C) reaches it too, as SIGTERM: the
# programs started in the background ignore SIGINT.
timeout "$limit" "${private_ipc[@]}" ./Quarel &
run=$!
trap 'kill -s TERM "$run" 2>/dev/null' INT TERM HUP
while :; do
    wait "$run"
    status=$?
    kill -0 "$run" 2>/dev/null || break
done
if ((status == 124)); then
    echo "exchange: Quarel had not ended after $limit s, and was ended with its children." >&2
    if [[ -n $own_queue ]]; then
        echo "A /serveur left behind with other attributes makes a program wait for ever:" \
            "how to see it and remove it is in $src/doc/queue-left-behind.md" >&2
    fi
fi
exit "$status"
