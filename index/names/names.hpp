// The pieces of the names that one scan loads: their bytes, the directories
// and the leaves, which the walk's workers fill at once, as they meet each
// entry, and which the store then holds (names layer: directory_table.hpp
// says what the layer guarantees).
#pragma once

#include "names/directory_table.hpp"
#include "names/leaf_pool.hpp"
#include "names/name_memory.hpp"

namespace orvane {

struct Names {
    Names() : directories(memory), leaves(memory) {}
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;

    // Lets other threads find and add pieces from now on; called by the one
    // thread that did so far, before another starts to.
    void share_between_threads() {
        directories.share_between_threads();
        leaves.share_between_threads();
    }
    // Releases what finds pieces that are already there, once no piece is
    // added any more.
    void stop_interning() {
        directories.stop_interning();
        leaves.stop_interning();
    }

    NameMemory memory;  // first, as the others write into it
    DirectoryTable directories;
    LeafPool leaves;
};

}  // namespace orvane
