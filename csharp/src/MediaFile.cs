// Media files: the checks of an input before the library sees it, the limit of its audio,
// and decoding by the ffmpeg program, held to the demuxers of media-formats.txt. The same
// rules and words as the quillon tool and the Python and Node packages.
using System;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;

namespace Quillon
{
    internal static class MediaFile
    {
        internal const double DefaultMaxAudioSeconds = 3600.0;
        private const int SampleRate = 16000;
        // one library call takes at most this many samples (its count is a C int)
        private const long MaxSamples = int.MaxValue;
        // ffmpeg's output is read straight into the growing sample buffer, this much at a time
        private const int ReadSize = 1 << 20;
        private const long MaxArrayLength = 0x7FFFFFC7;

        // The library's refusals of a file that ffmpeg may still read: WAV layouts it does
        // not take, and a file of no size (empty, or no regular file, such as a FIFO). They
        // must stay the starts of the library's WAV messages; any other failure is final.
        private static readonly string[] WavLayoutRefusals =
        {
            "not a RIFF/WAVE file",
            "no data chunk in wav",
            "truncated wav data chunk",
            "expected mono wav, got ",
            "expected 16000 Hz wav, got ",
            "unsupported wav format (fmt=",
            "empty wav data",
            "cannot stat file: ",
        };

        // "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'": the demuxer FFmpeg
        // chose, which is not read
        private static readonly Regex NotOnWhitelist =
            new Regex(@"^\[([^\]@ ]+) @ 0x[0-9a-f]+\] Format not on whitelist ", RegexOptions.Multiline);

        internal static bool IsLayoutRefusal(string message)
        {
            foreach (string start in WavLayoutRefusals)
                if (message.StartsWith(start, StringComparison.Ordinal))
                    return true;
            return false;
        }

        /// <summary>Why the file cannot be read at all, in the tool's words (strerror), or null.</summary>
        internal static string InputProblem(byte[] cpath)
        {
            int errno;
            Posix.FileStatus st = Posix.Stat(cpath, out errno);
            if (st == null)
                return Posix.StrError(errno);
            if (st.IsDirectory)
                return "is a directory";
            errno = Posix.Readable(cpath);
            return errno == 0 ? null : Posix.StrError(errno);
        }

        internal static double? CheckMaxSeconds(double? maxSeconds)
        {
            if (maxSeconds == null)
                return null;
            double s = maxSeconds.Value;
            if (!(s > 0 && s < double.PositiveInfinity))
                throw new ArgumentOutOfRangeException("maxAudioSeconds", s,
                    "maxAudioSeconds must be a positive number of seconds, or null for no limit");
            return s;
        }

        /// <summary>The most samples maxSeconds allows, as the tool counts them: a limit as
        /// written, such as 1.69 s, is met by audio of exactly that length.</summary>
        internal static long SampleLimit(double? maxSeconds)
        {
            if (maxSeconds == null)
                return MaxSamples;
            double n = maxSeconds.Value * SampleRate + 1e-6;
            return n < MaxSamples ? (long)Math.Floor(n) : MaxSamples;
        }

        /// <summary>A number as C's %g writes it, as the tool's messages do.</summary>
        internal static string FormatG(double x)
        {
            // .NET's G6 chooses fixed or exponent form as %g does; only the exponent's letter differs
            return x.ToString("G6", CultureInfo.InvariantCulture).Replace("E", "e");
        }

        internal static string TooLong(double? maxSeconds)
        {
            if (SampleLimit(maxSeconds) < MaxSamples)
                return "longer than the limit of " + FormatG(maxSeconds.Value) + " s of audio";
            return "more than " + (MaxSamples / SampleRate) + " s of audio, which is more than one call can take";
        }

        /// <summary>What a file is refused for when it is not handed to the library first.</summary>
        internal static string MayHoldTooMuch(double? maxSeconds)
        {
            return maxSeconds != null
                ? "it may hold more than the limit of " + FormatG(maxSeconds.Value) + " s of audio"
                : "it may hold more audio than one call can take";
        }

        /// <summary>Whether a WAV the library reads could hold more than the limit: 16-bit
        /// samples and a header of 44 bytes at the least. Such a file is decoded by ffmpeg
        /// instead, which holds the limit while it decodes.</summary>
        internal static bool MayBeLonger(byte[] cpath, double? maxSeconds)
        {
            int errno;
            Posix.FileStatus st = Posix.Stat(cpath, out errno);
            return st != null && (st.Size - 44) / 2 > SampleLimit(maxSeconds);
        }

        // the path joined to the current folder but not normalised, so that "link/.." means
        // what it meant to the library
        private static byte[] Absolute(byte[] path)
        {
            if (path.Length > 0 && path[0] == (byte)'/')
                return path;
            byte[] folder = Posix.CurrentFolder();
            bool slash = folder.Length > 0 && folder[folder.Length - 1] == (byte)'/';
            var joined = new byte[folder.Length + (slash ? 0 : 1) + path.Length];
            Buffer.BlockCopy(folder, 0, joined, 0, folder.Length);
            if (!slash)
                joined[folder.Length] = (byte)'/';
            Buffer.BlockCopy(path, 0, joined, joined.Length - path.Length, path.Length);
            return joined;
        }

        private static byte[] Ascii(string text)
        {
            return Texts.Encode(text);
        }

