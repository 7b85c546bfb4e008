#!/bin/sh
# Builds Quillon.dll and its test runner with Mono's mcs into OUT (default build/csharp).
#     csharp/build.sh [OUT]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../build/csharp}
mkdir -p "$out"
mcs -nologo -target:library -unsafe -optimize+ -warnaserror+ -out:"$out/Quillon.dll" -doc:"$out/Quillon.xml" \
    -r:System.Runtime.Serialization \
    -resource:"$here/../hostlib/media-formats.txt,Quillon.media-formats.txt" \
    "$here"/src/*.cs
mcs -nologo -target:exe -warnaserror+ -out:"$out/Quillon.Tests.exe" -r:"$out/Quillon.dll" -r:System.Json \
    "$here"/tests/*.cs
