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

using namespace kelvaran;
namespace fs = std::filesystem;

namespace {

Bytes read_all(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const Path& out, const std::string& target, const std::string& name, ByteSpan bytes) {
  fs::create_directories(out / target);
  fuzz::put_file(out / target / name, bytes.data(), bytes.size());
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().to_string().c_str());
    std::exit(1);
  }
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// A sealed block, a second sealed block (zstd: one large record alone) and
// an open block. Returns the file image.
Bytes data_segment(const Path& dir, CompressType type) {
  const Path path = dir / segment_file_name_unsigned(0);
  {
    DataSegment seg =
        must(fuzz::create_data_segment(path, 1024, 3, static_cast<std::uint8_t>(type)), "create");
    std::int64_t ts = 100;
    for (std::size_t n : {0, 3, 17, 8}) must(seg.write_record(ts++, pattern(n, 5), 3), "write");
    must(seg.seal_pending_block(3), "seal");
    if (type == CompressType::Zstd) {
      must(seg.write_record(ts++, Bytes(kPendingBlockCapacity + 8, 'x'), 3), "write large");
    } else {
      for (int i = 0; i < 6; ++i) must(seg.write_record(ts++, Bytes(10, 'q'), 3), "write");
      must(seg.seal_pending_block(3), "seal");
    }
    for (std::size_t n : {5, 0, 30}) must(seg.write_record(ts++, pattern(n, 9), 3), "write");
    must(seg.close(), "close");
  }
  Bytes image = read_all(path);
  fs::remove(path);
  return image;
}

// The first block of a data segment image with the codec selector before it.
Bytes first_block(const Bytes& segment, CompressType type, std::uint64_t skip_blocks) {
  std::uint64_t at = kDataHeaderLen;
  for (std::uint64_t i = 0; i < skip_blocks; ++i) {
    at += BlockHeader::kSize + must(BlockHeader::read(segment, at), "block").payload_size;
  }
  const BlockHeader h = must(BlockHeader::read(segment, at), "block");
  Bytes out = {static_cast<std::uint8_t>(type)};
  out.insert(out.end(), segment.begin() + at,
             segment.begin() + at + BlockHeader::kSize + h.payload_size);
  return out;
}

Bytes index_segment(const Path& dir, bool continuous) {
  const Path index_dir = dir / (continuous ? "continuous" : "sparse");
  {
    Index index = must(fuzz::create_index(index_dir, continuous), "index");
    std::optional<std::int64_t> latest;
    for (std::int64_t i = 0; i < 12; ++i) {
      if (i % 3 == 2) continue;
      const std::int64_t ts = -20 + i;
      must(index.append_with_fill(latest, ts, {static_cast<std::uint64_t>(i) * 64, 1}, nullptr),
           "append");
      latest = ts;
    }
    (void)must(index.delete_entry(-19), "delete");
    must(index.close_all(), "close");
  }
  Bytes image = read_all(index_dir / segment_file_name_signed(-20));
  // Only the written entries and a little room after them.
  image.resize(kIndexEntryAreaStart + 14 * kIndexEntryLen);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const Path out = argv[1];
  const Path work = fuzz::scratch_dir();

  const Bytes zstd = data_segment(work, CompressType::Zstd);
  const Bytes deflate = data_segment(work, CompressType::Deflate);
  put(out, "data_segment", "seed-zstd", zstd);
  put(out, "data_segment", "seed-deflate", deflate);
  put(out, "block", "seed-zstd", first_block(zstd, CompressType::Zstd, 0));
  put(out, "block", "seed-zstd-single-record", first_block(zstd, CompressType::Zstd, 1));
  put(out, "block", "seed-deflate", first_block(deflate, CompressType::Deflate, 0));
  put(out, "block", "seed-open", first_block(zstd, CompressType::Zstd, 2));

  const Bytes sparse = index_segment(work, false);
  const Bytes continuous = index_segment(work, true);
  put(out, "index", "seed-sparse", sparse);
  put(out, "index", "seed-continuous", continuous);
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
  const auto image = DatasetStateFile::encode_image(values);
  put(out, "state", "seed-v2", image);
  // The older, shorter form, which an open upgrades.
  Bytes v1(image.begin(), image.begin() + DatasetStateFile::kImageSizeV1);
  store_le<std::uint32_t>(v1.data() + DatasetStateFile::kVersionOffset,
                          DatasetStateFile::kVersion1);
  put(out, "state", "seed-v1", v1);
  return 0;
}
