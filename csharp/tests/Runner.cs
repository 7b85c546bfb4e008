// The package's test runner: each test a named action, run in order in one process (the
// library holds one model per process), every failure printed and the run carried on.
//
//     mono Quillon.Tests.exe TOP        (TOP: the repository's root)
//
// QUILLON_CASES_DIR names the table's fixtures; without it the table is skipped.
using System;
using System.Collections.Generic;

namespace Quillon.Tests
{
    internal sealed class SkipTest : Exception
    {
        public SkipTest(string why) : base(why) { }
    }

    internal sealed class TestFailure : Exception
    {
        public TestFailure(string what) : base(what) { }
    }

    internal static class Check
    {
        internal static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new TestFailure(what + ": expected <" + expected + ">, got <" + actual + ">");
        }

        internal static void True(bool condition, string what)
        {
            if (!condition)
                throw new TestFailure(what);
        }

        /// <summary>The QuillonException that action throws; a failure if it throws none.</summary>
        internal static QuillonException Throws(Action action, string what)
        {
            try
            {
                action();
            }
            catch (QuillonException e)
            {
                return e;
            }
            throw new TestFailure(what + ": no QuillonException");
        }

        internal static void Fails(Action action, string message, string what)
        {
            Equal(message, Throws(action, what).Message, what);
        }
    }

    internal static class Runner
    {
        internal static string Top;

        private static int Main(string[] args)
        {
            if (args.Length == 1 && args[0] == "--version")
                return PrintVersion();
            if (args.Length != 1)
            {
                Console.Error.WriteLine("usage: Quillon.Tests.exe TOP");
                return 2;
            }
            Top = args[0];
            var tests = new List<KeyValuePair<string, Action>>();
            tests.AddRange(CasesTest.Tests());
            tests.AddRange(PackageTests.Tests());
            tests.AddRange(TextTests.Tests());
            // last, so that it counts every document the tests before it received
            tests.Add(new KeyValuePair<string, Action>("every document received is freed once", PackageTests.AllFreed));
            int failed = 0;
            foreach (var test in tests)
            {
                try
                {
                    test.Value();
                    Console.WriteLine("ok    " + test.Key);
                }
                catch (SkipTest e)
                {
                    Console.WriteLine("skip  " + test.Key + ": " + e.Message);
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL  " + test.Key + "\n" + Indent(e is TestFailure ? e.Message : e.ToString()));
                }
            }
            Console.WriteLine(failed == 0 ? "all " + tests.Count + " passed" : failed + " of " + tests.Count + " failed");
            return failed == 0 ? 0 : 1;
        }

        // what a child run of the tests prints: the library's version, or why it cannot be had
        private static int PrintVersion()
        {
            try
            {
                Console.WriteLine(Library.Version);
                return 0;
            }
            catch (QuillonException e)
            {
                Console.WriteLine(e.Message);
                return 1;
            }
        }

        internal static string Indent(string text)
        {
            return "      " + text.Replace("\n", "\n      ");
        }
    }
}
