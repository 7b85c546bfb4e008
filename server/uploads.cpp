// Uploads in memory. Each one has pages mapped for it alone: a growing buffer moves its
// pages with mremap instead of copying them into a larger block, so an upload is held once,
// and munmap gives its memory back to the system the moment it is done with, which the
// heap (one arena per connection thread) would keep for itself. Every mapped byte counts
// against one budget for all uploads held at once, taken before the bytes arrive.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "server.h"

namespace {

std::atomic<size_t> g_held{0};
size_t g_budget = 0;

// A chunked upload grows by this much at a time; a declared one is mapped whole at once.
constexpr size_t growth_step = 1u << 20;

size_t page_rounded(size_t bytes)
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (bytes + page - 1) / page * page;
}

bool take_from_budget(size_t bytes)
{
    size_t held = g_held.load();
    do {
        if (bytes > g_budget || held > g_budget - bytes) return false;
    } while (!g_held.compare_exchange_weak(held, held + bytes));
    return true;
}

void give_to_budget(size_t bytes)
{
    g_held -= bytes;
}

}  // namespace

void uploads_set_budget(size_t bytes)
{
    g_budget = bytes;
}

size_t uploads_held_bytes()
{
    return g_held.load();
}

upload_buffer::upload_buffer(upload_buffer &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0))
{
}

upload_buffer &upload_buffer::operator=(upload_buffer &&other) noexcept
{
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

bool upload_buffer::reserve(size_t bytes)
{
    size_t want = page_rounded(bytes);
    if (want <= mapped_) return true;
    if (!take_from_budget(want - mapped_)) return false;
    void *p = base_ ? mremap(base_, mapped_, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        give_to_budget(want - mapped_);
        return false;
    }
    base_ = static_cast<char *>(p);
    mapped_ = want;
    return true;
}

bool upload_buffer::append(const char *data, size_t size)
{
    size_t need = size_ + size;
    if (size == 0) return true;
    if (need > mapped_ && !reserve((need + growth_step - 1) / growth_step * growth_step) && !reserve(need))
        return false;
    memcpy(base_ + size_, data, size);
    size_ += size;
    return true;
}

void upload_buffer::release()
{
    if (!base_) return;
    munmap(base_, mapped_);
    give_to_budget(mapped_);
    base_ = nullptr;
    size_ = mapped_ = 0;
}
