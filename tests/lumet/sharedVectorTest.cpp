#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "poolStatistics.h"
#include "quarn/lumet/data.h"
#include "quarn/lumet/sharedVector.h"
#include "quarn/lumet/standardField.h"

namespace quarn::lumet {
namespace {

TEST(SharedVector, FreezeMovesAUniqueBufferWithoutCopying) {
    shared_vector<int64> writable(1000, 7);
    const int64* buffer = writable.data();
    shared_vector<const int64> frozen = freeze(writable);
    EXPECT_TRUE(writable.empty());
    EXPECT_EQ(writable.data(), nullptr);
    ASSERT_EQ(frozen.size(), 1000u);
    EXPECT_EQ(frozen.data(), buffer);
    EXPECT_EQ(frozen.front(), 7);
    EXPECT_EQ(frozen.back(), 7);
    EXPECT_TRUE(frozen.unique());
}

TEST(SharedVector, FreezeOfASharedBufferThrowsAndLeavesItAlone) {
    shared_vector<int64> writable(10, 3);
    shared_vector<int64> second = writable;
    try {
        freeze(writable);
        FAIL() << "freeze of a shared buffer did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't freeze non-unique vector");
    }
    EXPECT_EQ(writable.size(), 10u);
    EXPECT_EQ(writable.data(), second.data());
    second.clear();
    EXPECT_NO_THROW(freeze(writable));
}

// Pooled buffers are cache-line aligned; small ones as the allocator aligns, which suits every
// element type.
TEST(SharedVector, StorageIsAlignedForSmallAndPooledSizes) {
    struct Case {
        std::size_t count;
        std::size_t alignment;
    };
    const Case cases[] = {{1, alignof(std::max_align_t)},
                          {100, alignof(std::max_align_t)},
                          {8191, alignof(std::max_align_t)},
                          {8192, 64},
                          {100000, 64}};
    for (const Case& c : cases) {
        shared_vector<int64> v(c.count, 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % c.alignment, 0u)
            << c.count << " elements";
    }
}

// Every element of every width is set, through the 64-byte blocks, the 8-byte words and the
// last few bytes, and not a byte beyond the end is touched.
template <typename T>
void expectFilled(T value) {
    const std::size_t counts[] = {0, 1, 3, 7, 8, 9, 15, 31, 33, 63, 64, 65, 1000, 100003};
    for (std::size_t count : counts) {
        std::vector<T> buffer(count + 16);
        std::vector<unsigned char> guard(16 * sizeof(T), 0xA5);
        std::memcpy(buffer.data() + count, guard.data(), guard.size());
        fillElements(buffer.data(), count, value);
        std::size_t wrong = 0;
        // Bit for bit, as the fill copies them: NaN is unequal to itself, -0.0 equal to 0.0.
        for (std::size_t i = 0; i < count; ++i) {
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bits are what is compared
            wrong += std::memcmp(&buffer[i], &value, sizeof(T)) != 0;
        }
        EXPECT_EQ(wrong, 0u) << sizeof(T) << "-byte elements, count " << count;
        EXPECT_EQ(std::memcmp(buffer.data() + count, guard.data(), guard.size()), 0)
            << sizeof(T) << "-byte elements, count " << count << ": written past the end";
    }
}

TEST(SharedVector, FillSetsEveryElementOfEachWidthAndNothingBeyond) {
    expectFilled<int8>(-3);
    expectFilled<uint16>(0xBEEF);
    expectFilled<int32>(-123456789);
    expectFilled<float>(2.5f);
    expectFilled<int64>(0x0123456789ABCDEFll);
    expectFilled<double>(-1.0e300);
    struct Wide {
        int64 a, b;
    };
    const Wide wide{1, -2};
    std::vector<Wide> buffer(5);
    fillElements(buffer.data(), buffer.size(), wide);
    for (const Wide& w : buffer) EXPECT_TRUE(w.a == 1 && w.b == -2);
    // A fresh vector, pooled or not, is built with the same fill.
    for (std::size_t count : {5u, 100001u}) {
        shared_vector<int32> v(count, 41);
        EXPECT_EQ(std::count(v.begin(), v.end(), 41), static_cast<long>(count));
    }
}

TEST(SharedVector, ElementCountWhoseBytesOverflowIsRefused) {
    const std::size_t tooMany = static_cast<std::size_t>(-1) / sizeof(int64) + 2;  // bytes wrap
    EXPECT_THROW(shared_vector<int64>(tooMany, 1), std::length_error);
}

TEST(SharedVector, ReplacedArraySeenByAnOldViewStaysUnchanged) {
    PVStructurePtr top = getStandardPVField()->scalarArray(pvLong, "timeStamp,alarm");
    auto value = top->getSubField<PVLongArray>("value");
    ASSERT_TRUE(value);

    shared_vector<int64> first(50000, 1);
    value->replace(freeze(first));
    shared_vector<const int64> oldView = value->view();  // a reader keeps the first buffer

    shared_vector<int64> second(50000, 2);
    const int64* secondBuffer = second.data();
    value->replace(freeze(second));

    EXPECT_EQ(value->view().data(), secondBuffer);  // the field shares, never copies
    EXPECT_NE(oldView.data(), secondBuffer);
    ASSERT_EQ(oldView.size(), 50000u);
    for (int64 element : {oldView.front(), oldView[25000], oldView.back()}) EXPECT_EQ(element, 1);
    EXPECT_EQ(value->view()[0], 2);
}

// The pool is checked against a model: a buffer released by its last holder goes to the free
// list of its size; an allocation of that size takes the most recently freed one, else a new
// one. Whatever the sequence, an allocation must never return a buffer somebody holds.
struct PoolStep {
    char op;  // 'a' allocate into slot, 'c' copy slot `from` into slot, 'r' release slot
    int slot;
    int from;
};

struct PoolCase {
    const char* name;
    std::vector<PoolStep> steps;
};

TEST(SharedVectorPool, BuffersReturnOnlyWhenTheLastHolderLetsGo) {
    const std::vector<PoolCase> cases = {
        {"released then allocated", {{'a', 0, 0}, {'r', 0, 0}, {'a', 1, 0}}},
        {"copy still holds",
         {{'a', 0, 0}, {'c', 1, 0}, {'r', 0, 0}, {'a', 2, 0}, {'r', 1, 0}, {'a', 3, 0}}},
        {"two released, two taken",
         {{'a', 0, 0},
          {'a', 1, 0},
          {'r', 0, 0},
          {'r', 1, 0},
          {'a', 2, 0},
          {'a', 3, 0},
          {'a', 4, 0}}},
        {"held buffers never reused",
         {{'a', 0, 0},
          {'a', 1, 0},
          {'c', 2, 1},
          {'r', 1, 0},
          {'a', 3, 0},
          {'r', 0, 0},
          {'a', 4, 0}}},
    };
    std::size_t bytes =
        3 * detail::poolThreshold + std::size_t{4096} * 7;  // a size no other test uses
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        bytes += 4096;  // each case its own free list
        std::map<int, shared_vector<std::uint8_t>> slots;
        std::vector<const std::uint8_t*> modelFree;  // most recent last
        for (const PoolStep& step : c.steps) {
            if (step.op == 'a') {
                const detail::PoolStatistics before = detail::poolStatistics();
                shared_vector<std::uint8_t> v(bytes, 0xab);
                const detail::PoolStatistics after = detail::poolStatistics();
                for (const auto& [slot, held] : slots)
                    EXPECT_NE(v.data(), held.data()) << "handed out a buffer held by slot " << slot;
                if (modelFree.empty()) {
                    EXPECT_EQ(after.reused, before.reused);
                    EXPECT_EQ(after.allocated, before.allocated + 1);
                } else {
                    EXPECT_EQ(v.data(), modelFree.back());
                    EXPECT_EQ(after.reused, before.reused + 1);
                    modelFree.pop_back();
                }
                slots[step.slot] = std::move(v);
            } else if (step.op == 'c') {
                slots[step.slot] = slots.at(step.from);
            } else {
                auto it = slots.find(step.slot);
                const std::uint8_t* buffer = it->second.data();
                slots.erase(it);
                bool stillHeld = false;
                for (const auto& entry : slots) stillHeld |= entry.second.data() == buffer;
                if (!stillHeld) modelFree.push_back(buffer);
            }
        }
    }
}

