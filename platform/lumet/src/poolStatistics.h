// What the buffer pool behind shared_vector's large arrays holds, and emptying it. Private to
// the library and its tests (which reach this folder through a private include directory): it
// is not installed, and nothing but the pool's tests needs to look inside the pool.
#pragma once

#include <cstddef>

namespace quarn::lumet::detail {

struct PoolStatistics {
    std::size_t freeBuffers;  // buffers waiting in the pool for reuse
    std::size_t freeBytes;    // their bytes
    std::size_t reused;       // allocations served from the pool since the start
    std::size_t allocated;    // pooled-size allocations that had to go to the system
};
PoolStatistics poolStatistics();
// Gives every free buffer of the pool back to the system.
void poolTrim();

}  // namespace quarn::lumet::detail
