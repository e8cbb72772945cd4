#!/usr/bin/env bash
# Puts "SPDX-License-Identifier: GPL-3.0-or-later" at the top of every tracked source file that has none
# (C++ sources and headers, Python, shell, CMake); after a "#!" line where there is one. Idempotent: run it
# again after adding files or merging branches.
#   bash scripts/add-spdx.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tag="SPDX-License-Identifier: GPL-3.0-or-later"
git ls-files -z -- '*.cpp' '*.h' '*.py' '*.sh' '*.cmake' 'CMakeLists.txt' '*/CMakeLists.txt' |
  while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    grep -q "SPDX-License-Identifier:" "$f" && continue
    case "$f" in
      *.cpp | *.h) line="// $tag" ;;
      *) line="# $tag" ;;
    esac
    if head -c 2 "$f" | grep -q '^#!'; then
      { head -n 1 "$f"; echo "$line"; tail -n +2 "$f"; } > "$f.spdx-tmp"
    else
      { echo "$line"; cat "$f"; } > "$f.spdx-tmp"
    fi
    chmod --reference="$f" "$f.spdx-tmp"
    mv "$f.spdx-tmp" "$f"
  done
