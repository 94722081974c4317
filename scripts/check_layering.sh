#!/usr/bin/env bash
# Fails, naming each offending line, when an include under src/ breaks the layering that the
# "Layers" table of docs/architecture.md draws:
# - a folder includes only itself, the folders of its own row and the folders of rows below it;
# - a folder missing from the table is an error, so that a new library gets its place there;
# - Boost (Asio, Beast) appears only in src/web, src/db, src/operator and the Asio part of
#   src/runtime, and a src/web header that other folders include does not bring it with it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Rank of each folder: its row in the table (0 for the files at the top of src/).
declare -A rank
row=0
while IFS= read -r line; do
  [[ $line == '| `src/'* ]] || continue
  row=$((row + 1))
  first=${line#| }
  first=${first%%|*}
  for folder in $(grep -oE '`src/[a-z_/]+/`' <<<"$first" | tr -d '`'); do
    folder=${folder#src/}
    rank[${folder%/}]=$row
  done
  if grep -qE '`src/[a-z_]+\.(cpp|h)' <<<"$first"; then rank[.]=$row; fi
done < <(sed -n '/^| Folder | Library/,/^$/p' docs/architecture.md)
((${#rank[@]} > 0)) || { echo "check_layering: no Layers table in docs/architecture.md" >&2; exit 2; }

# The Asio-free files of src/runtime: the sources of tarnwick_tasks and their headers.
asio_free=$(sed -n '/add_library(tarnwick_tasks/,/)/p' src/runtime/CMakeLists.txt |
            grep -oE '[a-z_]+\.cpp' | sed 's/\.cpp$//')
asio_free="$asio_free task"

# src/web headers that files outside src/web include.
web_public=$(grep -rhoE '#include "web/[a-z_]+\.h"' src --include='*.h' --include='*.cpp' \
               --exclude-dir=web | grep -oE 'web/[a-z_]+\.h' | sort -u || true)

# One pass over every include line: "file:line:text".
report=$(grep -rnE '^#include ["<]' src --include='*.h' --include='*.cpp' | sort |
  awk -v ranks="$(for f in "${!rank[@]}"; do echo "$f=${rank[$f]}"; done)" \
      -v asio_free="$asio_free" -v web_public="$web_public" '
    BEGIN {
      n = split(ranks, pairs, "\n")
      for (i = 1; i <= n; i++) { split(pairs[i], kv, "="); rank[kv[1]] = kv[2] }
      n = split(asio_free, names, /[ \n]+/)
      for (i = 1; i <= n; i++) if (names[i] != "") free[names[i]] = 1
      n = split(web_public, names, /\n/)
      for (i = 1; i <= n; i++) if (names[i] != "") public[names[i]] = 1
    }
    function folder_of(path) { return path ~ /\// ? substr(path, 1, match(path, /\/[^\/]*$/) - 1) : "." }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2); number = rest; sub(/:.*/, "", number)
      text = substr(rest, length(number) + 2)
      rel = substr(file, 5); folder = folder_of(rel)
      if (!(folder in rank)) {
        if (!(folder in missing)) print file ": the folder src/" folder " is not in the Layers table of docs/architecture.md"
        missing[folder] = 1; next
      }
      if (text ~ /^#include </) {
        if (text !~ /^#include <boost\//) next
        name = rel; sub(/.*\//, "", name); stem = name; sub(/\.[a-z]+$/, "", stem)
        if (folder == "runtime" && (stem in free)) print file ":" number ": part of tarnwick_tasks, which must not include Boost"
        else if (folder != "web" && folder != "db" && folder != "operator" && folder != "runtime") print file ":" number ": includes Boost outside src/web, src/db, src/operator and src/runtime"
        else if (folder == "web" && (("web/" name) in public)) print file ":" number ": a src/web header included by other folders must not include Boost"
        next
      }
      target = text; sub(/^#include "/, "", target); sub(/".*/, "", target)
      target_folder = folder_of(target)
      if (!(target_folder in rank)) next  # a header next to a test or bench, not a layer
      if (rank[target_folder] + 0 < rank[folder] + 0) print file ":" number ": src/" folder " includes " target ", a layer above it"
    }')

if [[ -n $report ]]; then
  echo "$report" >&2
  echo "check_layering: $(wc -l <<<"$report") include(s) break the layering" >&2
  exit 1
fi
echo "check_layering: every include follows the layering"
