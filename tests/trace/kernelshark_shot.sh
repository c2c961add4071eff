#!/bin/sh
# Run under xvfb-run by trace_dat_test.cpp: opens run.dat ($1) in
# KernelShark with plots of the tasks named $3 (comma-separated), HOME being
# $2 (as the user nobody where run as root: KernelShark as root waits on a
# warning), then, once its window is titled with the file (it is loaded) and
# the screen stays the same for two seconds (it is drawn), writes the screen
# into $4.ppm and $4.png, and quits it with Ctrl+Q, on which KernelShark
# writes its session into $2/.cache/kernelshark/lastsession.json.
set -u
dat=$1 home=$2 tasks=$3 shot=$4.ppm png=$4.png
as=""
[ "$(id -u)" = 0 ] && as="setpriv --reuid=65534 --regid=65534 --clear-groups"
HOME=$home $as kernelshark --task "$tasks" "$dat" >"$home/kernelshark.log" 2>&1 &
ks=$!
# Patience: 120 looks half a second apart, a minute.
w="" i=0
while [ -z "$w" ] && [ $i -lt 120 ]; do
    w=$(xdotool search --name "Kernel Shark \\($dat\\)" 2>/dev/null | head -n 1)
    i=$((i + 1))
    sleep 0.5
done
if [ -z "$w" ]; then
    echo "no KernelShark window titled with $dat:" && cat "$home/kernelshark.log"
    kill $ks 2>/dev/null
    exit 1
fi
same=0 i=0
: >"$shot"
while [ $same -lt 4 ] && [ $i -lt 120 ]; do
    sleep 0.5
    xwd -root -silent | xwdtopnm >"$shot.new" 2>/dev/null
    if cmp -s "$shot.new" "$shot"; then same=$((same + 1)); else same=0; fi
    mv "$shot.new" "$shot"
    i=$((i + 1))
done
pnmtopng <"$shot" >"$png" 2>/dev/null
xdotool windowfocus --sync "$w" key ctrl+q
i=0
while kill -0 $ks 2>/dev/null && [ $i -lt 120 ]; do
    i=$((i + 1))
    sleep 0.5
done
kill $ks 2>/dev/null
wait $ks
if [ ! -s "$home/.cache/kernelshark/lastsession.json" ]; then
    echo "KernelShark wrote no session:" && cat "$home/kernelshark.log"
    exit 1
fi
exit 0
