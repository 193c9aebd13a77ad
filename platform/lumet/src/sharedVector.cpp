// Storage for shared_vector, with the process-wide pool of large buffers.
//
// A large array written afresh every pass would, with a plain allocation, come from new pages
// each time (the allocator hands big blocks straight to mmap and back), and the first write of
// every page costs a fault. The pool keeps the blocks of recently released large buffers,
// keyed by their rounded size, and hands them out again, so a writer keeps reusing warm pages.
//
// A block enters the pool only from the deleter of the shared pointer that owns it, that is
// when the last holder has let go; so a block in the pool is held by nobody, and handing it
// out again can never change data someone still reads.
#include "quarn/lumet/sharedVector.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "poolStatistics.h"
#include "quarn/lumet/sync.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_POOL_ASAN 1
#endif
#endif
#ifdef QUARN_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quarn::lumet::detail {

namespace {

constexpr std::size_t pageSize = 4096;
// At most this many free buffers of one size wait in the pool ...
constexpr std::size_t maxFreePerSize = 8;
// ... and at most this many free bytes in all; beyond that blocks go back to the system.
constexpr std::size_t maxFreeBytes = std::size_t{1} << 30;

std::size_t roundToPages(std::size_t bytes) { return (bytes + pageSize - 1) / pageSize * pageSize; }

void* systemAllocate(std::size_t bytes) {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;  // page aligned, hence 64-byte aligned
}

void systemRelease(void* block, std::size_t bytes) { ::munmap(block, bytes); }

// Free blocks in the pool are marked unaddressable in address-sanitizer builds, so a read of a
// buffer after its last holder let go is reported instead of silently seeing reused data.
void markFree(void* block, std::size_t bytes) {
#ifdef QUARN_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

void markInUse(void* block, std::size_t bytes) {
#ifdef QUARN_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

class BufferPool {
public:
    void* take(std::size_t bytes) {
        {
            Lock guard(mutex);
            auto it = freeBlocks.find(bytes);
            if (it != freeBlocks.end() && !it->second.empty()) {
                void* block = it->second.back();
                it->second.pop_back();
                freeBytes -= bytes;
                --freeCount;
                ++reusedCount;
                markInUse(block, bytes);
                return block;
            }
            ++allocatedCount;
        }
        return systemAllocate(bytes);
    }

    // Called by the deleter of the last holder.
    void give(void* block, std::size_t bytes) {
        {
            Lock guard(mutex);
            auto& list = freeBlocks[bytes];
            if (list.size() < maxFreePerSize && freeBytes + bytes <= maxFreeBytes) {
                markFree(block, bytes);
                list.push_back(block);
                freeBytes += bytes;
                ++freeCount;
                return;
            }
        }
        systemRelease(block, bytes);
    }

    PoolStatistics statistics() {
        Lock guard(mutex);
        return PoolStatistics{freeCount, freeBytes, reusedCount, allocatedCount};
    }

    void trim() {
        std::map<std::size_t, std::vector<void*>> released;
        {
            Lock guard(mutex);
            released.swap(freeBlocks);
            freeBytes = 0;
            freeCount = 0;
        }
        for (auto& [bytes, blocks] : released)
            for (void* block : blocks) {
                markInUse(block, bytes);
                systemRelease(block, bytes);
            }
    }

private:
    Mutex mutex;
    std::map<std::size_t, std::vector<void*>> freeBlocks
        QUARN_GUARDED_BY(mutex);  // key: block bytes
    std::size_t freeBytes QUARN_GUARDED_BY(mutex) = 0;
    std::size_t freeCount QUARN_GUARDED_BY(mutex) = 0;
    std::size_t reusedCount QUARN_GUARDED_BY(mutex) = 0;
    std::size_t allocatedCount QUARN_GUARDED_BY(mutex) = 0;
};

// Never destroyed: buffers may be released by static destructors or threads still running at
// exit, after a static pool object would already be gone.
BufferPool& pool() {
    static BufferPool* const instance = new BufferPool;
    return *instance;
}

struct PooledDeleter {
    std::size_t bytes;
    void operator()(void* block) const noexcept { pool().give(block, bytes); }
};

// Small blocks: a small buffer and its shared pointer's control block share one block (see
// allocateSmallStorage in the header). The block of a buffer whose last holder lets go waits in a
// short cache of the releasing thread, and the next request of the same size on that thread
// takes it back: a writer that replaces a field's array every pass, while nobody else holds the
// old one, keeps reusing one warm block and never calls the allocator. Like the pool, the cache
// only ever holds blocks nobody holds, so reusing one never changes data somebody reads.
// At most this many blocks, and this many bytes, wait in one thread's cache; a thread that
// releases more gives its oldest back to the allocator.
constexpr std::size_t smallCacheEntries = 8;
constexpr std::size_t smallCacheBytes = std::size_t{256} * 1024;

// Trivially destructible, so that it can be reached at any point of its thread's life, also
// while the thread's other thread-local objects are being destroyed (they may release buffers).
struct SmallCache {
    struct Entry {
        void* block;
        std::size_t bytes;
    };
    Entry entries[smallCacheEntries];  // oldest first
    std::size_t count;
    std::size_t bytes;
    bool registered;  // the closer below exists for this thread
    bool closed;      // the thread is ending: blocks go straight back to the allocator

    void* take(std::size_t wanted) noexcept {
        for (std::size_t i = count; i-- > 0;) {
            if (entries[i].bytes != wanted) continue;
            void* block = entries[i].block;
            for (std::size_t j = i + 1; j < count; ++j) entries[j - 1] = entries[j];
            --count;
            bytes -= wanted;
            markInUse(block, wanted);
            return block;
        }
        return nullptr;
    }

    // False when the block cannot stay; the caller frees it.
    bool give(void* block, std::size_t blockBytes) noexcept {
        if (closed || blockBytes > smallCacheBytes) return false;
        while (count == smallCacheEntries || bytes + blockBytes > smallCacheBytes) dropOldest();
        markFree(block, blockBytes);
        entries[count++] = Entry{block, blockBytes};
        bytes += blockBytes;
        return true;
    }

    void dropOldest() noexcept {
        const Entry oldest = entries[0];
        for (std::size_t j = 1; j < count; ++j) entries[j - 1] = entries[j];
        --count;
        bytes -= oldest.bytes;
        markInUse(oldest.block, oldest.bytes);
        ::operator delete(oldest.block);
    }

    void close() noexcept {
        while (count > 0) dropOldest();
        closed = true;
    }
};

// Initial-exec: one load from the thread pointer instead of a call to find the block of
// thread-local storage; the cache is small enough for the static room kept for it.
__attribute__((tls_model("initial-exec"))) thread_local SmallCache smallCache{};

// Empties its thread's cache when the thread ends. Created on the first release of a block in
// that thread (a thread-local object with a destructor exists only once it has been used).
struct SmallCacheCloser {
    SmallCacheCloser() noexcept { smallCache.registered = true; }
    ~SmallCacheCloser() { smallCache.close(); }
    SmallCacheCloser(const SmallCacheCloser&) = delete;
    SmallCacheCloser& operator=(const SmallCacheCloser&) = delete;
};

}  // namespace

void* takeSmallBlock(std::size_t bytes) {
    if (void* block = smallCache.take(bytes)) return block;
    // Natural alignment (alignof(std::max_align_t), enough for every element type): an
    // over-aligned request goes through memalign, which costs several times a plain one.
    return ::operator new(bytes);
}

void giveSmallBlock(void* block, std::size_t bytes) noexcept {
    SmallCache& cache = smallCache;
    if (!cache.registered && !cache.closed) {
        thread_local SmallCacheCloser closer;
        (void)closer;
    }
    if (!cache.give(block, bytes)) ::operator delete(block);
}

std::shared_ptr<void> allocateStorage(std::size_t bytes) {
    if (bytes < poolThreshold) return allocateSmallStorage<void>(bytes);
    // Rounding up to whole pages must not wrap around to a small size.
    if (bytes > static_cast<std::size_t>(-1) - pageSize) throw std::bad_alloc();
    const std::size_t rounded = roundToPages(bytes);
    void* block = pool().take(rounded);
    return std::shared_ptr<void>(block, PooledDeleter{rounded});
}

void fillBytes(void* first, const void* value, std::size_t elementSize,
               std::size_t count) noexcept {
    auto* out = static_cast<unsigned char*>(first);
    if (elementSize == 1) {
        std::memset(out, *static_cast<const unsigned char*>(value), count);
        return;
    }
    if (elementSize == 0 || elementSize > 8 || 8 % elementSize != 0) {
        // No such callers; kept correct, if slow, should one come.
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(out + i * elementSize, value, elementSize);
        return;
    }
    // The element repeated to fill 8 bytes; 2, 4 and 8 divide 8, so the pattern stays in phase
    // from word to word.
    unsigned char word[8];
    for (std::size_t i = 0; i < sizeof word; i += elementSize)
        std::memcpy(word + i, value, elementSize);
    std::uint64_t pattern;
    std::memcpy(&pattern, word, sizeof pattern);

    std::size_t bytes = count * elementSize;
#if defined(__SSE2__)
    const __m128i block = _mm_set1_epi64x(static_cast<long long>(pattern));
    for (; bytes >= 64; bytes -= 64, out += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), block);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), block);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), block);
    }
#else
    for (; bytes >= 32; bytes -= 32, out += 32) {
        std::memcpy(out, &pattern, 8);
        std::memcpy(out + 8, &pattern, 8);
        std::memcpy(out + 16, &pattern, 8);
        std::memcpy(out + 24, &pattern, 8);
    }
#endif
    for (; bytes >= 8; bytes -= 8, out += 8) std::memcpy(out, &pattern, 8);
    // Fewer than 8 bytes left: whole elements, since 8 is a multiple of the element size.
    std::memcpy(out, word, bytes);
}

PoolStatistics poolStatistics() { return pool().statistics(); }

void poolTrim() { pool().trim(); }

}  // namespace quarn::lumet::detail
