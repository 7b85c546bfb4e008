// The table of cases every host runs (tests/cases/cases.json and its README): each case a
// test of its own, its steps through the package's public calls, the documents compared
// as data with the table's and the messages as text.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Json;
using System.Text;

namespace Quillon.Tests
{
    internal static class CasesTest
    {
        private static string casesDir;
        private static long tolerance;
        private static Model model;

        internal static IEnumerable<KeyValuePair<string, Action>> Tests()
        {
            casesDir = Environment.GetEnvironmentVariable("QUILLON_CASES_DIR");
            if (string.IsNullOrEmpty(casesDir))
            {
                yield return new KeyValuePair<string, Action>("the table of cases", () =>
                {
                    throw new SkipTest("QUILLON_CASES_DIR is not set");
                });
                yield break;
            }
            var table = (JsonObject)JsonValue.Parse(File.ReadAllText(Path.Combine(Runner.Top, "tests/cases/cases.json")));
            tolerance = (long)table["time_tolerance"];
            // a name is looked up in the table's empty cache, and never downloaded
            Environment.SetEnvironmentVariable("QUILLON_MODELS_DIR", Path.Combine(casesDir, "models-cache"));
            long received = Native.DocumentsReceived;
            foreach (JsonValue one in (JsonArray)table["cases"])
            {
                var c = (JsonObject)one;
                yield return new KeyValuePair<string, Action>("case: " + (string)c["name"], () => RunCase(c));
            }
            yield return new KeyValuePair<string, Action>("the table's documents are all freed", () =>
            {
                CloseModel();
                Check.True(Native.DocumentsReceived > received, "the table received no documents");
                Check.Equal(Native.DocumentsReceived, Native.DocumentsFreed, "documents freed after the table");
            });
        }

        private static void CloseModel()
        {
            if (model != null)
                model.Dispose();
            model = null;
        }

        private static void RunCase(JsonObject c)
        {
            CloseModel();
            var steps = (JsonArray)c["steps"];
            var failures = new List<string>();
            for (int i = 0; i < steps.Count; i++)
            {
                var step = (JsonObject)steps[i];
                string failure = RunStep(step);
                if (failure != null)
                    failures.Add("step " + (i + 1) + " " + step.ToString() + "\n  " + failure);
            }
            if (failures.Count > 0)
                throw new TestFailure(string.Join("\n", failures));
        }

        // what went wrong with the step, or null
        private static string RunStep(JsonObject step)
        {
            Transcription result = null;
            string error = null;
            try
            {
                result = Call(step);
            }
            catch (QuillonException e)
            {
                error = e.Message;
            }
            if (step.ContainsKey("error"))
            {
                string expected = Text((string)step["error"]);
                if (error == null)
                    return "expected the error <" + expected + ">, the call succeeded";
                return error == expected ? null : "expected the error <" + expected + ">, got <" + error + ">";
            }
            if (error != null)
                return "expected success, got the error <" + error + ">";
            if (step.ContainsKey("result"))
                return Compare((JsonObject)step["result"], result);
            return null;
        }

        private static Transcription Call(JsonObject step)
        {
            if (step.ContainsKey("load"))
            {
                byte[] path = PathBytes((string)step["load"]);
                string text = Utf8(path);
                // a path that is not UTF-8 goes as bytes; any other text as a string, names too
                model = text != null ? new Model(text, download: false) : new Model(path);
                return null;
            }
            if (step.ContainsKey("unload"))
            {
                CloseModel();
                return null;
            }
            string language = step.ContainsKey("language") ? (string)step["language"] : null;
            bool translate = step.ContainsKey("translate") && (bool)step["translate"];
            Model m = model ?? ClosedModel();
            if (step.ContainsKey("file"))
            {
                byte[] path = PathBytes((string)step["file"]);
                string text = Utf8(path);
                return text != null ? m.TranscribeFile(text, language, translate) : m.TranscribeFile(path, language, translate);
            }
            return m.Transcribe(Samples((JsonObject)step["samples"]), language, translate);
        }

