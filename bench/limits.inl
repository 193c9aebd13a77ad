// Template part of limits.h.
#pragma once

#include <chrono>

namespace quarn::bench {

template <typename Pass>
std::size_t runFor(double seconds, Pass&& pass) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(seconds));
    std::size_t passes = 0;
    std::size_t batch = 1;
    while (true) {
        const auto batchStart = clock::now();
        if (batchStart >= end) break;
        for (std::size_t i = 0; i < batch; ++i) pass();
        passes += batch;
        // Aim for batches of about a millisecond.
        if (clock::now() - batchStart < std::chrono::microseconds(500) && batch < (1u << 20))
            batch *= 2;
    }
    return passes;
}

}  // namespace quarn::bench
