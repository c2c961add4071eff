#!/usr/bin/env bash
# serveur-trace's stages keep to the way the data goes (doc/design.md):
#   base <- model <- record, output <- command
# a stage includes the headers of the stages before it only, never of one
# after it or beside it (an output never calls a recorder), and a recorder of
# the model the event list only; every source
# opens with a paragraph that says what it is for; and every trace/ path that
# doc/design.md names exists.
#   layout_test.sh SOURCE_DIR
set -uo pipefail
root=$(cd "$1" && pwd) || exit 1
cd "$root/trace" || exit 1

declare -A may_use=(
  [base]="base"
  [model]="model base"
  [record]="record model base"
  [output]="output model base"
  [command]="command record output model base"
)

faults=0
fault() { printf '%s\n' "$*"; faults=$((faults + 1)); }

mapfile -t sources < <(find . -mindepth 1 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sed 's|^\./||' | sort)
((${#sources[@]})) || fault "no sources under trace/"
for f in "${sources[@]}"; do
  stage=${f%%/*}
  if [[ $f != */* || -z ${may_use[$stage]+set} ]]; then
    fault "$f: not in a stage's folder (${!may_use[*]})"
    continue
  fi
  first=$(head -n 1 "$f")
  [[ $first == //* || $first == /\** ]] || fault "$f: does not open with a paragraph saying what it is for"
  while IFS= read -r line; do
    header=${line#*\"}
    header=${header%%\"*}
    used=${header%%/*}
    if [[ $header != */* ]]; then
      [[ $header == isolation.h ]] || fault "$f: includes \"$header\" without its stage"
      continue
    fi
    [[ " ${may_use[$stage]} " == *" $used "* ]] || fault "$f ($stage): includes \"$header\" of a later or sibling stage"
    # A recorder gives the event list and never reads the model built from it.
    [[ $stage == record && $used == model && $header != model/events.h ]] &&
      fault "$f (record): includes \"$header\"; a recorder knows the event list only"
    [[ -f $header ]] || fault "$f: includes \"$header\", which is not there"
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f")
done

design=$root/doc/design.md
if [[ -f $design ]]; then
  while IFS= read -r path; do
    [[ -e $root/$path ]] || fault "doc/design.md names $path, which is not there"
  done < <(grep -oE 'trace/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "$design" | sort -u)
else
  fault "doc/design.md is missing"
fi

if ((faults)); then
  echo "$faults faults in the layout of trace/"
  exit 1
fi
echo "trace/: ${#sources[@]} sources, each in its stage, none using a later one"
