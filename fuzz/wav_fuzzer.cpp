// libFuzzer target for the WAV reader: any bytes in, a message or samples out, and
// never a byte read outside the input (the sanitizers watch for that).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quillon_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    float *samples = nullptr;
    int count = -1;
    char msg[WAV_MSG_SIZE];
    memset(msg, 0x5A, sizeof msg);
    if (decode_wav_bytes(data, size, &samples, &count, msg) == 0) {
        if (!samples || count <= 0) abort();
        // touch every sample so that a short buffer shows up
        volatile float sink = 0;
        for (int i = 0; i < count; i++) sink = sink + samples[i];
        (void)sink;
        free(samples);
    } else {
        if (samples || count != 0 || memchr(msg, '\0', sizeof msg) == nullptr || msg[0] == '\0') abort();
    }
    return 0;
}
