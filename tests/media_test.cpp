// The tool's decoder against the library's own WAV reader, on the committed recordings
// and on files built byte by byte, and what it says of input it cannot use. No ffmpeg
// command is needed: the media only ffmpeg makes are the tool's shell tests' business.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media.h"
#include "quillon_internal.h"
#include "wav_builder.h"

namespace {

using namespace wav;

struct decoded {
    int rc;
    std::string err;
    std::vector<float> samples;
};

decoded take(int rc, float *samples, size_t n, const char *err) {
    decoded out{rc, rc == 0 ? "" : err, {}};
    if (rc == 0 && n) out.samples.assign(samples, samples + n);
    free(samples);
    return out;
}

// max_seconds 0: no limit but the library's
decoded decode_path(const std::string &path, double max_seconds = 0) {
    float *samples = nullptr;
    size_t n = 0;
    char err[512] = "";
    int rc = media_decode(path.c_str(), nullptr, 0, max_seconds, &samples, &n, err, sizeof err);
    if (rc != MEDIA_OK) EXPECT_TRUE(samples == nullptr && n == 0) << path << ": samples after " << err;
    return take(rc, samples, n, err);
}

decoded decode_bytes(const std::string &bytes, double max_seconds = 0) {
    float *samples = nullptr;
    size_t n = 0;
    char err[512] = "";
    int rc = media_decode(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), max_seconds,
                          &samples, &n, err, sizeof err);
    if (rc != MEDIA_OK) EXPECT_TRUE(samples == nullptr && n == 0) << "samples after " << err;
    return take(rc, samples, n, err);
}

// What quillon_transcribe_file would hand to whisper.cpp for these bytes.
decoded library_reader(const std::string &bytes) {
    float *samples = nullptr;
    int count = 0;
    char msg[WAV_MSG_SIZE] = "";
    int rc = decode_wav_bytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &samples,
                              &count, msg);
    return take(rc, samples, size_t(count), msg);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Bit for bit, so that NaN payloads and the sign of zero count too.
void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << what;
}

std::string samples_dir() {
    const char *d = getenv("QUILLON_SAMPLES");
    return d ? d : "samples";
}

std::vector<std::string> committed_recordings() {
    std::vector<std::string> out;
    DIR *d = opendir(samples_dir().c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) out.push_back(samples_dir() + "/" + name);
    }
    closedir(d);
    return out;
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/media_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) perror("rm");
    }
    std::string file(const std::string &name, const std::string &bytes) const {
        std::string p = path + "/" + name;
        write_file(p, bytes);
        return p;
    }
};

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = int16_t(uint16_t(i * 2654435761u >> 7));  // every bit pattern mixes
    return v;
}

