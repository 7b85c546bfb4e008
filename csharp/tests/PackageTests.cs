// The package's own idioms beyond the table: finding the library, the one-model rule of
// Model, its errors, the audio limit, names without the models command, threads, and the
// count of documents freed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Quillon.Tests
{
    internal static class PackageTests
    {
        private static string Digits { get { return Path.Combine(Runner.Top, "models/ggml-quillon-digits.bin"); } }

        private static string Sample(string name)
        {
            return Path.Combine(Runner.Top, "samples", name);
        }

        internal static IEnumerable<KeyValuePair<string, Action>> Tests()
        {
            return new[]
            {
                Test("QUILLON_LIBRARY names the library that is used", LibraryFromTheVariable),
                Test("a QUILLON_LIBRARY that cannot be loaded fails with its name", LibraryThatFails),
                Test("a replaced Model refuses, and closing it keeps its successor", ReplacedModel),
                Test("a failed load leaves the previous Model without a model", FailedLoad),
                Test("a file failure carries the file apart", FileFailure),
                Test("the audio limit holds for files ffmpeg decodes and WAV files alike", AudioLimit),
                Test("a name that is not UTF-8 reaches ffmpeg byte for byte, and its words name it", FfmpegAtNamesNotUtf8),
                Test("with no quillon-models or ffmpeg on PATH, names and media say how to get them", ProgramsMissing),
                Test("threads transcribing at once each get their own result", Threads),
            };
        }

        private static KeyValuePair<string, Action> Test(string name, Action action)
        {
            return new KeyValuePair<string, Action>(name, action);
        }

        private static void LibraryFromTheVariable()
        {
            string chosen = Environment.GetEnvironmentVariable("QUILLON_LIBRARY");
            if (string.IsNullOrEmpty(chosen))
                throw new SkipTest("QUILLON_LIBRARY is not set");
            Check.Equal(chosen, Library.Path, "the library's file");
            Check.True(Library.Version.Split('.').Length == 3, "a version MAJOR.MINOR.PATCH: " + Library.Version);
        }

        private static void LibraryThatFails()
        {
            const string missing = "/nonexistent/libquillon.so.1";
            string said = RunSelf("--version", missing);
            Check.True(said.StartsWith("cannot load the Quillon library from QUILLON_LIBRARY=" + missing + ": ", StringComparison.Ordinal),
                       "the child's message: " + said);
        }

        // this test program again, as a child with QUILLON_LIBRARY set: what it printed
        private static string RunSelf(string argument, string library)
        {
            var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                             "\"" + typeof(Runner).Assembly.Location + "\" " + argument)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["QUILLON_LIBRARY"] = library;
            using (Process child = Process.Start(start))
            {
                string output = child.StandardOutput.ReadToEnd();
                Check.True(child.WaitForExit(60000), "the child ended");
                return output.Trim();
            }
        }

        private static void ReplacedModel()
        {
            string other = Path.Combine(Runner.Top, "models/ggml-quillon-digits.bin");
            var first = new Model(Digits);
            var second = new Model(other);
            Check.Fails(() => first.Transcribe(new float[16000]),
                        "this Model was replaced by Model('" + other + "'): the process holds one model, the last one loaded",
                        "the replaced Model");
            Check.True(!first.IsCurrent && second.IsCurrent, "the second Model is the current one");
            first.Dispose();
            Check.Equal(" three seven one", second.TranscribeFile(Sample("en-371.wav"), "en").TextFull,
                        "the successor after its predecessor was closed");
            second.Dispose();
            second.Dispose();
            Check.Fails(() => second.TranscribeFile(Sample("en-371.wav")), "this Model is closed", "a closed Model");
        }

        private static void FailedLoad()
        {
            string missing = Path.Combine(Runner.Top, "models/none.bin");
            using (var previous = new Model(Digits))
            {
                Check.Fails(() => new Model(missing), "failed to load whisper model: " + missing, "the failed load");
                Check.Fails(() => previous.Transcribe(new float[16000]),
                            "this Model was replaced by Model('" + missing + "'), which failed to load: no model is loaded",
                            "the Model before it");
            }
        }

        private static void FileFailure()
        {
            using (var model = new Model(Digits))
            {
                string missing = Path.Combine(Runner.Top, "samples/none.wav");
                QuillonException e = Check.Throws(() => model.TranscribeFile(missing), "a missing file");
                Check.Equal(missing, e.File, "the file");
                Check.Equal("No such file or directory", e.Reason, "the reason");
                Check.Equal(missing + ": No such file or directory", e.Message, "the message");
                e = Check.Throws(() => model.TranscribeFile(Sample("en-371.wav"), "xx"), "an unknown language");
                Check.Equal(null, e.File, "the file of a failure that is not the file's");
                Check.Equal(e.Message, e.Reason, "the reason of a failure that is not the file's");
            }
        }

        private static void AudioLimit()
        {
            using (var model = new Model(Digits))
            {
                // a WAV longer than the limit goes to ffmpeg, which stops at it; so does an MP3
                string wav = Sample("en-371.wav");
                Check.Fails(() => model.TranscribeFile(wav, "en", false, 0.5), wav + ": longer than the limit of 0.5 s of audio", "a WAV");
                string casesDir = Environment.GetEnvironmentVariable("QUILLON_CASES_DIR");
                if (!string.IsNullOrEmpty(casesDir))
                {
                    string mp3 = Path.Combine(casesDir, "en-90482.mp3");
                    Check.Fails(() => model.TranscribeFile(mp3, "en", false, 1e-3), mp3 + ": longer than the limit of 0.001 s of audio", "an MP3");
                    Check.Equal(" nine zero four eight two", model.TranscribeFile(mp3, "en", false, null).TextFull, "an MP3 with no limit");
                }
                try
                {
                    model.TranscribeFile(wav, null, false, 0);
                    throw new TestFailure("a limit of 0 s was taken");
                }
                catch (ArgumentOutOfRangeException)
                {
                }
            }
        }

        [DllImport("libc.so.6", SetLastError = true)]
        private static extern int symlink(byte[] target, byte[] link);

        [DllImport("libc.so.6", SetLastError = true)]
        private static extern int unlink(byte[] path);

        private static void FfmpegAtNamesNotUtf8()
        {
            string casesDir = Environment.GetEnvironmentVariable("QUILLON_CASES_DIR");
            if (string.IsNullOrEmpty(casesDir))
                throw new SkipTest("QUILLON_CASES_DIR is not set");
            string folder = Path.Combine(Path.GetTempPath(), "quillon-csharp-names-" + Process.GetCurrentProcess().Id);
            Directory.CreateDirectory(folder);
            var links = new List<byte[]>();
            try
            {
                using (var model = new Model(Digits))
                {
                    byte[] mp3 = Link(Path.Combine(casesDir, "en-90482.mp3"), folder, ".mp3", links);
                    Check.Equal(" nine zero four eight two", model.TranscribeFile(mp3, "en").TextFull, "an MP3");
                    byte[] noise = Link(Path.Combine(casesDir, "noise.wav"), folder, ".wav", links);
                    Check.Fails(() => model.TranscribeFile(noise),
                                folder + "/caf\\xe9.wav: Invalid data found when processing input", "bytes that are no media");
                }
            }
            finally
            {
                // the runtime's own calls cannot name them
                foreach (byte[] link in links)
                    unlink(link);
                Directory.Delete(folder);
            }
        }

        // FOLDER/caf<0xE9>EXTENSION, a link to target: a name that is not UTF-8
        private static byte[] Link(string target, string folder, string extension, List<byte[]> links)
        {
            var name = new List<byte>(Encoding.UTF8.GetBytes(folder + "/caf"));
            name.Add(0xE9);
            name.AddRange(Encoding.UTF8.GetBytes(extension));
            name.Add(0);
            Check.Equal(0, symlink(Encoding.UTF8.GetBytes(target + "\0"), name.ToArray()), "symlink");
            links.Add(name.ToArray());
            name.RemoveAt(name.Count - 1);
            return name.ToArray();
        }

        private static void ProgramsMissing()
        {
            string path = Environment.GetEnvironmentVariable("PATH");
            string empty = Path.Combine(Path.GetTempPath(), "quillon-csharp-no-programs-" + Process.GetCurrentProcess().Id);
            Directory.CreateDirectory(empty);
            Environment.SetEnvironmentVariable("PATH", empty);
            try
            {
                Check.Fails(() => new Model("tiny", download: false),
                            "model tiny: names of models are pulled by quillon-models, found nowhere on PATH: " +
                            "pip install 'quillon[models]', or give the path of a model file", "a name");
                string casesDir = Environment.GetEnvironmentVariable("QUILLON_CASES_DIR");
                if (!string.IsNullOrEmpty(casesDir))
                    using (var model = new Model(Digits))
                    {
                        string mp3 = Path.Combine(casesDir, "en-90482.mp3");
                        Check.Fails(() => model.TranscribeFile(mp3),
                                    mp3 + ": not a RIFF/WAVE file; TranscribeFile() needs the ffmpeg program to read " +
                                    "this file: install ffmpeg (Debian: apt install ffmpeg)", "a file for ffmpeg");
                    }
            }
            finally
            {
                Environment.SetEnvironmentVariable("PATH", path);
                Directory.Delete(empty);
            }
        }

        private static void Threads()
        {
            var expected = new Dictionary<string, string>
            {
                { "en-371.wav", " three seven one" },
                { "de-4096.wav", " vier null neun sechs" },
                { "zh-761.wav", "七六一" },
                { "en-90482.wav", " nine zero four eight two" },
            };
            var files = new List<string>(expected.Keys);
            using (var model = new Model(Digits))
            {
                var failures = new List<string>();
                var threads = new List<Thread>();
                for (int t = 0; t < 4; t++)
                {
                    int first = t;
                    var thread = new Thread(() =>
                    {
                        for (int k = 0; k < 2; k++)
                        {
                            string file = files[(first + k) % files.Count];
                            string got;
                            try
                            {
                                got = model.TranscribeFile(Sample(file), "auto").TextFull;
                            }
                            catch (Exception e)
                            {
                                got = e.Message;
                            }
                            if (got != expected[file])
                                lock (failures)
                                    failures.Add(file + ": <" + got + ">");
                        }
                    });
                    threads.Add(thread);
                    thread.Start();
                }
                foreach (Thread thread in threads)
                    Check.True(thread.Join(120000), "a thread ended");
                Check.True(failures.Count == 0, string.Join("\n", failures));
            }
        }

        internal static void AllFreed()
        {
            Check.True(Native.DocumentsReceived > 0, "no documents were received");
            Check.Equal(Native.DocumentsReceived, Native.DocumentsFreed, "documents freed");
        }
    }
}
