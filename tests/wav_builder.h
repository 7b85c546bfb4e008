// Builds WAV files byte by byte for the tests, the fuzzer's seeds and the end-to-end
// checks: every size field can be set to anything, including lies.
#ifndef QUILLON_WAV_BUILDER_H
#define QUILLON_WAV_BUILDER_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace wav {

inline std::string le32(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
inline std::string le16(uint32_t v) {
    return {char(v), char(v >> 8)};
}

// A chunk whose size field says `size`, whatever the payload really holds.
inline std::string chunk_sized(const char *id, uint32_t size, const std::string &payload) {
    return std::string(id, 4) + le32(size) + payload;
}

// A well-formed chunk; an odd payload gets its pad byte unless pad is false.
inline std::string chunk(const char *id, const std::string &payload, bool pad = true) {
    std::string out = chunk_sized(id, uint32_t(payload.size()), payload);
    if (pad && payload.size() % 2) out += '\0';
    return out;
}

inline std::string fmt_payload(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits,
                               size_t extension = 0) {
    uint32_t align = channels * bits / 8;
    std::string p = le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
    if (extension) p += le16(uint32_t(extension - 2)) + std::string(extension - 2, '\0');
    return p;
}

inline std::string fmt(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits, size_t extension = 0) {
    return chunk("fmt ", fmt_payload(format, channels, rate, bits, extension));
}

inline std::string data_chunk(const std::string &payload, bool pad = true) {
    return chunk("data", payload, pad);
}

inline std::string riff(const std::vector<std::string> &chunks) {
    std::string body = "WAVE";
    for (const auto &c : chunks) body += c;
    return "RIFF" + le32(uint32_t(body.size())) + body;
}

inline std::string pcm16(const std::vector<int16_t> &v) {
    std::string out;
    for (int16_t s : v) out += le16(uint16_t(s));
    return out;
}

inline std::string floats(const std::vector<float> &v) {
    std::string out(v.size() * 4, '\0');
    memcpy(&out[0], v.data(), out.size());
    return out;
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace wav

#endif
