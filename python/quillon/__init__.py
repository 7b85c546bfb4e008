"""Offline speech-to-text with whisper.cpp, through the Quillon shared library.

    import quillon

    with quillon.Model() as model:          # the bundled digits model
        print(model.transcribe_file("digits.wav")["text_full"])

    with quillon.Model("ggml-base.bin") as model:
        doc = model.transcribe_file("speech.wav", language="en")
        print(doc["language"], doc["text_full"])
        for seg in doc["segments"]:
            print(seg["start"], seg["end"], seg["text"])

    # from asyncio, without blocking the event loop:
    doc = await asyncio.to_thread(model.transcribe_file, "talk.mp3")

Each segment has "start" and "end" in seconds, and "t0_ms" and "t1_ms" as
the library gives them, which despite their names count 10-millisecond units
(whisper.cpp's): "t0_ms": 250 is "start": 2.5.

``Model()`` without a path loads the model installed with the package,
ggml-quillon-digits.bin, which knows the spoken digits zero to nine in English,
German and Chinese. A copy of the package without it (the source tree) needs a
path. ``Model("tiny")`` (a name: no '/', not ending in .bin, no existing file)
loads openai's Whisper model of that name from the models cache, pulled there on
first use unless ``download=False``; see quillon.models and ``quillon-models``.

Samples
-------
``transcribe(samples)`` takes 16 kHz mono audio, -1.0 to 1.0 (the library
clips a sample beyond that and refuses one that is NaN or infinite), as

* a one-dimensional buffer of floats: float32 in either byte order is taken as
  it is; float16 and float64 are converted to float32 (array('f'), array('d'),
  numpy float16/float32/float64 arrays, strided views of them);
* bytes or bytearray holding native float32 values;
* any other iterable of numbers (a list, a generator).

Buffers of integers (int8, uint8, int16, ... such as array('h') or a numpy
int16 array) and buffers of more than one dimension raise ``TypeError``. Integer
PCM is refused rather than scaled because its full scale is not known here:
16-bit samples become floats with ``samples / 32768.0``. A stereo array has to
be mixed or one channel chosen (``samples[:, 0]``) by the caller.

Any media file
--------------
``transcribe_file(path)`` hands a WAV file that the library reads itself (16 kHz
mono, 16-bit PCM or 32-bit float) to the library as it is. Any other file whose
layout the library refuses (MP3, M4A, FLAC, Ogg, Opus, MP4 and other video, WAV
at another rate, in stereo, RF64, ...) is decoded by the ``ffmpeg`` program,
mixed down to mono and resampled to 16 kHz, and its samples transcribed. Only
local files are read: a name such as ``http://host/x`` or ``-i`` is a file name
in the current folder. A file is decoded from its own bytes only: ffmpeg may use
only the demuxers that media-formats.txt lists, so a playlist or a list of files
(HLS, ffconcat) raises "hls playlists are refused: ..." instead of giving the
words of the files it names. ``max_audio_seconds`` (default 3600, an hour; None:
no limit but the library's) holds while ffmpeg decodes: past it ffmpeg is
stopped and "longer than the limit of N s of audio" raised. Without ffmpeg on
PATH such a file raises a ``QuillonError`` saying to install it (Debian:
``apt install ffmpeg``).

One model per process
---------------------
The library holds a single model for the whole process, so there is one
current ``Model`` at a time. Creating a second ``Model`` replaces the first:
the older object's calls then raise ``QuillonError("this Model was replaced by
Model('...')")``, and after ``close()`` they raise ``QuillonError("this Model
is closed")``; a Model never transcribes with another one's model. Loading
waits for a transcription that is running, and a transcription that another
thread starts on the old Model while the new one loads raises that error once
the load is over: a program that changes models while serving hands the new
Model to its threads. A failed ``Model(path)`` also leaves no model loaded (the
library frees the previous model before reading the new file), except that an
empty path changes nothing. ``close()`` unloads only while the object is the
current one, so closing a replaced Model never takes the model away from its
successor. A Model is not unloaded when it is garbage collected: call
``close()`` or use it as a context manager.

Threads, asyncio and Ctrl-C
---------------------------
Calls may come from any thread, and run one at a time, in the order they were
made: the library runs one transcription at a time. The GIL is released during
a transcription, so other threads run meanwhile; from asyncio,
``await asyncio.to_thread(model.transcribe_file, path)`` keeps the event loop
running.

Ctrl-C during a transcription in the main thread raises ``KeyboardInterrupt``
at once. The library cannot stop a transcription half-way: it goes on in the
background to its end, its result is dropped, and the next call waits for it.
A program that exits meanwhile after catching the ``KeyboardInterrupt`` waits
at exit for it too (a process that ends under a running transcription can
crash in the speech library's teardown); a second Ctrl-C then ends the process
at once, as an uncaught one does at any time.

Finding the library
-------------------
1. the full path in the environment variable ``QUILLON_LIBRARY``;
2. ``libquillon.so.1`` or ``libquillon.so`` next to this file;
3. ``ctypes.util.find_library("quillon")``, then ``libquillon.so.1`` on the
   system library path.

The library is opened on first use, so importing this package never fails for
want of it; the first call raises ``QuillonError`` instead.

``__version__`` is the version of the library the wheel was built with (the
one it carries); in a source tree, which has no version of its own, it is
``version()``, the version of the library it opens.
"""

from ._binding import version
from ._media import DEFAULT_MAX_AUDIO_SECONDS
from ._model import Model
from ._types import QuillonError, Samples, Segment, StrPath, Transcription

# Private helpers that the tests and quillon.dask have long reached as quillon._NAME.
from ._binding import _c_string, _language, _library  # noqa: F401
from ._bundled import _bundled_model  # noqa: F401
from ._media import _WAV_LAYOUT_REFUSALS, _decode_with_ffmpeg, _input_problem  # noqa: F401

__all__ = [
    "DEFAULT_MAX_AUDIO_SECONDS",
    "Model",
    "QuillonError",
    "Segment",
    "Transcription",
    "version",
]

# Named as they were when one file held them all, so that tracebacks, pickles and
# help() still say quillon.QuillonError, quillon.Model, ...
for _public in (Model, QuillonError, Segment, Transcription, version):
    _public.__module__ = __name__
del _public

try:
    from ._version import __version__  # written into the wheel from the build it bundles
except ImportError:
    pass  # the source tree: __getattr__ below answers with the library's version


def __getattr__(name: str) -> str:
    # Only a source tree lacks _version.py. Its package belongs to no release of its own,
    # and is as new as the library it runs on, so the library is asked (when first read,
    # since importing the package never needs the library).
    if name == "__version__":
        return version()
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
