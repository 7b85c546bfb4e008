// What a load does to transcriptions on other threads: it frees the old model before it
// reads the new one and does not make them wait, so while one thread keeps reloading,
// another's transcriptions give a result document or fail at once with exactly the
// no-model error document, and nothing else; and loads and transcriptions take turns, so
// neither waits for a run of the other. Both transcription calls check for a model on
// their own, so each is tried.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model_support.h"
#include "wav_builder.h"

namespace {

const bool g_threads_set = setenv("QUILLON_THREADS", "2", 1) == 0;

struct Tally {
    int results = 0, no_model = 0, loads = 0;
    std::vector<std::string> others;
};

const int k_calls = 60;

// Transcribes k_calls times through `call` while another thread reloads `path` without pause.
Tally transcribe_while_reloading(const std::string &path, const std::function<std::string()> &call) {
    std::atomic<bool> stop{false};
    std::atomic<int> failed_loads{0}, loads{0};
    std::thread reloader([&] {
        while (!stop) {
            if (quillon_load(path.c_str()) != 0) failed_loads++;
            loads++;
        }
    });
    Tally tally;
    for (int i = 0; i < k_calls; i++) {
        const std::string doc = call();
        if (is_result_document(doc))
            tally.results++;
        else if (doc == error_doc(k_no_model))
            tally.no_model++;
        else if (tally.others.size() < 5)
            tally.others.push_back(doc);
    }
    stop = true;
    reloader.join();
    EXPECT_EQ(failed_loads.load(), 0);
    tally.loads = loads.load();
    return tally;
}

TEST(Reload, TranscriptionsMeanwhileGiveAResultOrNoModelAtOnce) {
    const std::string tiny = model("test-tiny.bin");
    const std::vector<float> pcm = tone(1.0);
    const std::string wav_path = testing::TempDir() + "reload_test.wav";
    wav::write_file(wav_path, wav::riff({wav::fmt(3, 1, 16000, 32), wav::data_chunk(wav::floats(pcm))}));
    struct Entry {
        const char *name;
        std::function<std::string()> call;
    };
    const Entry entries[] = {
        {"quillon_transcribe_pcm", [&] { return transcribe(pcm, "en"); }},
        {"quillon_transcribe_file", [&] { return take(quillon_transcribe_file(wav_path.c_str(), "en", 0)); }},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(quillon_load(tiny.c_str()), 0) << quillon_last_error();
        const Tally t = transcribe_while_reloading(tiny, e.call);
        for (const std::string &doc : t.others) ADD_FAILURE() << "neither a result nor no-model: " << doc;
        // A load that waits goes before the next transcription, so the reloads keep pace
        // with the transcriptions that ran instead of waiting for them all (once one load
        // waited for 60 of them).
        EXPECT_GE(t.loads, t.results / 2) << t.results << " results, " << t.no_model << " no-model";
        printf("reload: %s while reloading: %d results, %d no-model of %d, %d loads\n", e.name, t.results,
               t.no_model, k_calls, t.loads);
        // the last load succeeded, so once it has returned the model serves again
        EXPECT_TRUE(is_result_document(e.call())) << e.name;
    }
    quillon_unload();
    remove(wav_path.c_str());
}

} // namespace