        private static Model ClosedModel()
        {
            throw new TestFailure("a transcription step with no model loaded");
        }

        private static string Compare(JsonObject expected, Transcription got)
        {
            if (expected.ContainsKey("language") && (string)expected["language"] != got.Language)
                return "language: expected <" + (string)expected["language"] + ">, got <" + got.Language + ">";
            if (expected.ContainsKey("text_full") && (string)expected["text_full"] != got.TextFull)
                return "text_full: expected <" + (string)expected["text_full"] + ">, got <" + got.TextFull + ">";
            if (!expected.ContainsKey("segments"))
                return null;
            var segments = (JsonArray)expected["segments"];
            if (segments.Count != got.Segments.Count)
                return "segments: expected " + segments.Count + ", got " + got.Segments.Count;
            for (int i = 0; i < segments.Count; i++)
            {
                var want = (JsonObject)segments[i];
                Segment s = got.Segments[i];
                string at = "segment " + i + ": ";
                if ((string)want["text"] != s.Text)
                    return at + "text: expected <" + (string)want["text"] + ">, got <" + s.Text + ">";
                if (Math.Abs((long)want["t0_ms"] - s.T0Ms) > tolerance || Math.Abs((long)want["t1_ms"] - s.T1Ms) > tolerance)
                    return at + "times: expected " + (long)want["t0_ms"] + "-" + (long)want["t1_ms"] + ", got " + s.T0Ms + "-" + s.T1Ms;
                if (s.Start != s.T0Ms / 100.0 || s.End != s.T1Ms / 100.0)
                    return at + "seconds " + s.Start + "-" + s.End + " are not the 10 ms units / 100";
            }
            return null;
        }

        private static float[] Samples(JsonObject samples)
        {
            if (samples.ContainsKey("f32"))
            {
                byte[] bytes = File.ReadAllBytes(Utf8(PathBytes((string)samples["f32"])));
                var floats = new float[bytes.Length / 4];
                Buffer.BlockCopy(bytes, 0, floats, 0, floats.Length * 4);
                return floats;
            }
            var values = new List<float>();
            int repeat = samples.ContainsKey("repeat") ? (int)samples["repeat"] : 1;
            for (int r = 0; r < repeat; r++)
                foreach (JsonValue v in (JsonArray)samples["values"])
                    values.Add(Sample(v));
            if (samples.ContainsKey("then"))
                foreach (JsonValue v in (JsonArray)samples["then"])
                    values.Add(Sample(v));
            return values.ToArray();
        }

        private static float Sample(JsonValue v)
        {
            if (v.JsonType != JsonType.String)
                return (float)(double)v;
            switch ((string)v)
            {
                case "nan": return float.NaN;
                case "inf": return float.PositiveInfinity;
                case "-inf": return float.NegativeInfinity;
            }
            throw new TestFailure("not a sample: " + v.ToString());
        }

        private static string Text(string template)
        {
            return template.Replace("{top}", Runner.Top).Replace("{cases}", casesDir);
        }

        // a path of the table: its placeholders filled, then its %XX written as those bytes
        private static byte[] PathBytes(string template)
        {
            byte[] text = Encoding.UTF8.GetBytes(Text(template));
            var bytes = new List<byte>(text.Length);
            for (int i = 0; i < text.Length; i++)
            {
                int value;
                if (text[i] == '%' && i + 2 < text.Length &&
                    int.TryParse(Encoding.ASCII.GetString(text, i + 1, 2), NumberStyles.HexNumber, CultureInfo.InvariantCulture, out value))
                {
                    bytes.Add((byte)value);
                    i += 2;
                }
                else
                {
                    bytes.Add(text[i]);
                }
            }
            return bytes.ToArray();
        }

        // the bytes as a string when they are UTF-8, else null
        private static string Utf8(byte[] bytes)
        {
            try
            {
                return new UTF8Encoding(false, true).GetString(bytes);
            }
            catch (DecoderFallbackException)
            {
                return null;
            }
        }
    }
}
