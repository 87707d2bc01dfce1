#!/usr/bin/env bash
# Every "scripts/bench.sh <tool>" the README shows names a tool that scripts/bench.sh
# knows, so that the README's measuring commands run as written.
#   tests/readme_commands.sh <source dir>
set -euo pipefail
src=${1:?source dir}
cd "$src"

mapfile -t known < <(scripts/bench.sh --list)
if ((${#known[@]} == 0)); then
  echo "scripts/bench.sh --list names no tool" >&2
  exit 1
fi
mapfile -t named < <(grep -oE 'scripts/bench\.sh [A-Za-z0-9_]+' README.md | awk '{print $2}' | sort -u)
if ((${#named[@]} == 0)); then
  echo "README.md shows no scripts/bench.sh command" >&2
  exit 1
fi

status=0
for tool in "${named[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qx -- "$tool"; then
    echo "README.md shows 'scripts/bench.sh $tool', which scripts/bench.sh does not know (it knows: ${known[*]})" >&2
    status=1
  fi
done
((status == 0)) && echo "README bench commands: ${named[*]} — all known"
exit $status
