#!/usr/bin/env bash
# What README.md and docs/*.md show must hold in the source tree:
#   - every "scripts/bench.sh <tool>" names a tool that scripts/bench.sh knows, so that
#     the measuring commands run as written;
#   - every relative Markdown link, [text](path) or ![text](path), leads to a file (or
#     folder) that exists, relative to the file that holds the link. Links to http(s) and
#     mailto addresses and pure "#anchors" are not checked; a "#fragment" is cut off the
#     path. Code (fenced blocks and `inline` spans) holds no links.
#   tests/readme_commands.sh <source dir>
set -euo pipefail
src=${1:?source dir}
cd "$src"

files=(README.md)
shopt -s nullglob
files+=(docs/*.md)
shopt -u nullglob
for f in "${files[@]}"; do
  [[ -f $f ]] || { echo "$f is missing" >&2; exit 1; }
done

status=0

# --- measuring commands ----------------------------------------------------------------
mapfile -t known < <(scripts/bench.sh --list)
if ((${#known[@]} == 0)); then
  echo "scripts/bench.sh --list names no tool" >&2
  exit 1
fi
named=()
for f in "${files[@]}"; do
  while IFS=: read -r line tool; do
    named+=("$tool")
    if ! printf '%s\n' "${known[@]}" | grep -qx -- "$tool"; then
      echo "$f:$line shows 'scripts/bench.sh $tool', which scripts/bench.sh does not know (it knows: ${known[*]})" >&2
      status=1
    fi
  done < <(grep -noE 'scripts/bench\.sh [A-Za-z0-9_]+' "$f" | sed -E 's#^([0-9]+):scripts/bench\.sh #\1:#')
done
if ((${#named[@]} == 0)); then
  echo "${files[*]} show no scripts/bench.sh command" >&2
  exit 1
fi

# --- relative links ---------------------------------------------------------------------
# Prints "line<TAB>target" for every inline link or image outside code.
link_targets() {
  awk '
    /^[[:space:]]*(```|~~~)/ { fence = !fence; next }
    fence { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        print FNR "\t" substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$1"
}

links=0
for f in "${files[@]}"; do
  dir=$(dirname "$f")
  while IFS=$'\t' read -r line target; do
    # [x](path "title") and [x](<path>)
    target=${target#"${target%%[![:space:]]*}"}
    target=${target%%[[:space:]]*}
    target=${target#<}
    target=${target%>}
    case "$target" in
      '' | '#'* | http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    [[ -n $path ]] || continue
    links=$((links + 1))
    if [[ $path == /* ]]; then
      resolved=.$path
    else
      resolved=$dir/$path
    fi
    if [[ ! -e $resolved ]]; then
      echo "$f:$line links to '$target', but $resolved does not exist" >&2
      status=1
    fi
  done < <(link_targets "$f")
done

if ((status == 0)); then
  mapfile -t tools < <(printf '%s\n' "${named[@]}" | sort -u)
  echo "${files[*]}: bench commands ${tools[*]} — all known; $links relative links — all resolve"
fi
exit $status
