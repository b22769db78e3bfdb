// The dataset meta file: the options a dataset was created with, written once
// at creation and read at every open. The file is read and written whole,
// never mapped and never updated in place.
//
// Layout (little-endian), 101 bytes as written:
//   0  magic "KVAM"   4  version u16 = 1   6  payload length u16 = 93
//   8  TLV entries (tag u8, length u16, value), in a fixed order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dataset/options.h"
#include "header.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/file.h"

namespace kelvaran {

inline constexpr std::array<std::uint8_t, 4> kMetaMagic = {'K', 'V', 'A', 'M'};
inline constexpr std::uint16_t kMetaVersion = 1;

inline constexpr std::size_t kMetaMagicOffset = 0;
inline constexpr std::size_t kMetaVersionOffset = 4;
inline constexpr std::size_t kMetaPayloadLenOffset = 6;
inline constexpr std::size_t kMetaPayloadOffset = 8;
static_assert(kMetaPayloadLenOffset + sizeof(std::uint16_t) == kMetaPayloadOffset);

// Tags, in the order the writer puts them (not numeric order).
inline constexpr std::uint8_t kMetaTagDataSegmentSize = 1;
inline constexpr std::uint8_t kMetaTagIndexSegmentSize = 2;
inline constexpr std::uint8_t kMetaTagCompressLevel = 3;
inline constexpr std::uint8_t kMetaTagCompressType = 9;
inline constexpr std::uint8_t kMetaTagCreateTime = 4;
inline constexpr std::uint8_t kMetaTagIndexContinuous = 5;
inline constexpr std::uint8_t kMetaTagInitialDataSegmentSize = 6;
inline constexpr std::uint8_t kMetaTagInitialIndexSegmentSize = 7;
inline constexpr std::uint8_t kMetaTagRetentionWindow = 8;
inline constexpr std::uint8_t kMetaTagEnableJournal = 10;
inline constexpr std::uint8_t kMetaTagTimestampUnitsPerSecond = 11;

// Seven 8-byte entries and four 1-byte entries.
inline constexpr std::size_t kMetaPayloadLen = 7 * tlv_entry_len(8) + 4 * tlv_entry_len(1);
inline constexpr std::size_t kMetaFileLen = kMetaPayloadOffset + kMetaPayloadLen;
static_assert(kMetaPayloadLen == 93);
static_assert(kMetaFileLen == 101);

// A dataset's persisted options; a plain copyable value.
struct DatasetMeta {
  std::uint64_t data_segment_size = 0;
  std::uint64_t index_segment_size = 0;
  std::uint64_t create_time = 0;  // Unix milliseconds
  std::uint64_t initial_data_segment_size = 0;
  std::uint64_t initial_index_segment_size = 0;
  std::uint64_t retention_window = 0;  // timestamp units; 0 = no retention
  std::uint64_t timestamp_units_per_second = 0;
  std::uint8_t compress_level = 0;
  std::uint8_t compress_type = 0;
  std::uint8_t index_continuous = 0;  // 1 continuous, 0 sparse
  std::uint8_t enable_journal = 0;    // 1 when changes go to the store journal

  bool operator==(const DatasetMeta&) const = default;

  // What a new dataset created with `options` at `create_time` records.
  static DatasetMeta from_options(const DatasetOptions& options, std::uint64_t create_time);

  // The 101 bytes of the file; values are taken as they are, unchecked.
  Bytes encode() const;
  // Creates or replaces `path` with encode(); a failure leaves the old file
  // (or none), never a part of the new one.
  Status write(const Path& path) const;

  // Validates the bytes of a whole file and builds the record; absent
  // entries take their defaults. Warns on a version newer than ours.
  static Result<DatasetMeta> parse(ByteSpan file);
  // Reads `path` and parses it; bytes past the longest payload a length
  // field can announce are not read. A failure to read the file is an Io
  // error whose text is that of the operating-system error.
  static Result<DatasetMeta> read(const Path& path);

  // A copy of the TLV payload of a whole file, uninterpreted: only the two
  // lengths are checked, not the magic or the version.
  static Result<Bytes> payload_of(ByteSpan file);
  static Result<Bytes> read_payload(const Path& path);
};

}  // namespace kelvaran
