// The package's rules for texts, each a small table: bytes that are not UTF-8 shown as
// \xNN as the other hosts show them, numbers in messages as C's %g writes them, and the
// media formats built into the assembly, which must be hostlib's file as it is.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Quillon.Tests
{
    internal static class TextTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> Tests()
        {
            return new[]
            {
                new KeyValuePair<string, Action>("texts that are not UTF-8 show each stray byte as \\xNN", StrayBytes),
                new KeyValuePair<string, Action>("numbers in messages are written as %g writes them", NumbersAsG),
                new KeyValuePair<string, Action>("the assembly's media formats are hostlib's file", MediaFormatsAsShipped),
                new KeyValuePair<string, Action>("the models command's message is its last line, after any redraw", CommandMessages),
            };
        }

        private static void StrayBytes()
        {
            var cases = new[]
            {
                new KeyValuePair<byte[], string>(Encoding.UTF8.GetBytes("caf\u00e9 七"), "caf\u00e9 七"),
                new KeyValuePair<byte[], string>(new byte[] { 0x63, 0x61, 0x66, 0xE9, 0x2E }, "caf\\xe9."),
                // a sequence cut short, an overlong form, a surrogate, past U+10FFFF
                new KeyValuePair<byte[], string>(new byte[] { 0xE2, 0x82, 0x41 }, "\\xe2\\x82A"),
                new KeyValuePair<byte[], string>(new byte[] { 0xC0, 0xAF }, "\\xc0\\xaf"),
                new KeyValuePair<byte[], string>(new byte[] { 0xED, 0xA0, 0x80 }, "\\xed\\xa0\\x80"),
                new KeyValuePair<byte[], string>(new byte[] { 0xF4, 0x90, 0x80, 0x80 }, "\\xf4\\x90\\x80\\x80"),
                new KeyValuePair<byte[], string>(new byte[] { 0xF0, 0x9F, 0x98, 0x80, 0xFF }, "\U0001F600\\xff"),
            };
            foreach (var c in cases)
                Check.Equal(c.Value, Texts.Decode(c.Key), BitConverter.ToString(c.Key));
        }

        private static void CommandMessages()
        {
            var cases = new Dictionary<string, string>
            {
                { "quillon-models: no space\n", "no space" },
                { "fetching\n 10%\r 55%\r100%\nquillon-models: no space\n", "no space" },
                { " 10%\r 55%\rquillon-models: cut off", "cut off" },
                { "Traceback (most recent call last):\n  File \"x\"\n", null },
            };
            foreach (var c in cases)
                Check.Equal(c.Value, ModelNames.ItsMessage(c.Key), c.Key);
        }

        private static void NumbersAsG()
        {
            var cases = new Dictionary<double, string>
            {
                { 3600, "3600" }, { 0.5, "0.5" }, { 1.69, "1.69" }, { 0.001, "0.001" },
                { 1e-5, "1e-05" }, { 1234567, "1.23457e+06" }, { 100000, "100000" }, { 1e100, "1e+100" },
            };
            foreach (var c in cases)
                Check.Equal(c.Value, MediaFile.FormatG(c.Key), c.Key.ToString("R"));
        }

        private static void MediaFormatsAsShipped()
        {
            Check.Equal(File.ReadAllText(Path.Combine(Runner.Top, "hostlib/media-formats.txt")), MediaFormats.Text(),
                        "the assembly's media-formats.txt");
            Check.Equal("hls playlists are refused: a file is decoded from its own bytes only, not from the files it names",
                        MediaFormats.Get().Refusal("hls,applehttp"), "a refused demuxer");
        }
    }
}
