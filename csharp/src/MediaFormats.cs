// hostlib/media-formats.txt, built into the assembly: the demuxers whose files ffmpeg may
// decode, and the words for the others.
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Quillon
{
    internal sealed class MediaFormats
    {
        internal const string ResourceName = "Quillon.media-formats.txt";

        private static MediaFormats loaded;
        private static readonly object LoadLock = new object();

        internal readonly List<string> Read = new List<string>();
        private readonly List<KeyValuePair<string, string>> refused = new List<KeyValuePair<string, string>>();
        private readonly Dictionary<string, string> say = new Dictionary<string, string>();

        internal static MediaFormats Get()
        {
            lock (LoadLock)
            {
                if (loaded == null)
                    loaded = new MediaFormats(Text());
                return loaded;
            }
        }

        /// <summary>The file as the assembly carries it.</summary>
        internal static string Text()
        {
            using (Stream s = typeof(MediaFormats).Assembly.GetManifestResourceStream(ResourceName))
            {
                if (s == null)
                    throw new QuillonException("this build of Quillon.dll carries no " + ResourceName);
                using (var reader = new StreamReader(s, new UTF8Encoding(false)))
                    return reader.ReadToEnd();
            }
        }

        private MediaFormats(string text)
        {
            foreach (string line in text.Split('\n'))
            {
                string word = Before(line, ' '), rest = After(line, ' ');
                if (word == "read")
                    Read.Add(rest);
                else if (word == "refuse")
                    refused.Add(new KeyValuePair<string, string>(Before(rest, ' '), After(rest, ' ')));
                else if (word == "say")
                    say[Before(rest, ' ')] = After(rest, ' ');
            }
        }

        private static string Before(string text, char at)
        {
            int i = text.IndexOf(at);
            return i < 0 ? text : text.Substring(0, i);
        }

        private static string After(string text, char at)
        {
            int i = text.IndexOf(at);
            return i < 0 ? "" : text.Substring(i + 1);
        }

        /// <summary>The message for a demuxer that is not read; names as FFmpeg gives them ("mov,mp4,...").</summary>
        internal string Refusal(string names)
        {
            var given = new HashSet<string>(names.Split(','));
            foreach (var entry in refused)
                if (given.Contains(entry.Key))
                    return say["refused"].Replace("%s", entry.Value);
            return say["other"].Replace("%s", names);
        }
    }
}
