/*
 * Exercises the bit set by building sets from lists of bits and comparing their text form,
 * membership, size and search results. The cases deliberately mix capacities and reach past the
 * end, since neither may change what a set means.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quarn/lumet/bitSet.h"

namespace quarn::lumet {
namespace {

BitSet makeSet(const std::vector<std::size_t>& bits, std::size_t capacity = 0) {
    BitSet set(capacity);
    for (std::size_t b : bits) set.set(b);
    return set;
}

std::string text(const BitSet& set) {
    std::ostringstream out;
    out << set;
    return out.str();
}

TEST(BitSet, TextFormListsSetBitsInAscendingOrder) {
    const std::pair<std::vector<std::size_t>, std::string> table[] = {
        {{}, "{}"},
        {{1}, "{1}"},
        {{4, 1, 3}, "{1, 3, 4}"},
        {{0, 63, 64, 200}, "{0, 63, 64, 200}"},
    };
    // Capacity 10 is too small for bits 63, 64 and 200, so these rows also need the set to grow.
    for (const auto& [bits, expected] : table) EXPECT_EQ(text(makeSet(bits, 10)), expected);
}

TEST(BitSet, SetGetClearAndNextSetBitAcrossWords) {
    BitSet set(10);
    EXPECT_TRUE(set.isEmpty());
    set.set(3).set(64).set(130);  // grows past the first word
    EXPECT_TRUE(set.get(64));
    EXPECT_FALSE(set.get(65));
    EXPECT_FALSE(set.get(100000));  // past the end reads clear
    EXPECT_EQ(set.cardinality(), 3u);
    // The search includes its starting bit: from 3 it finds 3, from 4 it goes on to 64, and after
    // the last set bit it gives -1.
    const std::pair<std::size_t, int32> next[] = {{0, 3},    {3, 3},    {4, 64},
                                                  {65, 130}, {131, -1}, {5000, -1}};
    for (const auto& [from, expected] : next)
        EXPECT_EQ(set.nextSetBit(from), expected) << "from " << from;
    set.clear(64).clear(100000);
    EXPECT_EQ(text(set), "{3, 130}");
    // Clearing everything drops the bits but keeps the size reached by growing.
    const std::size_t capacity = set.size();
    set.clear();
    EXPECT_TRUE(set.isEmpty());
    EXPECT_EQ(set.size(), capacity);
    EXPECT_EQ(set.nextSetBit(0), -1);
}

TEST(BitSet, CombinationsAndEqualityIgnoreCapacity) {
    EXPECT_EQ(makeSet({1, 5}, 8), makeSet({5, 1}, 512));
    EXPECT_NE(makeSet({1, 5}), makeSet({1, 5, 300}));
    EXPECT_EQ(BitSet(), BitSet(1000));

    BitSet merged = makeSet({1, 2});
    merged |= makeSet({2, 70});
    EXPECT_EQ(text(merged), "{1, 2, 70}");
    merged &= makeSet({2, 3});
    EXPECT_EQ(text(merged), "{2}");

    // Overrun marking: fields changed before (a) and changed again (b) join the overrun set.
    BitSet overrun = makeSet({9});
    // Adds the intersection of both arguments to the set: {1, 2, 3, 100} and {2, 3, 4} share {2,
    // 3}, which join the 9 already there.
    overrun.or_and(makeSet({1, 2, 3, 100}), makeSet({2, 3, 4}));
    EXPECT_EQ(text(overrun), "{2, 3, 9}");

    EXPECT_TRUE(makeSet({3, 70}).intersects(makeSet({70})));
    EXPECT_FALSE(makeSet({3}).intersects(makeSet({4, 700})));
}

}  // namespace
}  // namespace quarn::lumet
