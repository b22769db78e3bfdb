// The checks a journal segment applies to one block, shared by the recovery
// scan at open and by reads: what a block of each kind may claim, decoding
// its payload within those limits, and walking its records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "block.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran::journal_blocks {

// True for the three flag words a journal segment writes.
bool known_flags(std::uint16_t flags);

// Whether a sealed or single-record block's header claims what this engine
// could have written: records present, a single-record block holding one
// record larger than a pending block could, a sealed block no larger than a
// pending block. Anything else is damage.
bool plausible_sealed_header(const BlockHeader& header);

// Decompresses a sealed or single-record payload, producing at most the
// header's uncompressed size; a different length is a Decompression error.
Result<Bytes> decode_sealed(ByteSpan stored, const BlockHeader& header, std::uint8_t type);

// The starts of `count` records that fill `payload` exactly, carrying the
// sequences first_sequence, first_sequence + 1, ...; nullopt when they do not.
std::optional<std::vector<std::uint32_t>> parse_records(ByteSpan payload, std::uint64_t count,
                                                        std::uint64_t first_sequence);

// What a raw block whose header cannot be trusted still holds: the records
// from its payload start that carry the expected sequences.
struct Salvage {
  std::vector<std::uint32_t> starts;
  std::uint64_t bytes = 0;  // payload bytes the kept records fill
};
// `area` runs from the block's payload start to the end of the file (or of
// the largest pending payload, whichever is first); `header` is the block's
// stored header, used only to judge whether the walk is consistent with it.
Salvage salvage_raw_block(ByteSpan area, const BlockHeader& header, std::uint64_t first_sequence);

}  // namespace kelvaran::journal_blocks
