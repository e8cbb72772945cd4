#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails when a file includes a header of a higher layer, or when window-free code includes a Qt Widgets
# header. The layers, lowest first:
#   base/            log, support routines, settings store, language files, worker kit (Qt Core, Network)
#   video/  sip/     the video client and AVI files; the telephone engine (not each other)
#   history/         the visitor history: event store, writer, recorder, export
#   panel/           the door stations' workers and the door panel
#   app/             the main window, dialogs and the program
# tools/ may use base/ only. Tests, benchmarks and fuzz targets may include anything.
# Usage: scripts/check-layers.sh [source root]   (exit 0 clean, 1 with one line per violation)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

allowed() { # the folders a folder may include from
  case $1 in
    base) echo "base" ;;
    video) echo "base video" ;;
    sip) echo "base sip" ;;
    history) echo "base video sip history" ;;
    panel) echo "base video sip history panel" ;;
    app) echo "base video sip history panel app" ;;
    tools) echo "base tools" ;;
  esac
}
# Headers of Qt Widgets and Qt Multimedia that window-free code must not reach, by name or by module path.
widget_header='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(QtWidgets/|QtMultimedia/|Q(Widget|Application|MainWindow|Dialog|MessageBox|Label|Frame|PushButton|AbstractButton|CheckBox|RadioButton|LineEdit|PlainTextEdit|TextEdit|ComboBox|SystemTrayIcon|Menu|Action|Layout|BoxLayout|VBoxLayout|HBoxLayout|GridLayout|GroupBox|SpinBox|Splitter|ScrollArea|StackedWidget|TabWidget|ToolButton|ProgressBar|Slider|StatusBar|FileDialog|SoundEffect|MediaPlayer|AudioOutput)>)'

# Window-free: every source that the libraries qelbase and qelcore build (each folder's CMakeLists.txt
# names them in target_sources(qelbase ...) or target_sources(qelcore ...)), and the whole base folder.
windowfree_files() {
  find base -name '*.h' -o -name '*.cpp'
  local dir
  for dir in base video sip history panel app; do
    [ -f "$dir/CMakeLists.txt" ] || continue
    sed -n '/target_sources(qel\(base\|core\)/,/)/p' "$dir/CMakeLists.txt" |
      grep -oE '[A-Za-z0-9_]+\.(h|cpp)' | sed "s#^#$dir/#"
  done
}

status=0
while IFS= read -r file; do
  layer=${file%%/*}
  ok=$(allowed "$layer")
  while IFS=: read -r line inc; do
    target=${inc%%/*}
    case " $ok " in
      *" $target "*) ;;
      *)
        echo "$file:$line: $layer/ must not include \"$inc\" (a higher or a sibling layer)"
        status=1
        ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' "$file" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1:\2/')
done < <(find base video sip history panel app tools -name '*.h' -o -name '*.cpp' | sort)

while IFS= read -r file; do
  [ -f "$file" ] || continue
  while IFS= read -r hit; do
    echo "$file:${hit%%:*}: window-free code must not include a widget header: ${hit#*:}"
    status=1
  done < <(grep -nE "$widget_header" "$file" || true)
done < <(windowfree_files | sort -u)

[ "$status" = 0 ] && echo "layers: every include goes to the same or a lower layer"
exit "$status"
