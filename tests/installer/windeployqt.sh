#!/bin/sh
# Stands in for Qt's windeployqt: records its arguments and puts a DLL and a
# resource folder beside the program, as the real one does for Qt WebEngine.
set -eu
for program; do :; done
folder=$(dirname "$program")
printf '%s\n' "$*" > "$folder/windeployqt.args"
printf 'qt' > "$folder/Qt6Core.dll"
mkdir -p "$folder/resources"
printf 'pak' > "$folder/resources/qtwebengine_resources.pak"