float from_bits(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// WAVE_FORMAT_EXTENSIBLE with a PCM subformat and the given channel mask.
std::string extensible_fmt(uint32_t channels, uint32_t rate, uint32_t mask) {
    static const unsigned char pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    uint32_t align = channels * 2;
    std::string p = le16(0xFFFE) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(16) +
                    le16(22) + le16(16) + le32(mask) + std::string(reinterpret_cast<const char *>(pcm_guid), 16);
    return chunk("fmt ", p);
}

TEST(MediaRecordings, PathAndMemoryGiveTheLibraryReadersSamplesBitForBit) {
    auto files = committed_recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << samples_dir();
    for (const auto &path : files) {
        std::string bytes = read_file(path);
        decoded want = library_reader(bytes);
        ASSERT_EQ(want.rc, 0) << path << ": " << want.err;
        decoded from_path = decode_path(path), from_memory = decode_bytes(bytes);
        ASSERT_EQ(from_path.rc, 0) << path << ": " << from_path.err;
        ASSERT_EQ(from_memory.rc, 0) << path << ": " << from_memory.err;
        expect_same_bits(from_path.samples, want.samples, path);
        expect_same_bits(from_memory.samples, want.samples, path + " from memory");
    }
}

TEST(MediaRecordings, ProbedAsLibraryWavsOfTheirLength) {
    for (const auto &path : committed_recordings()) {
        media_info info{-1, 0};
        char err[512] = "";
        ASSERT_EQ(media_probe(path.c_str(), &info, err, sizeof err), 0) << path << ": " << err;
        EXPECT_EQ(info.is_library_wav, 1) << path;
        EXPECT_DOUBLE_EQ(info.seconds, double(library_reader(read_file(path)).samples.size()) / 16000) << path;
    }
}

// 16 kHz mono files the library reads itself: the decoder must hand over the very same
// floats, which rules out any resampling, dithering or rematrixing on the way.
TEST(MediaLibraryWavs, DecodedBitForBitAsTheLibraryReadsThem) {
    std::vector<float> odd_floats = {
        0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -2.0f, 1e-30f,
        from_bits(0x00000001),  // the smallest subnormal
        from_bits(0x807fffff),  // the largest negative subnormal
        from_bits(0x7f7fffff), -INFINITY, INFINITY,
        from_bits(0x7fc00001),  // quiet NaN with a payload
        from_bits(0xffc12345),  // negative quiet NaN
        from_bits(0x7f800001),  // signalling NaN
    };
    std::vector<int16_t> extremes = {-32768, -32767, -16384, -1, 0, 1, 16383, 32766, 32767};
    struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"pcm16 extremes", riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(extremes))})},
        {"pcm16, every bit pattern", riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(ramp(40000)))})},
        {"float32 edge values", riff({fmt(3, 1, 16000, 32), data_chunk(floats(odd_floats))})},
        {"fmt with an extension, a LIST chunk before the data",
         riff({fmt(1, 1, 16000, 16, 4), chunk("LIST", "INFOISFT\x05\0\0\0test\0"), data_chunk(pcm16(ramp(3001)))})},
        {"odd byte after the last sample", riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(ramp(1001)) + "x")})},
    };
    for (const auto &c : cases) {
        decoded want = library_reader(c.bytes);
        ASSERT_EQ(want.rc, 0) << c.name << ": " << want.err;
        decoded got = decode_bytes(c.bytes);
        ASSERT_EQ(got.rc, 0) << c.name << ": " << got.err;
        expect_same_bits(got.samples, want.samples, c.name);
    }
}

// A single channel stays as it is whatever its label: a WAV marking it front-left (as
// WAVE_FORMAT_EXTENSIBLE does) is neither remapped onto the centre nor scaled.
TEST(MediaLibraryWavs, OneChannelMarkedFrontLeftIsTakenUnchanged) {
    std::vector<int16_t> v = ramp(5000);
    decoded got = decode_bytes(riff({extensible_fmt(1, 16000, 0x1), data_chunk(pcm16(v))}));
    ASSERT_EQ(got.rc, 0) << got.err;
    std::vector<float> want(v.size());
    for (size_t i = 0; i < v.size(); i++) want[i] = float(v[i]) / 32768.0f;
    expect_same_bits(got.samples, want, "front-left mono");
}

TEST(MediaConversion, OtherRatesComeOutAt16kHzWithTheResamplersTail) {
    struct {
        const char *name;
        uint32_t rate;
    } cases[] = {{"8 kHz", 8000}, {"22.05 kHz", 22050}, {"44.1 kHz", 44100}, {"48 kHz", 48000}};
    for (const auto &c : cases) {
        std::vector<int16_t> one_second(c.rate);
        for (size_t i = 0; i < one_second.size(); i++) one_second[i] = int16_t(8000 * sin(i * 0.05));
        decoded got = decode_bytes(riff({fmt(1, 1, c.rate, 16), data_chunk(pcm16(one_second))}));
        ASSERT_EQ(got.rc, 0) << c.name << ": " << got.err;
        EXPECT_EQ(got.samples.size(), 16000u) << c.name;
        // the last stretch is there and carries the signal, not the flush's silence
        float tail = 0;
        for (size_t i = got.samples.size() - 100; i < got.samples.size() - 20; i++) tail = fmaxf(tail, fabsf(got.samples[i]));
        EXPECT_GT(tail, 0.1f) << c.name;
    }
}

