// An array that grows without moving an element, while many threads add to
// it: element i lies in segment k, which holds first << k elements, so that
// 24 segments hold 2^32 elements and a small array costs one small segment.
// The first segment lies in the array itself, so that a small array costs no
// system call; the others come from whole pages (system/page_memory.hpp),
// resident only where written, and never from the heap, which would leave a
// heap of a worker's thread resident once the walk is done. Any thread may make
// room for an element and write it; it may be read once the writer has
// handed its index over, as any value is handed between threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "system/page_memory.hpp"

namespace orvane {

template <typename T>
class Segments {
    static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed one by one");

public:
    static constexpr std::size_t first = 256;
    static constexpr std::size_t most_segments = 24;

    Segments() = default;
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;
    ~Segments() { clear(); }

    T& operator[](std::size_t at) {
        std::size_t offset;
        const std::size_t segment = segment_of(at, offset);
        return segments_[segment].load(std::memory_order_acquire)[offset];
    }
    const T& operator[](std::size_t at) const {
        std::size_t offset;
        const std::size_t segment = segment_of(at, offset);
        return segments_[segment].load(std::memory_order_acquire)[offset];
    }

    // Makes room for element `at`, from any thread. Throws std::bad_alloc.
    void make_room(std::size_t at) {
        std::size_t offset;
        const std::size_t segment = segment_of(at, offset);
        if (segments_[segment].load(std::memory_order_acquire) != nullptr) return;
        T* made = static_cast<T*>(allocate(segment));
        T* expected = nullptr;
        if (!segments_[segment].compare_exchange_strong(expected, made,
                                                        std::memory_order_acq_rel)) {
            release(segment, made);  // another thread made it first
        }
    }
    // Writes element `at`, for which room was made.
    void put(std::size_t at, const T& value) { new (&(*this)[at]) T(value); }

    // Releases every segment; no thread may use the array meanwhile, so
    // plain loads and stores do: an exchange would cost a locked
    // instruction for each of the 24, made or not.
    void clear() {
        for (std::size_t segment = 0; segment < most_segments; ++segment) {
            T* const held = segments_[segment].load(std::memory_order_relaxed);
            if (held == nullptr) continue;
            segments_[segment].store(nullptr, std::memory_order_relaxed);
            release(segment, held);
        }
    }

private:
    static std::size_t segment_of(std::size_t at, std::size_t& offset) {
        const std::uint64_t group = at / first + 1;
#if defined(__GNUC__) || defined(__clang__)
        const auto segment = static_cast<std::size_t>(63 - __builtin_clzll(group));
#else
        std::size_t segment = 0;
        while ((group >> (segment + 1)) != 0) ++segment;
#endif
        offset = at - ((std::size_t{1} << segment) - 1) * first;
        return segment;
    }
    static std::size_t bytes_of(std::size_t segment) { return sizeof(T) * (first << segment); }
    void* allocate(std::size_t segment) {
        if (segment == 0) return first_segment_;
        return page_memory()->allocate(bytes_of(segment), alignof(T));
    }
    static void release(std::size_t segment, T* held) {
        if (segment != 0) page_memory()->deallocate(held, bytes_of(segment), alignof(T));
    }

    alignas(T) std::byte first_segment_[sizeof(T) * first];
    std::array<std::atomic<T*>, most_segments> segments_{};
};

}  // namespace orvane
