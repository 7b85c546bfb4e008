// What a transcription gives: the library's document as .NET values, with each segment's
// times in seconds beside whisper.cpp's 10 ms units.
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Runtime.Serialization;

namespace Quillon
{
    /// <summary>One transcription: the language heard, the whole text and its segments.</summary>
    public sealed class Transcription
    {
        /// <summary>The language spoken, as a full lower-case name ("english"), also when translated.</summary>
        public string Language { get; private set; }

        /// <summary>The whole text (the library's "text_full"), usually with a leading space.</summary>
        public string TextFull { get; private set; }

        /// <summary>The text in stretches, each with its times; none for silence.</summary>
        public IReadOnlyList<Segment> Segments { get; private set; }

        internal Transcription(string language, string textFull, IList<Segment> segments)
        {
            Language = language;
            TextFull = textFull;
            Segments = new ReadOnlyCollection<Segment>(segments);
        }
    }

    /// <summary>A stretch of the text with its times.</summary>
    public sealed class Segment
    {
        /// <summary>The start in 10-millisecond units as whisper.cpp counts them (the
        /// library's "t0_ms", despite its name: 250 is 2.5 s).</summary>
        public long T0Ms { get; private set; }

        /// <summary>The end in 10-millisecond units (the library's "t1_ms").</summary>
        public long T1Ms { get; private set; }

        /// <summary>The stretch's text.</summary>
        public string Text { get; private set; }

        /// <summary>The start in seconds: T0Ms / 100.</summary>
        public double Start { get { return T0Ms / 100.0; } }

        /// <summary>The end in seconds: T1Ms / 100.</summary>
        public double End { get { return T1Ms / 100.0; } }

        internal Segment(long t0, long t1, string text)
        {
            T0Ms = t0;
            T1Ms = t1;
            Text = text;
        }
    }

    // The library's document as DataContractJsonSerializer reads it: a result, or {"error": ...}.
    [DataContract]
    internal sealed class WireDocument
    {
        [DataMember(Name = "error")] public string Error;
        [DataMember(Name = "language")] public string Language;
        [DataMember(Name = "text_full")] public string TextFull;
        [DataMember(Name = "segments")] public List<WireSegment> Segments;
    }

    [DataContract]
    internal sealed class WireSegment
    {
        [DataMember(Name = "t0_ms")] public long T0;
        [DataMember(Name = "t1_ms")] public long T1;
        [DataMember(Name = "text")] public string Text;
    }
}