TEST(MediaConversion, ChannelsInOppositePhaseCancelToSilence) {
    for (uint32_t rate : {16000u, 44100u}) {
        std::vector<int16_t> v = ramp(rate / 2), stereo;
        for (int16_t s : v) {
            int16_t left = s == INT16_MIN ? INT16_MAX : s;
            stereo.push_back(left);
            stereo.push_back(int16_t(-left));
        }
        decoded got = decode_bytes(riff({fmt(1, 2, rate, 16), data_chunk(pcm16(stereo))}));
        ASSERT_EQ(got.rc, 0) << rate << ": " << got.err;
        EXPECT_EQ(got.samples.size(), 8000u) << rate;
        EXPECT_EQ(got.samples, std::vector<float>(got.samples.size(), 0.0f)) << rate;
    }
}

// 8-bit PCM, one byte a sample: a small file that holds a long stretch of audio.
std::string pcm8_wav(uint32_t rate, size_t n) {
    std::string data(n, '\x80');
    for (size_t i = 0; i < n; i++) data[i] = char(128 + int(100 * sin(i * 0.3)));
    return riff({fmt(1, 1, rate, 8), data_chunk(data)});
}

std::string pcm16_wav(uint32_t rate, size_t n) {
    return riff({fmt(1, 1, rate, 16), data_chunk(pcm16(ramp(n)))});
}

// The rates either side of MEDIA_MIN_SAMPLE_RATE, and the limit on what comes out: each
// file is refused or decoded whole, and a refusal comes at once, not after the hours of
// audio a low rate or a long file stand for.
TEST(MediaLimits, LowRatesAndLongAudioAreRefusedAtOnce) {
    // a header that says 8.75 hours of 16 kHz audio, over a second of it
    std::string one_second = pcm16(ramp(16000));
    std::string lying = riff({fmt(1, 1, 16000, 16), chunk_sized("data", 0x7fffff00, one_second)});
    struct {
        const char *name;
        std::string bytes;
        double max_seconds;
        int status;
        const char *err;
        size_t samples;
    } cases[] = {
        {"1 Hz: 31 KB of 8.75 hours at 16 kHz", pcm8_wav(1, 31500), 0, MEDIA_RATE_TOO_LOW,
         "sample rate of 1 Hz is too low for speech (at least 4000 Hz)", 0},
        {"1 Hz under a limit", pcm8_wav(1, 31500), 60, MEDIA_RATE_TOO_LOW,
         "sample rate of 1 Hz is too low for speech (at least 4000 Hz)", 0},
        {"3999 Hz", pcm16_wav(3999, 3999), 0, MEDIA_RATE_TOO_LOW,
         "sample rate of 3999 Hz is too low for speech (at least 4000 Hz)", 0},
        {"4000 Hz", pcm16_wav(4000, 4000), 0, MEDIA_OK, "", 16000},
        {"one second, exactly the limit", pcm16_wav(16000, 16000), 1, MEDIA_OK, "", 16000},
        {"one second, just under the limit", pcm16_wav(16000, 16000), 1.001, MEDIA_OK, "", 16000},
        {"one second, just past the limit", pcm16_wav(16000, 16000), 0.999, MEDIA_TOO_LONG,
         "longer than the limit of 0.999 s of audio", 0},
        {"a limit as written: 1.69 s of 1.69 s", pcm16_wav(16000, 27040), 1.69, MEDIA_OK, "", 27040},
        {"44.1 kHz, exactly the limit after resampling", pcm16_wav(44100, 44100), 1, MEDIA_OK, "", 16000},
        {"44.1 kHz, past the limit", pcm16_wav(44100, 44100), 0.5, MEDIA_TOO_LONG,
         "longer than the limit of 0.5 s of audio", 0},
        {"a limit past what one call takes", pcm16_wav(16000, 16000), 1e6, MEDIA_OK, "", 16000},
        {"a negative limit is none", pcm16_wav(16000, 16000), -1, MEDIA_OK, "", 16000},
        {"a header claiming 8.75 hours over one second, limit 2 s", lying, 2, MEDIA_OK, "", 16000},
        {"8 kHz for 1000 s, limit 1 s", pcm8_wav(8000, 8000000), 1, MEDIA_TOO_LONG,
         "longer than the limit of 1 s of audio", 0},
    };
    for (const auto &c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        decoded got = decode_bytes(c.bytes, c.max_seconds);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(got.rc, c.status) << c.name << ": " << got.err;
        EXPECT_EQ(got.err, c.err) << c.name;
        EXPECT_EQ(got.samples.size(), c.samples) << c.name;
        EXPECT_LT(took, 2.0) << c.name;  // the milliseconds of a second of audio, even under sanitizers
    }
}

