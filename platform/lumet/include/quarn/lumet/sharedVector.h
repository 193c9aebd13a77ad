// shared_vector: a reference-counted array buffer that is handed around without copying.
//
// shared_vector<T> is the writable form a producer fills; freeze() turns a uniquely held one
// into the read-only shared_vector<const T> that fields, monitors and the network carry. Copies
// of a shared_vector share the buffer (a reference count, never an element copy). A frozen
// buffer is never written again, so everyone holding it keeps seeing the same elements.
//
// Storage of large arrays comes from a size-keyed pool (see detail::allocateStorage): a buffer
// goes back to the pool only when its last holder lets go, and is never handed out while anyone
// still holds it, so building a fresh large array each pass costs no page faults. A small array
// shares one block with its reference count, and the block of one whose last holder let go is
// kept a while by the releasing thread for its next array of that size, so building a fresh
// small array each pass costs no call of the allocator either.
//
// Thread safety: as std::shared_ptr. Distinct shared_vector objects may be used from different
// threads even when they share a buffer; one object must not be written by one thread while
// another uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace quarn::lumet {

namespace detail {

// Storage for `bytes` bytes, uninitialised; aligned to 64 bytes when it comes from the pool,
// otherwise to alignof(std::max_align_t) (enough for every element type). Requests of at least
// poolThreshold bytes are served from the process-wide buffer pool; the returned pointer's
// deleter gives the block back to the pool (or to the system when the pool is full). Smaller
// requests get one block holding both the bytes and the pointer's control block; when the last
// holder lets go, the block waits in a short cache of the releasing thread (at most 8 blocks
// and 256 KiB per thread, emptied when the thread ends), from which that thread's next request
// of the same size takes it. Either way a block is reused only once nobody holds it.
std::shared_ptr<void> allocateStorage(std::size_t bytes);

// Requests below this many bytes are small: served by allocateSmallStorage, not by the pool.
constexpr std::size_t poolThreshold = std::size_t{64} * 1024;

// A block of `bytes` bytes (a multiple of smallAlignment, below poolThreshold plus
// smallControlRoom), aligned to smallAlignment: the most recently released block of that size
// from the calling thread's cache, else a new one from the ordinary allocator.
void* takeSmallBlock(std::size_t bytes);
// Gives back a block that takeSmallBlock returned, once nobody uses it: it waits in the calling
// thread's cache (at most 8 blocks and 256 KiB per thread, emptied when the thread ends), or
// goes back to the allocator.
void giveSmallBlock(void* block, std::size_t bytes) noexcept;

constexpr std::size_t smallAlignment = alignof(std::max_align_t);
// Room at the end of a small block for the shared pointer's control block.
constexpr std::size_t smallControlRoom = 64;

// The allocator of a small block's control block: it places the control block in the room
// kept behind the buffer, and its deallocate, which runs once the last shared and weak holder
// has let go, gives the whole block back.
template <typename T>
struct SmallBlockAllocator {
    using value_type = T;

    SmallBlockAllocator(void* block, std::size_t payloadBytes) noexcept
        : block(block), payloadBytes(payloadBytes) {}
    template <typename U>
    // NOLINTNEXTLINE(google-explicit-constructor): allocators convert implicitly when rebound
    SmallBlockAllocator(const SmallBlockAllocator<U>& other) noexcept
        : block(other.block), payloadBytes(other.payloadBytes) {}

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= smallControlRoom, "the control block must fit its room");
        // Control blocks come one at a time; anything else gets memory of its own.
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
        return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + payloadBytes);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        giveSmallBlock(block, payloadBytes + smallControlRoom);
    }

    template <typename U>
    bool operator==(const SmallBlockAllocator<U>& other) const noexcept {
        return block == other.block;
    }
    template <typename U>
    bool operator!=(const SmallBlockAllocator<U>& other) const noexcept {
        return block != other.block;
    }

    void* block;
    std::size_t payloadBytes;
};

// The block itself outlives the buffer's last holder until the control block goes too, and is
// then given back by the allocator above; so the deleter has nothing to do.
struct SmallBlockDeleter {
    void operator()(const void*) const noexcept {}
};

// Storage for `bytes` (below poolThreshold) bytes, uninitialised, aligned to smallAlignment, as
// a shared pointer of the element type: buffer and control block in one block from
// takeSmallBlock. Made here, typed, because a shared pointer converted to another type in C++17
// costs a reference count increment and decrement, a third of a small array's pass.
template <typename E>
std::shared_ptr<E> allocateSmallStorage(std::size_t bytes) {
    const std::size_t payloadBytes =
        (std::max<std::size_t>(bytes, 1) + smallAlignment - 1) / smallAlignment * smallAlignment;
    void* block = takeSmallBlock(payloadBytes + smallControlRoom);
    // Neither the allocator nor the deleter throws, so nothing can be left behind here.
    return std::shared_ptr<E>(static_cast<E*>(block), SmallBlockDeleter{},
                              SmallBlockAllocator<unsigned char>(block, payloadBytes));
}

