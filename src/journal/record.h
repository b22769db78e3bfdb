// The change records of the store journal: one short byte string per dataset
// creation or drop and per record written, deleted or appended to. The log
// stores the encoded bytes as they are and every reader hands them out
// unchanged; the format is external, decoded by the journal's consumers.
//
// Encoding (little-endian, no padding):
//   0  wire code u8          1  identifier width code W u8
//   2  identifier in 1, 2, 4 or 8 bytes (W = 1, 2, 3, 4; smallest that fits)
//   then by kind:
//     Write, Delete, Append: the byte 16, then the 18-byte IndexInfo
//       (timestamp i64, block_offset u64, in_block u16);
//       Append adds the byte 17, previous length u32, appended length u32.
//     CreateDataset, DropDataset: TLV entries (u8 tag, u16 length, value):
//       16 name, 17 dataset type, 18 the meta file's TLV area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/index_info.h"
#include "util/bytes.h"
#include "util/error.h"

namespace kelvaran {

// The wire code of each kind. A code this version does not know is kept as
// it is (JournalRecordKind{code}): such a kind cannot be encoded.
enum class JournalRecordKind : std::uint8_t {
  CreateDataset = 1,
  DropDataset = 2,
  Write = 17,
  Delete = 18,
  Append = 19,
};

// False for codes outside the five above.
bool is_known_kind(JournalRecordKind kind);

inline constexpr std::size_t kIndexInfoEncodedLen = 18;
// The bare tags that open the fixed-size bodies; no length follows them.
inline constexpr std::uint8_t kJournalIndexInfoTag = 16;
inline constexpr std::uint8_t kJournalAppendInfoTag = 17;
// TLV tags of the dataset bodies.
inline constexpr std::uint8_t kJournalNameTag = 16;
inline constexpr std::uint8_t kJournalDatasetTypeTag = 17;
inline constexpr std::uint8_t kJournalMetadataTag = 18;

inline constexpr std::size_t kJournalMaxNameBytes = 255;
inline constexpr std::size_t kJournalMaxFieldBytes = 0xFFFF;
// A Write record with a one-byte identifier, and the Append addition.
inline constexpr std::size_t kJournalWriteRecordLen = 2 + 1 + 1 + kIndexInfoEncodedLen;
inline constexpr std::size_t kJournalAppendInfoLen = 1 + 4 + 4;
static_assert(kJournalWriteRecordLen == 22);

// The 18 bytes of `info`, appended to `out`.
void encode_index_info(Bytes& out, const IndexInfo& info);
// The 18 bytes of `info` written at `out`, which must hold them.
void store_index_info(std::uint8_t* out, const IndexInfo& info);
// The IndexInfo at the start of `bytes`; InvalidData when fewer than 18.
Result<IndexInfo> decode_index_info(ByteSpan bytes);

struct AppendInfo {
  std::uint32_t previous_len = 0;  // the record's data length before the append
  std::uint32_t appended_len = 0;  // bytes appended
  bool operator==(const AppendInfo&) const = default;
};

// The encoded form of a Write, Delete or Append record, held inline, so that
// the journal hook encodes each change without allocating.
class IndexRecordBytes {
 public:
  // Wire code, width code, an 8-byte identifier, the IndexInfo body and the
  // Append addition.
  static constexpr std::size_t kCapacity = 2 + 8 + 1 + kIndexInfoEncodedLen + kJournalAppendInfoLen;

  // The record of `kind` (Write, Delete or Append; `append` is read for
  // Append only and must then be given). InvalidData for identifier 0, a
  // missing append_info and any other kind.
  static Result<IndexRecordBytes> encode(JournalRecordKind kind, std::uint64_t identifier,
                                         const IndexInfo& info, const AppendInfo* append);

  ByteSpan bytes() const { return {buf_.data(), len_}; }

 private:
  IndexRecordBytes() = default;

  std::array<std::uint8_t, kCapacity> buf_{};
  std::size_t len_ = 0;
};
static_assert(IndexRecordBytes::kCapacity == 38);

// One change. Owns its texts and bytes; built, encoded once and dropped.
// Fields a kind does not use are ignored by the encoder.
struct JournalRecord {
  JournalRecordKind kind = JournalRecordKind::Write;
  std::uint64_t identifier = 0;             // the dataset identifier; must be > 0
  std::optional<IndexInfo> index_info;      // Write, Delete, Append
  std::optional<AppendInfo> append_info;    // Append
  std::optional<std::string> name;          // CreateDataset, DropDataset
  std::optional<std::string> dataset_type;  // CreateDataset, DropDataset
  std::optional<Bytes> metadata;            // the meta file's TLV area

  static JournalRecord new_create_dataset(std::uint64_t identifier, std::string name,
                                          std::string dataset_type, Bytes metadata);
  static JournalRecord new_drop_dataset(std::uint64_t identifier, std::string name,
                                        std::string dataset_type, Bytes metadata);
  // The three the journal hook builds.
  static JournalRecord new_write(std::uint64_t identifier, const IndexInfo& info);
  static JournalRecord new_delete(std::uint64_t identifier, const IndexInfo& info);
  static JournalRecord new_append(std::uint64_t identifier, const IndexInfo& info,
                                  std::uint32_t previous_len, std::uint32_t appended_len);

  // The encoded bytes, or InvalidData naming the missing or oversized field.
  static Result<Bytes> encode(const JournalRecord& record);

  // Decodes one whole record (the inverse of encode, for consumers and
  // tests). The bytes are input: anything short, trailing, out of order or
  // of an unknown kind is InvalidData.
  static Result<JournalRecord> decode(ByteSpan bytes);

  // The check run before a journaled dataset is created or dropped, so that
  // a change whose record could not be encoded is refused before it is made.
  static Status validate(std::uint64_t identifier, std::string_view name,
                         std::string_view dataset_type, std::size_t metadata_len);

  // Appends one TLV entry; a value over 65535 bytes is InvalidData.
  static Status put_field(Bytes& out, std::uint8_t tag, ByteSpan value);

  bool operator==(const JournalRecord&) const = default;
};

}  // namespace kelvaran