long status_kb(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, len, field) == 0 && line[len] == ':') return atol(line.c_str() + len + 1);
    return -1;
}

// 2,000 s of 4 kHz audio in an 8 MB file would come out as 128 MB of samples; under a
// limit of 60 s (3.75 MB of them) the peak resident memory grows by about that much.
TEST(MediaLimits, AudioPastTheLimitNeverTakesItsMemory) {
    temp_dir dir;
    std::string path = dir.file("long.wav", pcm8_wav(4000, 8000000));
    const double limit = 60;
    const long limit_kb = long(limit * 16000 * sizeof(float) / 1024);
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // resets VmHWM to what is resident now
        clear.close();
        if (!clear) GTEST_SKIP() << "this kernel cannot reset the peak resident memory";
    }
    long before = status_kb("VmHWM");
    ASSERT_GT(before, 0);
    decoded got = decode_path(path, limit);
    long grew = status_kb("VmHWM") - before;
    EXPECT_EQ(got.rc, MEDIA_TOO_LONG) << got.err;
    EXPECT_EQ(got.err, "longer than the limit of 60 s of audio");
    // FFmpeg's own buffers and the file's pages are a few MB; the whole audio would be 128
    EXPECT_LT(grew, limit_kb + 16 * 1024) << "peak resident memory grew by " << grew << " kB";
}

TEST(MediaProbe, SaysWhichWavsTheLibraryReads) {
    temp_dir dir;
    std::vector<int16_t> half_second = ramp(8000), quarter_at_8k = ramp(2000);
    struct {
        const char *name;
        std::string bytes;
        int is_library_wav;
        double seconds;
    } cases[] = {
        {"pcm16 16 kHz mono", riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(half_second))}), 1, 0.5},
        {"float32 16 kHz mono", riff({fmt(3, 1, 16000, 32), data_chunk(floats(std::vector<float>(4000)))}), 1, 0.25},
        {"pcm16 8 kHz", riff({fmt(1, 1, 8000, 16), data_chunk(pcm16(quarter_at_8k))}), 0, 0.25},
        {"pcm16 stereo", riff({fmt(1, 2, 16000, 16), data_chunk(pcm16(half_second))}), 0, 0.25},
        {"pcm24", riff({fmt(1, 1, 16000, 24), data_chunk(std::string(3 * 1600, '\1'))}), 0, 0.1},
        {"float64", riff({fmt(3, 1, 16000, 64), data_chunk(std::string(8 * 1600, '\0'))}), 0, 0.1},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("probe.wav", c.bytes);
        media_info info{-1, 0};
        char err[512] = "";
        ASSERT_EQ(media_probe(path.c_str(), &info, err, sizeof err), 0) << c.name << ": " << err;
        EXPECT_EQ(info.is_library_wav, c.is_library_wav) << c.name;
        EXPECT_DOUBLE_EQ(info.seconds, c.seconds) << c.name;
    }
}

// Reading a FIFO to probe it would eat what the decoding needs, and opening one with no
// writer would wait for ever: neither happens.
TEST(MediaProbe, LeavesWhatIsNoRegularFileUnread) {
    temp_dir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        media_info info{-1, 0};
        char err[512] = "";
        ASSERT_EQ(media_probe(path.c_str(), &info, err, sizeof err), 0) << path << ": " << err;
        EXPECT_EQ(info.is_library_wav, 0) << path;
        EXPECT_EQ(info.seconds, -1) << path;
    }
}

TEST(MediaProbe, RefusesWhatItCannotOpen) {
    temp_dir dir;
    struct {
        std::string path;
        const char *err;
    } cases[] = {
        {dir.path + "/missing.wav", "No such file or directory"},
        {dir.file("garbage.wav", std::string(5000, '\x5a')), "Invalid data found when processing input"},
        {dir.file("subtitles.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n\n"),
         "the format srt is not among the audio and video formats decoded here"},
    };
    for (const auto &c : cases) {
        media_info info{-1, 0};
        char err[512] = "";
        EXPECT_EQ(media_probe(c.path.c_str(), &info, err, sizeof err), -1) << c.path;
        EXPECT_STREQ(err, c.err) << c.path;
        EXPECT_EQ(info.is_library_wav, 0) << c.path;
    }
}