// Writes `count` copies of the `elementSize` bytes at `value` from `first` on; made for
// elementSize 1, 2, 4 and 8 (others take a slow byte-wise path). Out of line on purpose: a
// fill loop inlined into the caller is a few bytes long, and where such a loop happens to
// straddle a 64-byte code boundary it runs at half speed, so a writer's rate would hang on
// where the linker put its code. This one stores 64 bytes per turn, which no placement slows.
void fillBytes(void* first, const void* value, std::size_t elementSize, std::size_t count) noexcept;

}  // namespace detail

// Sets `count` elements from `first` on to `value`: the fill shared_vector uses, for callers
// that fill a buffer of their own at the same speed.
template <typename T>
void fillElements(T* first, std::size_t count, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "fillElements copies bytes");
    if constexpr (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)
        detail::fillBytes(first, &value, sizeof(T), count);
    else
        std::fill_n(first, count, value);
}

template <typename E>
class shared_vector {
public:
    using element_type = E;
    using value_type = std::remove_const_t<E>;
    using size_type = std::size_t;
    using pointer = E*;
    using reference = E&;
    using iterator = E*;
    using const_iterator = const value_type*;

    shared_vector() noexcept = default;

    // `count` value-initialised elements (zero for numbers, empty strings).
    explicit shared_vector(size_type count) : shared_vector(count, value_type()) {}

    // `count` elements, each a copy of `value`.
    shared_vector(size_type count, const value_type& value) : m_count(count) {
        if (count == 0) return;
        if constexpr (std::is_trivially_copyable_v<value_type>) {
            if (count > static_cast<size_type>(-1) / sizeof(value_type))
                throw std::length_error("shared_vector: too many elements");
            const size_type bytes = count * sizeof(value_type);
            if (bytes < detail::poolThreshold) {
                m_data = detail::allocateSmallStorage<E>(bytes);
                fillElements(const_cast<value_type*>(m_data.get()), count, value);
            } else {
                std::shared_ptr<void> storage = detail::allocateStorage(bytes);
                auto* first = static_cast<value_type*>(storage.get());
                fillElements(first, count, value);
                m_data = std::shared_ptr<E>(storage, first);
            }
        } else {
            auto owner = std::make_shared<std::vector<value_type>>(count, value);
            m_data = std::shared_ptr<E>(owner, owner->data());
        }
    }

    shared_vector(std::initializer_list<value_type> values) : shared_vector(values.size()) {
        if (m_count) std::copy(values.begin(), values.end(), const_cast<value_type*>(m_data.get()));
    }

    // Adopts `count` elements at `data`, whose lifetime is that of the shared pointer (use the
    // aliasing constructor of std::shared_ptr to point into a larger block, e.g. a receive
    // buffer). No element is copied.
    shared_vector(std::shared_ptr<E> data, size_type count) noexcept
        : m_data(count ? std::move(data) : std::shared_ptr<E>()), m_count(m_data ? count : 0) {}

    shared_vector(const shared_vector&) = default;
    shared_vector& operator=(const shared_vector&) = default;
    shared_vector(shared_vector&& other) noexcept
        : m_data(std::move(other.m_data)), m_count(other.m_count) {
        other.m_count = 0;
    }
    shared_vector& operator=(shared_vector&& other) noexcept {
        m_data = std::move(other.m_data);
        m_count = other.m_count;
        other.m_count = 0;
        return *this;
    }

    size_type size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    E* data() const noexcept { return m_data.get(); }
    E& operator[](size_type i) const noexcept { return m_data.get()[i]; }
    E& at(size_type i) const {
        if (i >= m_count) throw std::out_of_range("shared_vector index out of range");
        return m_data.get()[i];
    }
    E& front() const noexcept { return m_data.get()[0]; }
    E& back() const noexcept { return m_data.get()[m_count - 1]; }
    E* begin() const noexcept { return m_data.get(); }
    E* end() const noexcept { return m_data.get() + m_count; }

    // True when no other shared_vector holds this buffer (an empty vector is unique).
    bool unique() const noexcept { return !m_data || m_data.use_count() == 1; }
    long use_count() const noexcept { return m_data.use_count(); }

    // Drops this vector's hold on its buffer; the vector becomes empty.
    void clear() noexcept {
        m_data.reset();
        m_count = 0;
    }
    void swap(shared_vector& other) noexcept {
        m_data.swap(other.m_data);
        std::swap(m_count, other.m_count);
    }

    // The owning pointer, for code that must keep the buffer alive by other means.
    const std::shared_ptr<E>& dataPtr() const noexcept { return m_data; }

private:
    template <typename U>
    friend shared_vector<const U> freeze(shared_vector<U>& vector);

    std::shared_ptr<E> m_data;
    size_type m_count = 0;
};

// Moves a uniquely held buffer into a read-only vector without copying; `vector` is left
// empty. Throws std::runtime_error("Can't freeze non-unique vector") when the buffer is shared
// (and then leaves `vector` unchanged).
template <typename T>
shared_vector<const T> freeze(shared_vector<T>& vector) {
    static_assert(!std::is_const_v<T>, "freeze takes a writable vector");
    if (!vector.unique()) throw std::runtime_error("Can't freeze non-unique vector");
    shared_vector<const T> frozen(std::shared_ptr<const T>(std::move(vector.m_data)),
                                  vector.m_count);
    vector.m_count = 0;
    return frozen;
}

}  // namespace quarn::lumet
