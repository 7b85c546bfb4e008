#!/usr/bin/env python3
"""The same media files through the tool, the Python package and the Node package.

Each form is made by Debian's ffmpeg from one committed recording. A WAV that the library
reads itself goes to it as it is; every other file is decoded by FFmpeg to 16 kHz mono
floats, by the tool through FFmpeg's libraries and by the packages through the ffmpeg
program, and the samples, so the documents, must be the same. The packages add each
segment's start and end in seconds, which must be its 10 ms units over 100; without them
the three documents must be equal, member for member.

A file that cannot be transcribed fails with the same words from every host: the tool's
JSON line {"file": F, "error": M}, Python's QuillonError (message M, file F, "F: M" as its
text) and Node's error document {"error": M} and its thrown error ("F: M"). The table of
such files holds the empty, the missing, a folder, text, a playlist and a list of files
saved as .wav (which must never give the words of the files they name), and audio past
the limit.

The packages know which of the library's messages mean "a WAV the library does not read"
by their fixed beginnings, each package keeping a list of them; those lists must hold
every layout refusal of the library's WAV reader, as its shared rules define them.

usage: media_hosts_test.py TOOL LIBRARY MODEL SAMPLES_DIR SOURCE_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOOL, LIBRARY, MODEL, SAMPLES, TOP = sys.argv[1:6]

# name | source recording | ffmpeg output options
FORMS = [
    ("en-371.wav", None, None),  # the library's own WAV, as committed
    ("en-371.mp3", "en-371.wav", ["-c:a", "libmp3lame", "-b:a", "64k"]),
    ("en-371.m4a", "en-371.wav", ["-c:a", "aac", "-b:a", "96k"]),
    ("en-371.flac", "en-371.wav", ["-c:a", "flac"]),
    ("en-371.ogg", "en-371.wav", ["-c:a", "libvorbis", "-q:a", "4"]),
    ("en-371.mp4", "en-371.wav", ["-c:a", "aac", "-b:a", "96k", "-c:v", "mpeg4", "-shortest"]),
    ("en-371-44k-stereo.wav", "en-371.wav", ["-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"]),
]

NODE_HOST = r"""
// node -e: the arguments start at argv[1]
const [folder, model, ...files] = process.argv.slice(1);
const quillon = require(folder);
(async () => {
    await quillon.load(model);
    for (const file of files)
        console.log(JSON.stringify(await quillon.transcribeFile(file)));
})().catch((err) => { console.error(err); process.exit(1); });
"""


REFUSED = " are refused: a file is decoded from its own bytes only, not from the files it names"

# name | how it is made in the folder (bytes; None: left missing) | --max-audio-seconds
# (None: the hosts' default) | the message
FAILURES = [
    ("empty.wav", b"", None, "Invalid data found when processing input"),
    ("missing.wav", None, None, "No such file or directory"),
    ("folder.wav", "folder", None, "is a directory"),
    ("notes.txt", b"not audio at all\n", None, "Invalid data found when processing input"),
    ("playlist.wav", b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../en-371.mp3\n#EXT-X-ENDLIST\n", None,
     "hls playlists" + REFUSED),
    ("list.wav", b"ffconcat version 1.0\nfile 'neighbour.mp3'\n", None, "concat lists" + REFUSED),
    ("subtitles.wav", b"1\n00:00:01,000 --> 00:00:02,000\nhello\n\n", None,
     "the format srt is not among the audio and video formats decoded here"),
    ("film.mp4", "film", None, "no audio stream"),
    ("long.mp3", "mp3", 1, "longer than the limit of 1 s of audio"),
    ("long.wav", "wav", 1.5, "longer than the limit of 1.5 s of audio"),
]

NODE_FAILURES = r"""
// node -e: [folder, model, JSON of [[file, maxAudioSeconds or null for the default], ...]]
const [folder, model, jobs] = process.argv.slice(1);
const quillon = require(folder);
(async () => {
    await quillon.load(model);
    for (const [file, limit] of JSON.parse(jobs)) {
        const options = limit === null ? undefined : { maxAudioSeconds: limit };
        const doc = await quillon.transcribeFileDocument(file, null, false, options);
        const thrown = await quillon.transcribeFile(file, null, false, options).then(() => null, (err) => err.message);
        console.log(JSON.stringify({ error: doc.error, thrown }));
    }
})().catch((err) => { console.error(err); process.exit(1); });
"""


def make_failures(tmp):
    up = os.path.join(tmp, "up")
    os.mkdir(up)
    shutil.copy(os.path.join(tmp, "en-371.mp3"), os.path.join(up, "neighbour.mp3"))
    files = []
    for name, how, _, _ in FAILURES:
        path = os.path.join(up, name)
        if how == "folder":
            os.mkdir(path)
        elif how == "mp3":
            shutil.copy(os.path.join(tmp, "en-371.mp3"), path)
        elif how == "film":
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=5",
                            "-t", "1", "-c:v", "mpeg4", "-y", path], check=True)
        elif how == "wav":
            shutil.copy(os.path.join(SAMPLES, "en-90482.wav"), path)  # 1.97 s, a WAV the library reads
        elif how is not None:
            with open(path, "wb") as f:
                f.write(how)
        files.append(path)
    return files


def tool_failures(files, env):
    """{file: message} from the tool's JSON lines, one run per limit."""
    said = {}
    for limit in sorted({row[2] for row in FAILURES}, key=lambda x: x or 0):
        batch = [f for f, row in zip(files, FAILURES) if row[2] == limit]
        if len(batch) == 1:
            batch.append(os.path.join(SAMPLES, "en-371.wav"))  # several files: one JSON line each
        cmd = [TOOL, "-q", "-t", "2", "-m", MODEL, *(["--max-audio-seconds", str(limit)] if limit else []), *batch]
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            doc = json.loads(line)
            if "error" in doc:
                said[doc["file"]] = doc["error"]
    return said


