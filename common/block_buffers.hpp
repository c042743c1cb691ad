#pragma once

namespace zx {

// Keeps block-sized buffers (megabytes each) in the allocator's heap once freed, for the next
// block to reuse, while each heap gives back a free top of more than a few megabytes. By default
// glibc maps each such buffer afresh and unmaps it when freed, so every block costs hundreds of
// page faults while its new pages are first touched. Called once, at the start of a program that
// moves blocks.
void KeepBlockBuffersInHeap();

}  // namespace zx
