// The store's decimal text files: `max_identifier` in the data directory and
// `identifier` in each dataset directory. Each holds the ASCII decimal digits
// of one unsigned 64-bit number: no sign, no leading zeros, no line end.
// Readers trim white space at both ends, so a line end added by hand is
// accepted.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

inline constexpr std::string_view kMaxIdentifierFileName = "max_identifier";
inline constexpr std::string_view kIdentifierFileName = "identifier";
inline constexpr std::string_view kMaxIdentifierField = "max_identifier";
inline constexpr std::string_view kIdentifierField = "identifier";

// Trims Unicode white space at both ends of `text` (valid UTF-8), then
// parses: empty or any non-digit byte "{field} must be a decimal u64 string";
// above 18446744073709551615 "{field} exceeds maximum u64 identifier
// value"; 0 when `allow_zero` is false "{field} must be > 0". InvalidData.
Result<std::uint64_t> parse_decimal_u64(std::string_view field, std::string_view text,
                                        bool allow_zero);

// Replaces the file with the decimal form of `value`, atomically (a crash
// leaves the old or the new number). Io on failure.
Status write_decimal_file(const Path& path, std::uint64_t value);

// <data_dir>/max_identifier: 0 when the file is missing; Io for any other
// read failure and for text that is not UTF-8; zero is allowed.
Result<std::uint64_t> read_max_identifier(const Path& data_dir);

// <dataset_dir>/identifier: NotFound "dataset identifier not found at {}"
// (the file's path, under `shown_dir` when given) when missing; Io for other
// read failures; zero refused.
Result<std::uint64_t> read_dataset_identifier(const Path& dataset_dir, const Path& shown_dir = {});

}  // namespace kelvaran