def python_failures(quillon, model, files):
    said = []
    for f, (_, _, limit, _) in zip(files, FAILURES):
        try:
            if limit is None:
                model.transcribe_file(f)
            else:
                model.transcribe_file(f, max_audio_seconds=limit)
            said.append(None)
        except quillon.QuillonError as exc:
            said.append((exc.message, getattr(exc, "file", None), str(exc)))
        except Exception as exc:  # a wrong answer of its own, to show beside the others'
            said.append(repr(exc))
    return said


def compare_failures(files, tool, python, node):
    failures = []
    for f, (name, _, _, want), p, n in zip(files, FAILURES, python, node):
        if tool.get(f) != want:
            failures.append("tool, %s: %r, not %r" % (name, tool.get(f), want))
        if p != (want, f, "%s: %s" % (f, want)):
            failures.append("python, %s: %r, not %r" % (name, p, want))
        if n != {"error": want, "thrown": "%s: %s" % (f, want)}:
            failures.append("node, %s: %r, not %r" % (name, n, want))
    return failures


def refusal_prefixes():
    """The fixed beginnings (up to the first number) of the messages wav_layout_refusal names."""
    common = os.path.join(TOP, "src", "common")
    with open(os.path.join(common, "quillon_common.h"), encoding="utf-8") as f:
        texts = dict(re.findall(r'#define (WAV_MSG_\w+) "([^"]*)"', f.read()))
    with open(os.path.join(common, "wav_format.c"), encoding="utf-8") as f:
        table = re.search(r"refusals\[\] = \{([^}]*)\}", f.read())
    assert table, "wav_format.c has no refusals[] table"
    return [texts[name].split("%")[0] for name in re.findall(r"WAV_MSG_\w+", table.group(1))]


def packages_missing_refusals():
    missing = []
    for package in ("python/quillon/_media.py", "node/src/file-input.js"):
        with open(os.path.join(TOP, package), encoding="utf-8") as f:
            source = f.read()
        for prefix in refusal_prefixes():
            if json.dumps(prefix) not in source and repr(prefix) not in source:
                missing.append("%s does not list the refusal %r" % (package, prefix))
    return missing


def make_forms(tmp):
    files = []
    for name, source, options in FORMS:
        if source is None:
            files.append(os.path.join(SAMPLES, name))
            continue
        out = os.path.join(tmp, name)
        video = ["-f", "lavfi", "-i", "color=c=black:s=64x48:r=5"] if name.endswith(".mp4") else []
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.path.join(SAMPLES, source),
                        *video, *options, "-y", out], check=True)
        files.append(out)
    return files


def without_seconds(doc, host, name, failures):
    for seg in doc.get("segments", []):
        for key, units in (("start", "t0_ms"), ("end", "t1_ms")):
            if seg.get(key) != seg[units] / 100:
                failures.append("%s, %s: %s is %r, %s %r" % (host, name, key, seg.get(key), units, seg[units]))
            seg.pop(key, None)
    return doc


def run(cmd, env):
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("%s failed with status %d:\n%s" % (cmd[0], done.returncode, done.stderr[-3000:]))
    return done.stdout


def main():
    env = dict(os.environ, QUILLON_THREADS="2", QUILLON_LIBRARY=LIBRARY)
    node_dir = os.path.join(TOP, "node")
    if not os.path.isdir(os.path.join(node_dir, "node_modules", "koffi")):
        subprocess.run(["npm", "ci", "--silent", "--no-audit", "--no-fund"], cwd=node_dir, check=True,
                       stdout=subprocess.DEVNULL)
    sys.path.insert(0, os.path.join(TOP, "python"))
    os.environ.update(QUILLON_THREADS="2", QUILLON_LIBRARY=LIBRARY)
    import quillon  # noqa: E402

    tmp = tempfile.mkdtemp()
    try:
        files = make_forms(tmp)
        bad = make_failures(tmp)
        tool = [json.loads(run([TOOL, "-q", "-t", "2", "-m", MODEL, f], env)) for f in files]
        tool_said = tool_failures(bad, env)
        model = quillon.Model(MODEL)
        python = [model.transcribe_file(f) for f in files]
        python_said = python_failures(quillon, model, bad)
        model.close()
        out = run(["node", "-e", NODE_HOST, node_dir, MODEL, *files], env)
        node = [json.loads(line) for line in out.splitlines()]
        jobs = json.dumps([[f, row[2]] for f, row in zip(bad, FAILURES)])
        node_said = [json.loads(line) for line in run(["node", "-e", NODE_FAILURES, node_dir, MODEL, jobs],
                                                      env).splitlines()]
    finally:
        shutil.rmtree(tmp)

    failures = packages_missing_refusals() + compare_failures(bad, tool_said, python_said, node_said)
    for (name, _, _), t, p, n in zip(FORMS, tool, python, node):
        if t.get("text_full") != " three seven one":
            failures.append("tool, %s: %r" % (name, t.get("text_full")))
        for host, doc in (("python", p), ("node", n)):
            if without_seconds(doc, host, name, failures) != t:
                failures.append("%s, %s: %s\n  the tool: %s" % (host, name, json.dumps(doc), json.dumps(t)))
    for f in failures:
        print("FAIL", f)
    print("%d forms and %d failing files through 3 hosts, %d failures" % (len(FORMS), len(FAILURES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
