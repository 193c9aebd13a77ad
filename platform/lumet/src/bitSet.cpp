#include "quarn/lumet/bitSet.h"

#include <algorithm>

namespace quarn::lumet {

namespace {
constexpr std::size_t wordIndex(std::size_t bit) { return bit >> 6; }
constexpr std::uint64_t wordMask(std::size_t bit) { return std::uint64_t{1} << (bit & 63); }
}  // namespace

BitSet::BitSet(std::size_t nbits) : words((nbits + 63) / 64, 0) {}

void BitSet::grow(std::size_t count) { words.resize(count, 0); }

BitSet& BitSet::clear(std::size_t index) {
    const std::size_t w = wordIndex(index);
    if (w < words.size()) words[w] &= ~wordMask(index);
    return *this;
}

bool BitSet::get(std::size_t index) const {
    const std::size_t w = wordIndex(index);
    return w < words.size() && (words[w] & wordMask(index)) != 0;
}

std::size_t BitSet::cardinality() const {
    std::size_t n = 0;
    for (std::uint64_t w : words) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
}

BitSet& BitSet::operator|=(const BitSet& other) {
    if (other.words.size() > words.size()) words.resize(other.words.size(), 0);
    for (std::size_t i = 0; i < other.words.size(); ++i) words[i] |= other.words[i];
    return *this;
}

BitSet& BitSet::operator&=(const BitSet& other) {
    const std::size_t common = std::min(words.size(), other.words.size());
    for (std::size_t i = 0; i < common; ++i) words[i] &= other.words[i];
    for (std::size_t i = common; i < words.size(); ++i) words[i] = 0;
    return *this;
}

void BitSet::or_and(const BitSet& a, const BitSet& b) {
    const std::size_t common = std::min(a.words.size(), b.words.size());
    if (common > words.size()) words.resize(common, 0);
    for (std::size_t i = 0; i < common; ++i) words[i] |= a.words[i] & b.words[i];
}

bool BitSet::intersects(const BitSet& other) const {
    const std::size_t common = std::min(words.size(), other.words.size());
    for (std::size_t i = 0; i < common; ++i)
        if (words[i] & other.words[i]) return true;
    return false;
}

bool BitSet::operator==(const BitSet& other) const {
    const std::size_t common = std::min(words.size(), other.words.size());
    for (std::size_t i = 0; i < common; ++i)
        if (words[i] != other.words[i]) return false;
    const auto& longer = words.size() > other.words.size() ? words : other.words;
    for (std::size_t i = common; i < longer.size(); ++i)
        if (longer[i] != 0) return false;
    return true;
}

std::ostream& operator<<(std::ostream& out, const BitSet& bitSet) {
    out << '{';
    bool first = true;
    for (int32 i = bitSet.nextSetBit(0); i >= 0;
         i = bitSet.nextSetBit(static_cast<std::size_t>(i) + 1)) {
        if (!first) out << ", ";
        out << i;
        first = false;
    }
    return out << '}';
}

}  // namespace quarn::lumet
