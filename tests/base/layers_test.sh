#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The layer check passes on the source tree and catches a planted violation of each kind.
# Argument: the repository.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/check-layers.sh" "$root" || { echo "FAIL: the source tree breaks its own layers"; exit 1; }

# case: file, line to plant, text the check must name
cases=(
  "base/EventLog.cpp|#include \"app/MainWindow.h\"|base/ must not include \"app/MainWindow.h\""
  "video/AviFile.cpp|#include \"sip/LinphoneThread.h\"|video/ must not include \"sip/LinphoneThread.h\""
  "sip/LinphoneEvaluator.cpp|#include \"panel/GuardPanel.h\"|sip/ must not include \"panel/GuardPanel.h\""
  "panel/EventBlocks.cpp|#include \"app/SettingsForm.h\"|panel/ must not include \"app/SettingsForm.h\""
  "history/HistoryStore.cpp|#include \"panel/DoorState.h\"|history/ must not include \"panel/DoorState.h\""
  "tools/doorsim/Http.cpp|#include \"video/MjpegParser.h\"|tools/ must not include \"video/MjpegParser.h\""
  "panel/EventsThread.cpp|#include <QWidget>|window-free code must not include a widget header: #include <QWidget>"
  "base/Settings.cpp|#include <QtWidgets/QLabel>|window-free code must not include a widget header"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file plant expect <<< "$c"
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$root"/{base,video,sip,history,panel,app,tools} "$work/tree/"
  sed -i "1i $plant" "$work/tree/$file"
  if out=$(bash "$root/scripts/check-layers.sh" "$work/tree" 2>&1); then
    echo "FAIL: '$plant' in $file passed the check"
    exit 1
  fi
  grep -qF "$file:1: $expect" <<< "$out" || { echo "FAIL: '$plant' in $file not named; the check said:"; echo "$out"; exit 1; }
  [ "$(wc -l <<< "$out")" = 1 ] || { echo "FAIL: more than the planted line reported:"; echo "$out"; exit 1; }
done
# A window part of a folder (compiled into the window library) may use widgets.
rm -rf "$work/tree" && mkdir -p "$work/tree" && cp -r "$root"/{base,video,sip,history,panel,app,tools} "$work/tree/"
sed -i '1i #include <QWidget>' "$work/tree/panel/GuardPanel.cpp"
bash "$root/scripts/check-layers.sh" "$work/tree" > /dev/null || { echo "FAIL: a window file was refused"; exit 1; }
echo "PASS: layer check clean on the tree, ${#cases[@]} planted violations caught"
