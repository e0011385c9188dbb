#!/usr/bin/env bash
# Installs the Debian packages of the named lists in scripts/packages/ that are not installed
# yet; quick and quiet when everything is already there (one dpkg-query for all of them).
#   scripts/install-deps.sh demo             what scripts/demo.sh needs
#   scripts/install-deps.sh demo test        what building and testing needs
#   scripts/install-deps.sh demo test ci     what .ci/run needs (clang, clang-tidy)
#   scripts/install-deps.sh bench            what only the benchmark scripts need
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $# -eq 0 ]]; then
  echo "usage: $0 <list>... (lists: $(cd "$here/packages" && ls | sed 's/\.txt$//' | xargs))" >&2
  exit 2
fi
wanted=()
for list in "$@"; do
  file="$here/packages/$list.txt"
  [[ -f $file ]] || { echo "install-deps: no package list $file" >&2; exit 2; }
  mapfile -t -O "${#wanted[@]}" wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$file")
done

# Every wanted package that dpkg knows as installed; the rest are missing (dpkg-query fails
# for names it has never seen, which are missing too).
declare -A installed=()
while read -r status name; do
  [[ $status == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
