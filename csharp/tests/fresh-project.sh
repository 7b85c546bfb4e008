#!/bin/sh
# A new C# program in a folder of its own that transcribes a sample, compiled against
# Quillon.dll as a Mono user references an assembly: the package built from TOP's
# sources, then copied beside the program.
#     fresh-project.sh TOP
set -eu
top=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-csharp-fresh.XXXXXX")
trap 'rm -rf "$work"' EXIT
sh "$top/csharp/build.sh" "$work/package"
cp "$work/package/Quillon.dll" "$work/"
cat > "$work/Program.cs" <<'CS'
using System;
using Quillon;

class Program
{
    static int Main(string[] args)
    {
        using (var model = new Model(args[0]))
        {
            Transcription t = model.TranscribeFile(args[1], "en");
            foreach (Segment s in t.Segments)
                Console.WriteLine("{0:0.00}-{1:0.00}{2}", s.Start, s.End, s.Text);
            Console.WriteLine("library " + Library.Version);
        }
        return 0;
    }
}
CS
cd "$work"
mcs -nologo -out:hello.exe -r:Quillon.dll Program.cs
said=$(mono hello.exe "$top/models/ggml-quillon-digits.bin" "$top/samples/en-371.wav" 2>/dev/null)
echo "$said"
case "$said" in
    *" three seven one"*"library "*) ;;
    *) echo "fresh-project: the program did not transcribe the sample" >&2; exit 1 ;;
esac
