#pragma once
// The one walk over the chunks of a PNG held in memory that every reader of
// this folder uses (internal header). The codec's bounded walker checks each
// step's extent; the stop rules are here.
#include <cstddef>
#include <cstdint>

#include "mirtpng.h"

enum class chunk_walk_end : uint8_t {
    iend,     // IEND was visited
    stopped,  // the visitor returned false
    broken,   // a chunk not named or not whole inside the buffer (not visited)
    ran_out,  // the buffer ended before the next chunk's header
};

struct chunk_walk_result {
    chunk_walk_end end = chunk_walk_end::ran_out;
    MirtPNGChunkRef last;  // the chunk the walk ended on: IEND, the visitor's last or the broken one
    size_t next = 0;       // where a chunk behind it would start
};

// Calls visit(const MirtPNGChunkRef&) for every named chunk that lies whole
// inside the buffer, from the first behind the signature, until the visitor
// returns false, a chunk is broken, the buffer ends, or (unless past_iend)
// IEND was visited. A step reads a chunk while header_room bytes from its
// start lie inside the buffer: 12 an empty chunk, 9 a length and type with
// one byte behind them.
template <class Visit>
chunk_walk_result walk_png_chunks(const uint8_t* data, size_t size, Visit visit, bool past_iend = false,
                                  size_t header_room = 12)
{
    MirtPNGChunkWalk walk;
    walk.in = data;
    walk.insize = size;
    walk.header_room = header_room;
    chunk_walk_result r;
    while (mirtpng_chunk_walk_next(&walk, &r.last)) {
        r.next = walk.pos;
        if (!r.last.named || !r.last.inside) {
            r.end = chunk_walk_end::broken;
            return r;
        }
        if (!visit(static_cast<const MirtPNGChunkRef&>(r.last))) {
            r.end = chunk_walk_end::stopped;
            return r;
        }
        if (!past_iend && mirtpng_chunk_type_equals(r.last.chunk, "IEND")) {
            r.end = chunk_walk_end::iend;
            return r;
        }
    }
    r.end = chunk_walk_end::ran_out;
    return r;
}