TEST(MediaErrors, SayWhatWasWrongWithoutTheFileName) {
    temp_dir dir;
    std::string mp3_in_wav = riff({fmt(0x55, 1, 16000, 0), data_chunk(std::string(6000, '\x33'))});
    struct {
        const char *name;
        std::string path;  // empty: decode `bytes` from memory
        std::string bytes;
        const char *err;
    } cases[] = {
        {"missing path", dir.path + "/missing.mp3", "", "No such file or directory"},
        {"a directory", dir.path, "", "Is a directory"},
        {"empty file", dir.file("empty.wav", ""), "", "Invalid data found when processing input"},
        {"empty buffer", "", "", "Invalid data found when processing input"},
        {"garbage", "", std::string(70000, '\x5a'), "Invalid data found when processing input"},
        {"subtitles only", "", "1\n00:00:01,000 --> 00:00:02,000\nhello\n\n",
         "the format srt is not among the audio and video formats decoded here"},
        {"codec FFmpeg has no decoder for", "", riff({fmt(0x7777, 1, 16000, 16), data_chunk(pcm16(ramp(800)))}),
         "cannot decode: Decoder not found"},
        {"MP3 inside a WAV, all of it damaged", "", mp3_in_wav,
         "cannot decode: Invalid data found when processing input"},
        {"file name like a network address", "http://localhost:9/x.wav", "", "No such file or directory"},
    };
    for (const auto &c : cases) {
        decoded got = c.path.empty() ? decode_bytes(c.bytes) : decode_path(c.path);
        EXPECT_EQ(got.rc, MEDIA_FAILED) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

// A file is decoded from its own bytes only, from a path as from memory (standard input,
// an upload to the server): a playlist or a list of files would hand over the words of
// whatever audio its lines name. Each list names a file that is there, beside it or
// above, as it would for ffmpeg.
TEST(MediaErrors, PlaylistsAndListsOfFilesAreRefused) {
    temp_dir dir;
    ASSERT_EQ(mkdir((dir.path + "/up").c_str(), 0700), 0);
    std::string secret = riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(ramp(1600)))});
    dir.file("secret.wav", secret);
    dir.file("up/beside.wav", secret);
    const std::string refused = " are refused: a file is decoded from its own bytes only, not from the files it names";
    struct {
        const char *name;
        std::string list;
        std::string err;
    } cases[] = {
        {"ffconcat list", "ffconcat version 1.0\nfile beside.wav\n", "concat lists" + refused},
        {"hls playlist, a name above", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../secret.wav\n#EXT-X-ENDLIST\n",
         "hls playlists" + refused},
        {"hls playlist, an absolute name",
         "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + dir.path + "/secret.wav\n#EXT-X-ENDLIST\n",
         "hls playlists" + refused},
        {"dash manifest",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet><Representation id=\"a\" bandwidth=\"1\">"
         "<BaseURL>../secret.wav</BaseURL></Representation></AdaptationSet></Period></MPD>\n",
         "dash manifests" + refused},
    };
    char before[4096];
    ASSERT_TRUE(getcwd(before, sizeof before));
    for (const auto &c : cases) {
        std::string path = dir.file("up/upload.wav", c.list);
        decoded from_path = decode_path(path);
        EXPECT_EQ(from_path.rc, MEDIA_FAILED) << c.name;
        EXPECT_EQ(from_path.err, c.err) << c.name;
        struct media_info info;
        char err[512] = "";
        EXPECT_EQ(media_probe(path.c_str(), &info, err, sizeof err), -1) << c.name;
        EXPECT_EQ(std::string(err), c.err) << c.name;
        ASSERT_EQ(chdir((dir.path + "/up").c_str()), 0);
        decoded from_memory = decode_bytes(c.list);
        ASSERT_EQ(chdir(before), 0);
        EXPECT_EQ(from_memory.rc, MEDIA_FAILED) << c.name;
        EXPECT_EQ(from_memory.err, c.err) << c.name;
    }
}

