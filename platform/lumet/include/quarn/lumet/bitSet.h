// BitSet: a growable set of bit indices; the platform uses it to mark fields by offset.
//
// Not thread-safe: one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "quarn/lumet/types.h"

namespace quarn::lumet {

class BitSet {
public:
    BitSet() = default;
    // Room for `nbits` bits without growing; all clear.
    explicit BitSet(std::size_t nbits);

    // Sets, clears or reads one bit; set grows the set as needed, get and clear of a bit past
    // the end see a clear bit. The few operations a record runs on every update are defined
    // here, so that they cost no call.
    BitSet& set(std::size_t index) {
        const std::size_t w = index >> 6;
        if (w >= words.size()) grow(w + 1);
        words[w] |= std::uint64_t{1} << (index & 63);
        return *this;
    }
    BitSet& clear(std::size_t index);
    bool get(std::size_t index) const;
    // Clears every bit (keeps the capacity).
    void clear() {
        for (std::uint64_t& word : words) word = 0;
    }

    // Index of the first set bit at or after `from`, or -1.
    int32 nextSetBit(std::size_t from) const {
        std::size_t w = from >> 6;
        if (w >= words.size()) return -1;
        std::uint64_t word = words[w] & (~std::uint64_t{0} << (from & 63));
        while (word == 0) {
            if (++w >= words.size()) return -1;
            word = words[w];
        }
        return static_cast<int32>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    }
    // Number of set bits.
    std::size_t cardinality() const;
    bool isEmpty() const {
        for (std::uint64_t word : words)
            if (word != 0) return false;
        return true;
    }
    // Bits the set can hold without growing (a multiple of 64).
    std::size_t size() const { return words.size() * 64; }

    BitSet& operator|=(const BitSet& other);
    BitSet& operator&=(const BitSet& other);
    // this |= (a & b); used to mark fields changed twice.
    void or_and(const BitSet& a, const BitSet& b);
    bool intersects(const BitSet& other) const;
    // Same set bits, whatever the capacities.
    bool operator==(const BitSet& other) const;
    bool operator!=(const BitSet& other) const { return !(*this == other); }

private:
    // Grows to `count` words, the new ones clear.
    void grow(std::size_t count);
    std::vector<std::uint64_t> words;
};

// Braces around the set bits in ascending order, separated by ", ": {}, {1}, {1, 3, 4}.
std::ostream& operator<<(std::ostream& out, const BitSet& bitSet);

}  // namespace quarn::lumet
