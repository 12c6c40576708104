// Host blocks held by more than one element vector. A view of a storage's
// bytes as elements of another type is a second vector over the first one's
// memory; the block then belongs to all of its vectors together, and the
// last one to let go frees it with the size it was allocated with. A vector
// whose block is not shared frees it as before (one atomic load on release).
#pragma once
#include <cstddef>

namespace ondrel {

// Adds a holder to `block`, a vector's memory of `bytes` as allocated (its
// capacity in bytes). The first call counts the vector that owns it already,
// so that block then has two holders.
void host_block_share(void* block, std::size_t bytes);
// A vector letting go of `block`: false when the block is not shared (the
// caller frees it); else true, and the last holder's release frees it.
bool host_block_release_shared(void* block) noexcept;
// Whether `block` has more than one holder now.
bool host_block_is_shared(const void* block);

}  // namespace ondrel
