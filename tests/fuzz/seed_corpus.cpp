// Writes the seed inputs of the fuzz targets: small valid files made by the
// engine's own writers, so fuzzing starts from real structure. Run once by
// hand into tests/fuzz/corpus; the output is committed.
//
//   build-fuzz/tests/fuzz/fuzz_seed_corpus tests/fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "block.h"
#include "codec.h"
#include "dataset/meta.h"
#include "fuzz_support.h"
#include "journal/log.h"
#include "journal/record.h"

using namespace kelvaran;
namespace fs = std::filesystem;

namespace {

// Reads the whole file into one buffer; a file that cannot be opened gives an empty buffer, so
// callers read only files an engine call has just written.
Bytes read_all(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each target gets its own subfolder under the corpus directory, made on demand; a seed with the
// same name is replaced.
void put(const Path& out, const std::string& target, const std::string& name, ByteSpan bytes) {
  fs::create_directories(out / target);
  fuzz::put_file(out / target / name, bytes.data(), bytes.size());
}

// Unwraps a Result or ends the process with status 1 after printing `what` and the error, so no
// seed after a failed engine call is ever written.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The Status form of must, for engine calls that return nothing on success.
void must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

// Deterministic bytes, byte i being seed + 13*i cut to eight bits: seed 5 gives 5, 18, 31, 44, …,
// so every run writes the same seeds.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// A sealed block, a second sealed block (zstd: one large record alone) and
// an open block. Returns the file image.
Bytes data_segment(const Path& dir, CompressType type) {
  // The file lives in the scratch folder and is removed once read, so the zstd and DEFLATE calls
  // can both use the same segment name.
  const Path path = dir / segment_file_name_unsigned(0);
  {
    // The inner scope ends the segment's life before its file is read back below; 1024 is the
    // initial size and 3 the compression level.
    DataSegment seg =
        must(fuzz::create_data_segment(path, 1024, 3, static_cast<std::uint8_t>(type)), "create");
    // Timestamps start at 100 and rise by one per record across all blocks.
    std::int64_t ts = 100;
    // The sizes include an empty record, so a zero-length entry is in every seed.
    for (std::size_t n : {0, 3, 17, 8}) must(seg.write_record(ts++, pattern(n, 5), 3), "write");
    // These four records form the first sealed block.
    must(seg.seal_pending_block(3), "seal");
    if (type == CompressType::Zstd) {
      // A record eight bytes past kPendingBlockCapacity, too large to fit the pending block.
      must(seg.write_record(ts++, Bytes(kPendingBlockCapacity + 8, 'x'), 3), "write large");
    } else {
      // For DEFLATE the second block is instead six 10-byte records, sealed explicitly.
      for (int i = 0; i < 6; ++i) must(seg.write_record(ts++, Bytes(10, 'q'), 3), "write");
      must(seg.seal_pending_block(3), "seal");
    }
    // These three are not sealed before close, so they stay as the open block.
    for (std::size_t n : {5, 0, 30}) must(seg.write_record(ts++, pattern(n, 9), 3), "write");
    must(seg.close(), "close");
  }
  Bytes image = read_all(path);
  fs::remove(path);
  return image;
}

// The first block of a data segment image with the codec selector before it.
Bytes first_block(const Bytes& segment, CompressType type, std::uint64_t skip_blocks) {
  // Blocks begin right after the data header; each step skips one block header plus its payload,
  // so skip_blocks 2 reaches the third block.
  std::uint64_t at = kDataHeaderLen;
  for (std::uint64_t i = 0; i < skip_blocks; ++i) {
    at += BlockHeader::kSize + must(BlockHeader::read(segment, at), "block").payload_size;
  }
  const BlockHeader h = must(BlockHeader::read(segment, at), "block");
  // The block target's input is one codec byte followed by the block's raw header and payload.
  Bytes out = {static_cast<std::uint8_t>(type)};
  out.insert(out.end(), segment.begin() + at,
             segment.begin() + at + BlockHeader::kSize + h.payload_size);
  return out;
}

Bytes index_segment(const Path& dir, bool continuous) {
  // Each mode gets its own subfolder, so the sparse and continuous indexes never share files.
  const Path index_dir = dir / (continuous ? "continuous" : "sparse");
  {
    Index index = must(fuzz::create_index(index_dir, continuous), "index");
    std::optional<std::int64_t> latest;
    // Skipping i % 3 == 2 leaves gaps: the eight entries have timestamps -20, -19, -17, -16, -14,
    // -13, -11 and -10, each at block offset i*64.
    for (std::int64_t i = 0; i < 12; ++i) {
      if (i % 3 == 2) continue;
      const std::int64_t ts = -20 + i;
      must(index.append_with_fill(latest, ts, {static_cast<std::uint64_t>(i) * 64, 1}, nullptr),
           "append");
      // `latest` carries the previous appended timestamp into the next append.
      latest = ts;
    }
    (void)must(index.delete_entry(-19), "delete");
    must(index.close_all(), "close");
  }
  // The first index segment is named for its first timestamp, -20.
  Bytes image = read_all(index_dir / segment_file_name_signed(-20));
  // Only the written entries and a little room after them.
  image.resize(kIndexEntryAreaStart + 14 * kIndexEntryLen);
  return image;
}

}  // namespace

// A journal segment with records in its pending block on both sides of a
// single-record block (zstd or DEFLATE as `type`). Returns the file image.
Bytes journal_segment(const Path& dir, std::uint8_t type) {
  // Any log left by the previous call is removed so each image starts from segment 1 and sequence
  // 1.
  const Path logs = dir / "journal";
  fs::remove_all(logs);
  {
    JournalLog log = must(JournalLog::open(logs, JournalLogOptions{.max_segment_size = 1u << 20,
                                                                   .initial_segment_size = 4096,
                                                                   .compress_level = 3,
                                                                   .compress_type = type}),
                          "journal log");
    // Four records of 40 to 43 bytes, then a 300 KiB (307,200-byte) record, then three 9-byte
    // records.
    for (std::uint8_t i = 0; i < 4; ++i) must(log.append(pattern(40 + i, i)), "journal append");
    must(log.append(Bytes(300u << 10, 7)), "journal single-record append");
    for (std::uint8_t i = 0; i < 3; ++i) must(log.append(pattern(9, i)), "journal append");
    // Flushed before the scope closes the log, so the file read below holds every append.
    must(log.flush(), "journal flush");
  }
  return read_all(logs / "data" / JournalLog::segment_name(1));
}

// Takes exactly one argument, the corpus directory; anything else prints usage and returns 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const Path out = argv[1];
  // Intermediate files go to the scratch folder, which is removed at exit; only the corpus gets
  // output.
  const Path work = fuzz::scratch_dir();

