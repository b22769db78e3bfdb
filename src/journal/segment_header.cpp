/*
 * Writes, checks and reads the fixed header of a journal segment file: magic, version, file type,
 * a TLV meta area with the base sequence, size limit and codec, then a length-prefixed area of
 * seven little-endian u64 state words. encode_journal_header builds a whole header at creation.
 * parse_journal_header checks an existing one in a fixed order and hands the TLV area to
 * parse_journal_meta. JournalSegmentState::decode and write touch only the state words, the one
 * part that changes after creation. journal_header_cut_short tells a header torn during creation
 * apart from a damaged one by rebuilding what creation would have written and comparing the two.
 */
#include "journal/segment_header.h"

#include <algorithm>

#include "codec.h"
#include "util/byte_reader.h"
#include "util/fault.h"
#include "util/log.h"

namespace kelvaran {

namespace {

constexpr std::string_view kLogTarget = "kelvaran::journal::segment";

// Word i lies 8 * i bytes into the state area, so word 4, the pending block offset, starts 32
// bytes after kStateAreaOffset.
constexpr std::size_t word_at(std::size_t word) {
  return kStateAreaOffset + word * sizeof(std::uint64_t);
}

}  // namespace

// Only the file length is set; every other word keeps the struct's default.
JournalSegmentState JournalSegmentState::fresh(std::uint64_t file_length) {
  JournalSegmentState s;
  s.file_length = file_length;
  return s;
}

Result<JournalSegmentState> JournalSegmentState::decode(ByteSpan header) {
  const ByteReader r(header, "journal state");
  JournalSegmentState s;
  // A word that cannot be read fails the whole decode. The values themselves are not checked here.
  KV_ASSIGN(s.file_length, r.u64(word_at(0)));
  KV_ASSIGN(s.write_position, r.u64(word_at(1)));
  KV_ASSIGN(s.record_count, r.u64(word_at(2)));
  KV_ASSIGN(s.raw_bytes, r.u64(word_at(3)));
  KV_ASSIGN(const std::uint64_t pending, r.u64(word_at(4)));
  // Any value other than kNoPendingBlock is kept as a pending block offset without checking it
  // against the file.
  if (pending != kNoPendingBlock) s.pending_block = pending;
  KV_ASSIGN(s.pending_payload, r.u64(word_at(5)));
  KV_ASSIGN(s.pending_count, r.u64(word_at(6)));
  return s;
}

Status JournalSegmentState::write(MutByteSpan view) const {
  const ByteWriter w(view, "journal state");
  // The whole area is bounds-checked before the first word is written, so a view too short for it
  // returns with nothing written.
  if (!w.fits(kStateAreaOffset, kJournalStateLen)) {
    return fail(out_of_bounds("journal state", kStateAreaOffset, kJournalStateLen, w.size()));
  }
  // This order must match the word indices that decode reads.
  const std::uint64_t words[kJournalStateWords] = {file_length,
                                                   write_position,
                                                   record_count,
                                                   raw_bytes,
                                                   pending_block.value_or(kNoPendingBlock),
                                                   pending_payload,
                                                   pending_count};
  for (std::size_t i = 0; i < kJournalStateWords; ++i) KV_TRY(w.put_u64(word_at(i), words[i]));
  return {};
}

void encode_journal_header(MutByteSpan view, const HeaderMeta& meta,
                           const JournalSegmentState& state) {
  // An undersized view here is a caller bug rather than file damage, so it is raised as an
  // internal fault instead of an error result.
  if (view.size() < kJournalHeaderLen) {
    internal_fault(
        fmt::format("journal header needs {} bytes, got {}", kJournalHeaderLen, view.size()));
  }
  std::uint8_t* p = view.data();
  std::copy(kFileMagic.begin(), kFileMagic.end(), p + kHeaderMagicOffset);
  store_le<std::uint16_t>(p + kHeaderVersionOffset, kFileVersion);
  p[kHeaderFileTypeOffset] = kFileTypeJournal;
  store_le<std::uint16_t>(p + kHeaderMetaLenOffset, kHeaderMetaLen);
  FileHeader::encode_meta_tlvs(view, meta);
  store_le<std::uint16_t>(p + kStateLengthOffset, kJournalStateLen);
  // The size was checked above, so the words always fit.
  (void)state.write(view);
}

Result<JournalHeaderMeta> parse_journal_meta(ByteSpan bytes, std::uint16_t meta_len) {
  const std::uint64_t end = kHeaderTlvAreaOffset + std::uint64_t{meta_len};
  if (bytes.size() < end) return fail_invalid("journal meta truncated");
  // A meta area shorter than one TLV entry header cannot hold the base sequence, so it fails with
  // that field's message.
  if (meta_len < kTlvEntryHeaderLen) return fail_invalid("journal base_sequence meta missing");

  std::optional<std::uint64_t> base, file_size;
  std::optional<std::uint8_t> level, type;
  TlvCursor cursor(bytes.subspan(kHeaderTlvAreaOffset, meta_len));
  while (!cursor.at_end()) {
    const std::optional<TlvEntry> e = cursor.next();
    if (!e) return fail_invalid("journal meta TLV truncated");
    switch (e->tag) {
      case kTagStartKey:
        // A value of the wrong width leaves the field unset, and it is then reported missing
        // below. A repeated tag with a valid value overwrites the earlier one.
        if (auto v = e->as_u64()) base = v;
        break;
      case kTagMaxFileSize:
        if (auto v = e->as_u64()) file_size = v;
        break;
      case kTagCompressLevel:
        if (auto v = e->as_u8()) level = v;
        break;
      case kTagCompressType:
        if (auto v = e->as_u8()) type = v;
        break;
      default: break;  // the creation time, and fields of later versions
    }
  }
  if (!base) return fail_invalid("journal base_sequence meta missing");
  if (!file_size) return fail_invalid("journal file_size meta missing");
  if (!level) return fail_invalid("journal compress_level meta missing");
  if (!type) return fail_invalid("journal compress_type meta missing");
  JournalHeaderMeta m;
  m.meta_len = meta_len;
  m.base_sequence = *base;
  m.max_file_size = *file_size;
  m.compress_level = *level;
  m.compress_type = *type;
  return m;
}

bool journal_header_cut_short(ByteSpan header, std::uint64_t file_len,
                              std::uint64_t expected_base) {
  const auto nonzero = [](std::uint8_t b) { return b != 0; };
  // written counts the bytes up to and including the last nonzero one. If the last nonzero byte is
  // at index 40, written is 41; a header with no nonzero byte gives 0.
  const auto last = std::find_if(header.rbegin(), header.rend(), nonzero);
  const auto written = static_cast<std::size_t>(header.rend() - last);
  // A header whose nonzero bytes reach its full length is never treated as cut short.
  if (written >= kJournalHeaderLen) return false;
  // The header a creation would have written. The fields it fills with
  // values of its own (the creation time, the limit, the codec) are taken
  // from the file; a cut inside one leaves its low bytes, as they are.
  Bytes padded(kJournalHeaderLen, 0);
  // Bytes past the cut stay zero, so a field that the cut split reads as its surviving low bytes.
  std::copy_n(header.begin(), written, padded.begin());
  const ByteReader r(padded, "journal segment header");
  const HeaderMeta meta{
      .create_time = *r.u64(kTlvCreateTimeOffset + kTlvEntryHeaderLen),
      .start_key = expected_base,
      .max_file_size = *r.u64(kTlvMaxFileSizeOffset + kTlvEntryHeaderLen),
      .compress_level = *r.u8(kTlvCompressLevelOffset + kTlvEntryHeaderLen),
      .compress_type = *r.u8(kTlvCompressTypeOffset + kTlvEntryHeaderLen),
  };
  // A codec byte that validate_compress_type rejects means the header is not a cut-short creation.
  if (!validate_compress_type(meta.compress_type)) return false;
  Bytes expected(kJournalHeaderLen, 0);
  encode_journal_header(expected, meta, JournalSegmentState::fresh(file_len));
  // Every written byte must equal the rebuilt header, the state words included, whose file length
  // word is the file's real length.
  if (!std::equal(padded.begin(), padded.begin() + written, expected.begin())) return false;
  // What is missing must be something the creation writes: a header whose
  // remaining bytes are zero anyway is complete.
  return std::any_of(expected.begin() + written, expected.end(), nonzero);
}

Result<JournalHeaderMeta> parse_journal_header(ByteSpan bytes, std::uint64_t expected_base) {
  if (bytes.size() < kJournalHeaderLen) return fail_invalid("journal segment header truncated");
  const ByteReader r(bytes, "journal segment header");
  if (!std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin())) {
    return fail(Error::invalid_magic());
  }
  KV_ASSIGN(const std::uint16_t version, r.u16(kHeaderVersionOffset));
  // A newer version only logs a warning; parsing goes on.
  if (version > kFileVersion) {
    log::warn(kLogTarget, "Journal segment has version {} but current version is {}", version,
              kFileVersion);
  }
  KV_ASSIGN(const std::uint8_t file_type, r.u8(kHeaderFileTypeOffset));
  if (file_type != kFileTypeJournal)
    return fail_invalid("unexpected journal file_type {}", file_type);
  KV_ASSIGN(const std::uint16_t meta_len, r.u16(kHeaderMetaLenOffset));
  const std::uint64_t state_length_at = kHeaderTlvAreaOffset + std::uint64_t{meta_len};
  // The state length field sits right after the variable-length meta area, so its position depends
  // on meta_len.
  if (!r.fits(state_length_at, kStateLengthFieldLen)) {
    return fail_invalid("journal segment state length truncated");
  }
  KV_ASSIGN(const std::uint16_t state_length, r.u16(state_length_at));
  // A state area longer than kJournalStateLen is accepted; only a shorter one fails.
  if (state_length < kJournalStateLen) {
    return fail_invalid("journal state_length {} is smaller than {}", state_length,
                        kJournalStateLen);
  }
  if (!r.fits(state_length_at + kStateLengthFieldLen, state_length)) {
    return fail_invalid("journal state truncated");
  }
  KV_ASSIGN(JournalHeaderMeta meta, parse_journal_meta(bytes, meta_len));
  KV_TRY(validate_compress_type(meta.compress_type));
  // The base sequence from the file name must match the stored one. This is checked last, after
  // the codec has been validated.
  if (meta.base_sequence != expected_base) {
    return fail_invalid("journal segment base_sequence mismatch: expected {}, got {}",
                        expected_base, meta.base_sequence);
  }
  meta.version = version;
  meta.state_length = state_length;
  return meta;
}

}  // namespace kelvaran