// ---- standard input, read as it comes ----

// Bytes written into a pipe by a thread of their own, as another program would, and
// then as many more as `endless` says (an endless stream), until the reader closes.
struct pipe_writer {
    int fds[2] = {-1, -1};
    std::thread thread;
    pipe_writer(std::string bytes, size_t endless = 0) {
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds) != 0) return;
        int out = fds[1];
        thread = std::thread([out, bytes = std::move(bytes), endless] {
            size_t at = 0, more = 0;
            std::string zeros(65536, '\0');
            while (at < bytes.size()) {
                ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            while (at == bytes.size() && more < endless && write(out, zeros.data(), zeros.size()) > 0)
                more += zeros.size();
            close(out);
        });
    }
    int fd() const { return fds[0]; }
    ~pipe_writer() {
        close(fds[0]);
        if (thread.joinable()) thread.join();
    }
};

decoded decode_stream(int fd, size_t keep_limit, double max_seconds = 0) {
    float *samples = nullptr;
    size_t n = 0;
    char err[512] = "";
    int rc = media_decode_stream(fd, keep_limit, max_seconds, &samples, &n, err, sizeof err);
    if (rc != MEDIA_OK) EXPECT_TRUE(samples == nullptr && n == 0) << "samples after " << err;
    return take(rc, samples, n, err);
}

// An MP4 (QuickTime) file of PCM, written by libavformat as it writes one to a file:
// the samples first, the index after them.
std::string mov_with_index_at_end(const std::string &path, const std::vector<int16_t> &pcm) {
    AVFormatContext *oc = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "mov", path.c_str()), 0);
    if (!oc) return "";
    AVStream *st = avformat_new_stream(oc, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 16000;
    av_channel_layout_default(&st->codecpar->ch_layout, 1);
    st->time_base = AVRational{1, 16000};
    EXPECT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    EXPECT_GE(avformat_write_header(oc, nullptr), 0);
    AVPacket *pkt = av_packet_alloc();
    for (size_t at = 0; at < pcm.size(); at += 1600) {
        size_t n = std::min<size_t>(1600, pcm.size() - at);
        av_new_packet(pkt, int(n * 2));
        memcpy(pkt->data, pcm.data() + at, n * 2);
        pkt->pts = pkt->dts = int64_t(at);
        pkt->duration = int64_t(n);
        pkt->stream_index = 0;
        av_interleaved_write_frame(oc, pkt);
    }
    av_packet_free(&pkt);
    av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return read_file(path);
}