TEST(SharedVectorPool, FreeListsAreBoundedAndTrimEmptiesThem) {
    const std::size_t bytes = 5 * detail::poolThreshold + 12345;  // rounded up to whole pages
    std::vector<shared_vector<char>> held;
    held.reserve(12);
    for (int i = 0; i < 12; ++i) held.emplace_back(bytes, 'x');
    detail::poolTrim();
    held.clear();  // twelve released at once: only some may stay
    const detail::PoolStatistics full = detail::poolStatistics();
    EXPECT_GE(full.freeBuffers, 1u);
    EXPECT_LE(full.freeBuffers, 8u);
    EXPECT_EQ(full.freeBytes % 4096, 0u);
    EXPECT_GE(full.freeBytes, full.freeBuffers * bytes);

    detail::poolTrim();
    const detail::PoolStatistics trimmed = detail::poolStatistics();
    EXPECT_EQ(trimmed.freeBuffers, 0u);
    EXPECT_EQ(trimmed.freeBytes, 0u);
}

// Small buffers: one block holds the elements and the reference count, and a block whose last
// holder let go is reused by the same thread's next buffer of its size (most recently freed
// first), never while anything still holds it: a copy of the vector, or a weak pointer, whose
// count lives in the block too. Checked against a model, as the pool is.
TEST(SharedVectorSmall, BlocksReturnOnlyWhenTheLastHolderAndWeakHolderLetGo) {
    struct Step {
        char op;  // 'a' allocate into slot, 'c' copy slot `from` into slot, 'w' weak pointer to
                  // the buffer of slot `from` into slot, 'r' release slot
        int slot;
        int from;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"released then allocated", {{'a', 0, 0}, {'r', 0, 0}, {'a', 1, 0}}},
        {"copy still holds",
         {{'a', 0, 0}, {'c', 1, 0}, {'r', 0, 0}, {'a', 2, 0}, {'r', 1, 0}, {'a', 3, 0}}},
        {"weak pointer keeps the block",
         {{'a', 0, 0}, {'w', 1, 0}, {'r', 0, 0}, {'a', 2, 0}, {'r', 1, 0}, {'a', 3, 0}}},
        {"two released, two taken, most recent first",
         {{'a', 0, 0}, {'a', 1, 0}, {'r', 0, 0}, {'r', 1, 0}, {'a', 2, 0}, {'a', 3, 0}}},
    };
    struct Held {
        shared_vector<int64> vector;  // or
        std::weak_ptr<int64> weak;
        const int64* block;
    };
    std::size_t count = 37;  // elements; each case its own size
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++count;
        std::map<int, Held> slots;
        std::vector<const int64*> modelFree;  // most recent last
        int64 next = 0;
        for (const Step& step : c.steps) {
            if (step.op == 'a') {
                shared_vector<int64> v(count, next++);
                for (const auto& [slot, held] : slots)
                    EXPECT_NE(v.data(), held.block)
                        << "handed out the block slot " << slot << " holds";
                if (!modelFree.empty()) {
                    EXPECT_EQ(v.data(), modelFree.back());
                    modelFree.pop_back();
                }
                const int64* block = v.data();
                slots[step.slot] = Held{std::move(v), {}, block};
            } else if (step.op == 'c') {
                const Held& from = slots.at(step.from);
                slots[step.slot] = Held{from.vector, {}, from.block};
            } else if (step.op == 'w') {
                const Held& from = slots.at(step.from);
                slots[step.slot] = Held{{}, from.vector.dataPtr(), from.block};
            } else {
                auto it = slots.find(step.slot);
                const int64* block = it->second.block;
                slots.erase(it);
                bool stillHeld = false;
                for (const auto& entry : slots) stillHeld |= entry.second.block == block;
                if (!stillHeld) modelFree.push_back(block);
            }
        }
        // Every array still held kept its value.
        for (const auto& [slot, held] : slots) {
            if (held.vector.empty()) continue;
            EXPECT_EQ(std::count(held.vector.begin(), held.vector.end(), held.vector[0]),
                      static_cast<long>(count))
                << "slot " << slot;
        }
    }
}

// A buffer released on another thread than the one that made it goes to that thread's cache,
// which is emptied when the thread ends (the sanitizer builds report a block left behind); the
// buffer keeps its elements until then.
TEST(SharedVectorSmall, BufferReleasedOnAnotherThreadKeepsItsElementsUntilThen) {
    for (std::size_t count : {1u, 100u, 8000u}) {
        shared_vector<int64> made(count, 5);
        shared_vector<const int64> frozen = freeze(made);
        std::size_t seen = 0;
        std::thread releaser([&seen, held = std::move(frozen)]() mutable {
            // Replaced by buffers of its own, each given back before the next is made.
            for (int i = 0; i < 20; ++i) shared_vector<int64> own(held.size(), i);
            seen = static_cast<std::size_t>(std::count(held.begin(), held.end(), 5));
            held.clear();
        });
        releaser.join();
        EXPECT_EQ(seen, count);
    }
}

}  // namespace
}  // namespace quarn::lumet
