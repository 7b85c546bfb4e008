"""Media files through ffmpeg and the library's own WAV reader, and their limits."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import quillon

from support import (
    TOP,
    EN371,
    DIGITS,
    needs_digits,
    assert_result_document,
    riff_wav,
    fake_ffmpeg,
    THREE_SEVEN_ONE,
    built_library,
)


@needs_digits
class MediaFiles(unittest.TestCase):
    """Files the library's WAV reader refuses, decoded through the ffmpeg program."""

    @classmethod
    def setUpClass(cls):
        cls.model = quillon.Model(DIGITS)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        with open(EN371, "rb") as f:
            cls.wav = f.read()
        cls.pcm = cls.wav[44:]

    @classmethod
    def tearDownClass(cls):
        cls.model.close()
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def encode(self, name, *options, video=False):
        if shutil.which("ffmpeg") is None:
            self.skipTest("no ffmpeg on PATH")
        path = os.path.join(self.dir, name)
        source = ["-f", "lavfi", "-i", "color=c=black:s=64x48:r=5"] if video else []
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", EN371, *source,
                        *options, path], check=True)
        return path

    def test_media_and_refused_wav_layouts_are_decoded(self):
        cases = [
            ("en-371.mp3", ("-c:a", "libmp3lame", "-b:a", "64k")),
            ("en-371.m4a", ("-c:a", "aac", "-b:a", "96k")),
            ("en-371.flac", ("-c:a", "flac")),
            ("en-371.ogg", ("-c:a", "libvorbis", "-q:a", "4")),
            ("en-371.opus", ("-c:a", "libopus", "-b:a", "48k")),
            ("en-371-44k-stereo.wav", ("-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le")),
            ("en-371-rf64.wav", ("-rf64", "always", "-c:a", "pcm_s16le")),
            ("en-371-u8.wav", ("-c:a", "pcm_u8")),
            ("en-371-f64.wav", ("-c:a", "pcm_f64le")),
        ]
        for name, options in cases:
            with self.subTest(file=name):
                doc = self.model.transcribe_file(self.encode(name, *options))
                assert_result_document(self, doc)
                self.assertEqual(doc["text_full"], THREE_SEVEN_ONE)
        with self.subTest(file="data chunk cut short"):
            if shutil.which("ffmpeg") is None:
                self.skipTest("no ffmpeg on PATH")
            cut = self.write("cut.wav", self.wav[: len(self.wav) - 4000])
            self.assertEqual(self.model.transcribe_file(cut)["text_full"], THREE_SEVEN_ONE)

    def test_a_video_gives_the_tools_document(self):
        # The tool decodes through FFmpeg's libraries into the same samples.
        tool = Path(os.path.realpath(built_library(self))).parent / "quillon"
        if not tool.is_file():
            self.skipTest("no quillon tool beside the built library")
        video = self.encode("en-371.mp4", "-c:a", "aac", "-b:a", "96k", "-c:v", "mpeg4", "-shortest", video=True)
        doc = self.model.transcribe_file(video)
        for seg in doc["segments"]:
            del seg["start"], seg["end"]
        out = subprocess.run([str(tool), "-q", "-t", "2", "-m", DIGITS, "-f", "json", video],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(doc, json.loads(out.stdout))

    def test_option_and_url_like_names_are_local_files(self):
        mp3 = self.encode("names.mp3", "-c:a", "libmp3lame", "-b:a", "64k")
        folder = os.path.join(self.dir, "names")
        os.makedirs(os.path.join(folder, "http:"))
        for name in ("-i", "-", "file:x", "concat:a|b", "http:/x"):
            shutil.copy(mp3, os.path.join(folder, name))
        cwd = os.getcwd()
        os.chdir(folder)
        self.addCleanup(os.chdir, cwd)
        for name in ("-i", "-", "file:x", "concat:a|b", "http://x"):
            with self.subTest(name=name):
                self.assertEqual(self.model.transcribe_file(name)["text_full"], THREE_SEVEN_ONE)

    def test_without_ffmpeg_only_refused_layouts_need_it(self):
        pcm = self.pcm
        refused = [
            ("not RIFF", b"ID3" + bytes(100)),
            ("no data chunk", riff_wav(pcm, data=False)),
            ("data chunk cut short", riff_wav(pcm, data_size=len(pcm) + 2)),
            ("stereo", riff_wav(pcm, channels=2)),
            ("44.1 kHz", riff_wav(pcm, rate=44100)),
            ("8-bit", riff_wav(pcm, bits=8)),
            ("extensible", riff_wav(pcm, fmt=0xFFFE)),
            ("no samples", riff_wav(b"")),
        ]
        with tempfile.TemporaryDirectory() as empty, mock.patch.dict(os.environ, {"PATH": empty}):
            for case, data in refused:
                with self.subTest(file=case):
                    path = self.write("refused.wav", data)
                    with self.assertRaises(quillon.QuillonError) as caught:
                        self.model.transcribe_file(path)
                    message = str(caught.exception)
                    self.assertTrue(message.startswith(path + ": "), message)
                    self.assertIn("needs the ffmpeg program to read this file: install ffmpeg "
                                  "(Debian: apt install ffmpeg)", message)
            with self.subTest(file="a WAV the library reads"):
                self.assertEqual(self.model.transcribe_file(EN371)["text_full"], THREE_SEVEN_ONE)
            missing = os.path.join(self.dir, "missing.mp3")
            with self.subTest(file="missing"):
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(missing)
                self.assertEqual(str(caught.exception), missing + ": No such file or directory")

    def test_ffmpeg_failures_carry_what_it_said(self):
        text = self.write("notes.txt", b"these are not samples\n" * 10)
        flood = "echo first line >&2; head -c 1000000 /dev/zero | tr '\\0' x >&2; echo; echo last line >&2; exit 3\n"
        with tempfile.TemporaryDirectory() as fakes:
            cases = [
                ("unreadable", None, ["Invalid data found when processing input"]),
                ("long stderr", flood, ["ffmpeg could not decode it (exit status 3): first line", "last line"]),
                ("no samples", "exit 0\n", ["the audio stream holds no samples"]),
                ("killed", "kill -9 $$\n", ["ffmpeg could not decode it (signal 9)"]),
            ]
            for case, script, parts in cases:
                with self.subTest(case=case):
                    if script is None:
                        if shutil.which("ffmpeg") is None:
                            self.skipTest("no ffmpeg on PATH")
                        path_env = mock.patch.dict(os.environ, {})
                    else:
                        path_env = fake_ffmpeg(fakes, script)
                    with path_env, self.assertRaises(quillon.QuillonError) as caught:
                        self.model.transcribe_file(text)
                    message = str(caught.exception)
                    self.assertTrue(message.startswith(text + ": "), message[:300])
                    self.assertEqual(caught.exception.file, text)
                    for part in parts:
                        self.assertIn(part, message[:300] + message[-300:])
                    self.assertLess(len(message), 10000)
        # ffmpeg names the file byte for byte; its words are still recognised at a name
        # that is not UTF-8
        if shutil.which("ffmpeg") is not None:
            odd = self.write(os.fsdecode(b"notes-\xe9.txt"), b"these are not samples\n" * 10)
            with self.subTest(case="unreadable, at a name that is not UTF-8"):
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(odd)
                self.assertEqual(caught.exception.message, "Invalid data found when processing input")

    def test_files_that_name_other_files_are_refused(self):
        # An upload saved as x.wav that is a playlist or a list of files would
        # otherwise be transcribed as the recording its lines name.
        mp3 = self.encode("secret.mp3", "-c:a", "libmp3lame", "-b:a", "64k")
        up = os.path.join(self.dir, "up")
        os.makedirs(up, exist_ok=True)
        shutil.copy(mp3, os.path.join(up, "neighbour.mp3"))
        refused = " are refused: a file is decoded from its own bytes only, not from the files it names"
        cases = [
            ("hls playlist, a name above", b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../secret.mp3\n"
             b"#EXT-X-ENDLIST\n", "hls playlists" + refused),
            ("hls playlist, an absolute name", b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
             + os.fsencode(mp3) + b"\n#EXT-X-ENDLIST\n", "hls playlists" + refused),
            ("ffconcat list", b"ffconcat version 1.0\nfile 'neighbour.mp3'\n", "concat lists" + refused),
            ("subtitles", b"1\n00:00:01,000 --> 00:00:02,000\nhello\n\n",
             "the format srt is not among the audio and video formats decoded here"),
        ]
        for case, data, message in cases:
            with self.subTest(case=case):
                path = os.path.join(up, "upload.wav")
                with open(path, "wb") as f:
                    f.write(data)
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(path)
                self.assertEqual((caught.exception.file, caught.exception.message), (path, message))

    def test_audio_past_the_limit_is_refused_while_decoded(self):
        en90482 = str(TOP / "samples" / "en-90482.wav")  # 1.97 s
        mp3 = self.encode("limit.mp3", "-c:a", "libmp3lame", "-b:a", "64k")  # 1.69 s and the encoder's padding
        # a 31 KB WAV whose header says 1 Hz: 8.75 hours at 16 kHz, which ffmpeg
        # makes of it as fast as it is read
        one_hz = self.write("one-hz.wav", riff_wav(bytes(63000), rate=1))
        cases = [
            ("decoded file", mp3, 1, "longer than the limit of 1 s of audio"),
            ("library WAV", en90482, 1.8, "longer than the limit of 1.8 s of audio"),
            ("hours from a small file", one_hz, 2.5, "longer than the limit of 2.5 s of audio"),
            ("library WAV of exactly the limit", EN371, 1.69, None),
            ("no limit", en90482, None, None),
        ]
        for case, path, limit, message in cases:
            with self.subTest(case=case):
                if message is None:
                    self.assertTrue(self.model.transcribe_file(path, max_audio_seconds=limit)["text_full"])
                    continue
                started = time.monotonic()
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(path, max_audio_seconds=limit)
                self.assertEqual((caught.exception.file, caught.exception.message), (path, message))
                self.assertLess(time.monotonic() - started, 30)
        for bad, error in ((0, ValueError), (-5, ValueError), (float("nan"), ValueError),
                           (float("inf"), ValueError), ("60", TypeError), (True, TypeError)):
            with self.subTest(max_audio_seconds=bad):
                with self.assertRaises(error):
                    self.model.transcribe_file(EN371, max_audio_seconds=bad)


if __name__ == "__main__":
    unittest.main()