        private static byte[] Join(byte[] a, byte[] b)
        {
            var joined = new byte[a.Length + b.Length];
            Buffer.BlockCopy(a, 0, joined, 0, a.Length);
            Buffer.BlockCopy(b, 0, joined, a.Length, b.Length);
            return joined;
        }

        // "file:" and the whitelist keep ffmpeg to local files: "http://x" names a file in
        // the current folder, and "-i" cannot be read as an option. Only the demuxers that
        // read one file are allowed, so a playlist is refused rather than followed.
        internal static byte[][] FfmpegArguments(byte[] path)
        {
            string[] before =
            {
                "-nostdin", "-hide_banner", "-loglevel", "error",
                "-protocol_whitelist", "file", "-format_whitelist", string.Join(",", MediaFormats.Get().Read),
                "-i",
            };
            string[] after = { "-vn", "-ar", "16000", "-ac", "1", "-f", BitConverter.IsLittleEndian ? "f32le" : "f32be", "pipe:1" };
            var args = new byte[before.Length + 1 + after.Length][];
            for (int i = 0; i < before.Length; i++)
                args[i] = Ascii(before[i]);
            args[before.Length] = Join(Ascii("file:"), Absolute(path));
            for (int i = 0; i < after.Length; i++)
                args[before.Length + 1 + i] = Ascii(after[i]);
            return args;
        }

        /// <summary>What ffmpeg's failure means, in the words of the tool's decoder where it
        /// has them (it shares FFmpeg's libraries and their words for a file it cannot read).</summary>
        private static string FfmpegReason(byte[] path, string said, int exitCode)
        {
            Match refused = NotOnWhitelist.Match(said);
            if (refused.Success)
                return MediaFormats.Get().Refusal(refused.Groups[1].Value);
            if (said.EndsWith("Output file #0 does not contain any stream", StringComparison.Ordinal))
                return "no audio stream";
            string url = "file:" + Texts.Decode(Absolute(path)) + ": ";
            string last = said.Substring(said.LastIndexOf('\n') + 1);
            if (last.StartsWith(url, StringComparison.Ordinal))
                return last.Substring(url.Length);
            string how = exitCode < 0 ? "signal " + (-exitCode) : "exit status " + exitCode;
            return "ffmpeg could not decode it (" + how + ")" + (said.Length > 0 ? ": " + said : "");
        }

        /// <summary>The file's audio as 16 kHz mono float samples, decoded by ffmpeg, which is
        /// stopped (killed) once it passes maxSeconds of audio; count is how many there are.
        /// refusal is why the library did not read it, for the message when ffmpeg is missing.</summary>
        internal static float[] DecodeWithFfmpeg(byte[] path, string name, string refusal, double? maxSeconds,
                                                 out int count)
        {
            ChildProcess ffmpeg;
            try
            {
                ffmpeg = ChildProcess.Start("ffmpeg", FfmpegArguments(path), false);
            }
            catch (ChildProcess.CannotStart e)
            {
                if (e.Errno == Posix.ENOENT)
                    throw new QuillonException(refusal + "; TranscribeFile() needs the ffmpeg program to read this " +
                                               "file: install ffmpeg (Debian: apt install ffmpeg)", name);
                throw new QuillonException(refusal + ", and ffmpeg cannot be started: " + e.Message, name);
            }
            using (ffmpeg)
            {
                // one sample more than the limit says that there is more (and a .NET array
                // holds a few samples fewer than the library's limit without one)
                long most = 4 * Math.Min(SampleLimit(maxSeconds) + 1, MaxArrayLength);
                float[] samples = new float[Math.Min(ReadSize, most) / 4];
                long filled = ReadSamples(ffmpeg, ref samples, most);
                if (filled >= most)
                {
                    ffmpeg.Kill();
                    ffmpeg.Wait();
                    throw new QuillonException(TooLong(maxSeconds), name);
                }
                int status = ffmpeg.Wait();
                if (status != 0)
                    throw new QuillonException(FfmpegReason(path, ffmpeg.Stderr(), status), name);
                count = (int)(filled / 4);
                if (count == 0)
                    throw new QuillonException("the audio stream holds no samples", name);
                return samples;
            }
        }

        // ffmpeg's stdout into samples, grown by doubling up to most bytes: the bytes read
        private static long ReadSamples(ChildProcess ffmpeg, ref float[] samples, long most)
        {
            long filled = 0;
            while (filled < most)
            {
                long capacity = 4L * samples.Length;
                if (capacity - filled < ReadSize && capacity < most)
                    samples = Grown(samples, Math.Min(Math.Max(2 * capacity, filled + ReadSize), most));
                capacity = 4L * samples.Length;
                int want = (int)Math.Min(ReadSize, Math.Min(capacity, most) - filled);
                if (want <= 0)
                    break;
                int got;
                GCHandle pin = GCHandle.Alloc(samples, GCHandleType.Pinned);
                try
                {
                    got = ffmpeg.Read(new IntPtr(pin.AddrOfPinnedObject().ToInt64() + filled), want);
                }
                finally
                {
                    pin.Free();
                }
                if (got == 0)
                    break;
                filled += got;
            }
            return filled;
        }

        private static float[] Grown(float[] samples, long bytes)
        {
            var grown = new float[(bytes + 3) / 4];
            Array.Copy(samples, grown, samples.Length);
            return grown;
        }
    }
}