  // Each image serves twice: whole as a data_segment seed, and sliced into block and header seeds.
  const Bytes zstd = data_segment(work, CompressType::Zstd);
  const Bytes deflate = data_segment(work, CompressType::Deflate);
  put(out, "data_segment", "seed-zstd", zstd);
  put(out, "data_segment", "seed-deflate", deflate);
  put(out, "block", "seed-zstd", first_block(zstd, CompressType::Zstd, 0));
  put(out, "block", "seed-zstd-single-record", first_block(zstd, CompressType::Zstd, 1));
  put(out, "block", "seed-deflate", first_block(deflate, CompressType::Deflate, 0));
  // Skipping two blocks of the zstd image lands on its open block, after the first block and the
  // large-record block.
  put(out, "block", "seed-open", first_block(zstd, CompressType::Zstd, 2));

  const Bytes sparse = index_segment(work, false);
  const Bytes continuous = index_segment(work, true);
  put(out, "index", "seed-sparse", sparse);
  put(out, "index", "seed-continuous", continuous);
  // Header seeds are just the leading header bytes of the full images.
  put(out, "header", "seed-data", ByteSpan(zstd).first(kDataHeaderLen));
  put(out, "header", "seed-index", ByteSpan(sparse).first(kIndexHeaderUsedLen));

  const DatasetMeta meta{.data_segment_size = 1u << 20,
                         .index_segment_size = 1u << 14,
                         .create_time = 1'700'000'000'000,
                         .initial_data_segment_size = 1u << 16,
                         .initial_index_segment_size = 1u << 12,
                         .retention_window = 60,
                         .timestamp_units_per_second = 1'000,
                         .compress_level = 3,
                         .compress_type = 0,
                         .index_continuous = 1,
                         .enable_journal = 1};
  put(out, "meta", "seed", meta.encode());

  DatasetStateFile::Values values;
  values.stats_watermark = 1u << 20;
  values.min_timestamp = -20;
  values.max_timestamp = 400;
  values.total_record_count = 9;
  values.total_data_size = 700;
  values.total_uncompressed_size = 900;
  values.total_invalid_record_count = 1;
  values.retention_floor = 10;
  // The current-version image; its prefix is reused for the v1 seed below.
  const auto image = DatasetStateFile::encode_image(values);
  put(out, "state", "seed-v2", image);
  // The older, shorter form, which an open upgrades.
  Bytes v1(image.begin(), image.begin() + DatasetStateFile::kImageSizeV1);
  // Only the version word is rewritten; the rest of the prefix keeps the v2 bytes.
  store_le<std::uint32_t>(v1.data() + DatasetStateFile::kVersionOffset,
                          DatasetStateFile::kVersion1);
  put(out, "state", "seed-v1", v1);

  // The second argument is passed as compress_type: 0 for zstd, 1 for DEFLATE.
  put(out, "journal_segment", "seed-zstd", journal_segment(work, 0));
  put(out, "journal_segment", "seed-deflate", journal_segment(work, 1));
  // One IndexInfo is shared by the write, delete and append records.
  const IndexInfo info{.timestamp = -3, .block_offset = 4096, .in_block = 2};
  const std::pair<const char*, JournalRecord> records[] = {
      {"seed-create", JournalRecord::new_create_dataset(70000, "sensor", "raw", pattern(30, 1))},
      {"seed-drop", JournalRecord::new_drop_dataset(5, "sensor", "raw", {})},
      {"seed-write", JournalRecord::new_write(1, info)},
      {"seed-delete", JournalRecord::new_delete(std::uint64_t{1} << 40, info)},
      {"seed-append", JournalRecord::new_append(300, info, 12, 34)},
  };
  // Each record is encoded by the engine's own encoder; a failed encode ends the run through must.
  for (const auto& [name, record] : records) {
    put(out, "journal_record", name, must(JournalRecord::encode(record), "journal record"));
  }
  return 0;
}