TEST(MediaStream, DecodedAsItComesWithinWhatIsKept) {
    temp_dir dir;
    // more than is kept, and than FFmpeg reads at a time (64 KiB)
    std::vector<int16_t> pcm = ramp(320000);
    std::string wav = riff({fmt(1, 1, 16000, 16), data_chunk(pcm16(pcm))});
    std::string mov = mov_with_index_at_end(dir.path + "/index-at-end.mov", pcm);
    ASSERT_GT(mov.find("moov"), mov.find("mdat"));
    decoded want = library_reader(wav);
    ASSERT_EQ(want.rc, 0);
    const std::string too_far =
        "standard input is read as it comes, and this file needs going back past its first 256 KiB (as an MP4 "
        "whose index is at its end does): give it as a file";
    struct {
        const char *name;
        std::string bytes;
        size_t keep_limit;
        const char *err;  // NULL: the samples of `pcm`
    } cases[] = {
        {"WAV, more than is kept", wav, 256 << 10, nullptr},
        {"MP4 with its index at the end, all of it kept", mov, 1 << 20, nullptr},
        {"MP4 with its index at the end, more than is kept", mov, 256 << 10, too_far.c_str()},
        {"nothing", "", 256 << 10, "Invalid data found when processing input"},
        {"hls playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nx.wav\n", 256 << 10,
         "hls playlists are refused: a file is decoded from its own bytes only, not from the files it names"},
    };
    for (const auto &c : cases) {
        pipe_writer writer(c.bytes);
        decoded got = decode_stream(writer.fd(), c.keep_limit);
        if (c.err) {
            EXPECT_EQ(got.rc, MEDIA_FAILED) << c.name;
            EXPECT_EQ(got.err, c.err) << c.name;
        } else {
            ASSERT_EQ(got.rc, MEDIA_OK) << c.name << ": " << got.err;
            expect_same_bits(got.samples, want.samples, c.name);
        }
    }
    // standard input that is a file is seeked as one, whatever is kept
    int fd = open((dir.path + "/index-at-end.mov").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    decoded from_file = decode_stream(fd, 256 << 10);
    close(fd);
    ASSERT_EQ(from_file.rc, MEDIA_OK) << from_file.err;
    expect_same_bits(from_file.samples, want.samples, "MP4 on standard input from a file");
}

// A WAV header with no length, then zeros without end: the limit ends the reading.
TEST(MediaStream, EndlessStreamStopsAtTheLimit) {
    std::string head = riff({fmt(1, 1, 16000, 16), data_chunk("")});
    pipe_writer writer(head, size_t(1) << 30);
    auto t0 = std::chrono::steady_clock::now();
    decoded got = decode_stream(writer.fd(), MEDIA_STREAM_KEEP_LIMIT, 2);
    EXPECT_EQ(got.rc, MEDIA_TOO_LONG);
    EXPECT_EQ(got.err, "longer than the limit of 2 s of audio");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(MediaDamage, TruncatedFileGivesWhatItHolds) {
    auto files = committed_recordings();
    ASSERT_FALSE(files.empty());
    std::string whole = read_file(files[0]);
    decoded all = library_reader(whole);
    ASSERT_EQ(all.rc, 0);
    // cut inside a sample, so the last byte is half of one
    size_t data = whole.find("data");
    ASSERT_NE(data, std::string::npos);
    std::string cut = whole.substr(0, data + 8 + 2 * 10001 + 1);
    decoded got = decode_bytes(cut);
    ASSERT_EQ(got.rc, 0) << got.err;
    expect_same_bits(got.samples, std::vector<float>(all.samples.begin(), all.samples.begin() + 10001), files[0]);
}

TEST(MediaDamage, EmptyAudioStreamIsNoErrorButNoSamples) {
    float *samples = reinterpret_cast<float *>(1);
    size_t n = 1;
    char err[512] = "";
    std::string bytes = riff({fmt(1, 1, 16000, 16), data_chunk("")});
    ASSERT_EQ(media_decode(nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0, &samples, &n,
                           err, sizeof err),
              MEDIA_OK)
        << err;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(samples, nullptr);
}

// Every byte of a WAV header, and of a fmt extension, set to the values that break
// sizes and counts: each decodes or is refused with a message, never a crash.
TEST(MediaDamage, EveryHeaderByteBrokenIsDecodedOrRefused) {
    std::string good = riff({fmt(1, 2, 44100, 16), data_chunk(pcm16(ramp(3000)))});
    for (size_t pos = 0; pos < 44; pos++) {
        for (unsigned char value : {0x00, 0x80, 0xff}) {
            std::string bad = good;
            bad[pos] = char(value);
            decoded got = decode_bytes(bad);
            if (got.rc != 0) EXPECT_FALSE(got.err.empty()) << "byte " << pos << " = " << int(value);
        }
    }
}

// FFmpeg complains on its log about every damaged frame; the tool prints only its own
// messages.
TEST(MediaDamage, FFmpegWritesNothingToStandardError) {
    std::string truncated = read_file(committed_recordings().at(0)).substr(0, 1001);
    std::string mp3_in_wav = riff({fmt(0x55, 1, 16000, 0), data_chunk(std::string(6000, '\x33'))});
    std::string half_mp3 = riff({fmt(0x55, 1, 16000, 0), data_chunk(std::string("\xff\xfb\x90\x64") + std::string(3000, '\x33'))});
    temp_dir dir;
    std::string log = dir.path + "/stderr";
    fflush(stderr);
    int saved = dup(2), fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    for (const std::string &bytes : {truncated, mp3_in_wav, half_mp3, std::string(9000, '\x47')}) decode_bytes(bytes);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(read_file(log), "");
}

}  // namespace
