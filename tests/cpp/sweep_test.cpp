// Damage sweeps over every storage file kind: each file is built by the
// engine's own writers, then cut short at many lengths and bit-flipped at
// many offsets, and read back whole after every mutation. A mutation must
// either read back exactly what was written or fail with an error; it may
// never crash, hang or trip a sanitizer. Only bytes that no check covers (a
// raw payload, a value field) may read back changed, and each kind names
// those ranges with the reason. A kind whose open recovers a damaged file
// (a journal segment drops its torn tail) names the readbacks its recovery
// may give instead.
//
// A mutation that shows a real fault is kept out of its sweep through the
// known-fault table below, and replayed by a disabled case of its own, so
// the fault stays visible until it is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "block.h"
#include "cache.h"
#include "codec.h"
#include "dataset/meta.h"
#include "dataset/state_file.h"
#include "header.h"
#include "index/index.h"
#include "journal/log.h"
#include "queue/consumer_state.h"
#include "queue/state_file.h"
#include "segment/data.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace kelvaran {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// ---- Mutations ----

struct Mutation {
  enum class Kind { Truncate, FlipBit };
  Kind kind = Kind::Truncate;
  std::uint64_t at = 0;  // new length, or the byte flipped
  int bit = 0;

  std::string label() const {
    return kind == Kind::Truncate ? fmt::format("truncate to {}", at)
                                  : fmt::format("flip bit {} of byte {}", bit, at);
  }
  Bytes apply(const Bytes& image) const {
    Bytes out = image;
    if (kind == Kind::Truncate) {
      out.resize(std::min<std::uint64_t>(at, out.size()));
    } else {
      out.at(at) ^= static_cast<std::uint8_t>(1u << bit);
    }
    return out;
  }
};

Mutation truncate_to(std::uint64_t len) { return {Mutation::Kind::Truncate, len, 0}; }
Mutation flip(std::uint64_t at, int bit) { return {Mutation::Kind::FlipBit, at, bit}; }

// Under AddressSanitizer every large allocation (a zstd decoder's window, a
// 256 KiB record) maps and unmaps memory, so the sweeps run thinner there:
// the full sweep runs in the plain build, and the sanitized one still takes
// every mutation class through every byte range.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Every length and every bit (sanitized: the low, a middle and the high
// bit) inside the first `dense` bytes, then one length and one bit per
// `stride` bytes up to `tail`, and per kTailStride bytes after it, the bit
// moving along so each bit position is hit somewhere.
constexpr std::uint64_t kTailStride = 61;
constexpr std::uint64_t kSanitizedStrideFactor = 3;

std::vector<Mutation> mutations_for(std::uint64_t size, std::uint64_t dense, std::uint64_t stride,
                                    std::uint64_t tail) {
  std::vector<Mutation> out;
  dense = std::min(dense, size);
  const std::uint64_t factor = kSanitized ? kSanitizedStrideFactor : 1;
  auto step = [&](std::uint64_t at) -> std::uint64_t {
    if (at < dense) return 1;
    return (at < tail ? stride : kTailStride) * factor;
  };
  for (std::uint64_t len = 0; len < size; len += step(len)) out.push_back(truncate_to(len));
  if (size > 0) out.push_back(truncate_to(size - 1));
  for (std::uint64_t at = 0; at < size; at += step(at)) {
    if (at >= dense) {
      out.push_back(flip(at, static_cast<int>(at % 8)));
    } else if (kSanitized) {
      for (int bit : {0, 3, 7}) out.push_back(flip(at, bit));
    } else {
      for (int bit = 0; bit < 8; ++bit) out.push_back(flip(at, bit));
    }
  }
  return out;
}

// ---- File kinds ----

// A byte range [begin, end) of an image.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool contains(std::uint64_t at) const { return at >= begin && at < end; }
};

// What a reader made of one file: a canonical dump of everything it read
// back (so two readbacks compare as strings), or the error it returned.
using Readback = Result<std::string>;

// Mutations a format cannot notice, so they may read back changed.
struct Allowance {
  std::string why;
  std::function<bool(const Mutation&)> covers;
};

// Bit flips inside `r`.
Allowance flips_in(ByteRange r, std::string why) {
  return {std::move(why),
          [r](const Mutation& m) { return m.kind == Mutation::Kind::FlipBit && r.contains(m.at); }};
}

// Bit flips that make the unsigned field of type T at `at` of `image`
// smaller.
template <typename T>
Allowance flips_lowering(const Bytes& image, std::uint64_t at, std::string why) {
  const T was = load_le<T>(image.data() + at);
  return {std::move(why), [image, at, was](const Mutation& m) {
            if (m.kind != Mutation::Kind::FlipBit || m.at < at || m.at >= at + sizeof(T)) {
              return false;
            }
            const Bytes changed = m.apply(image);
            return load_le<T>(changed.data() + at) < was;
          }};
}

// One file kind under test: the image its writers produced and the way to
// read every piece of it back from a folder holding that file.
struct Subject {
  std::string file_name;  // inside the folder read_back is given
  Bytes image;
  std::uint64_t dense = 0;  // leading bytes mutated at every length and bit
  std::uint64_t stride = 1;
  // Where the bytes no reader looks at begin (a data segment's zeroed room);
  // mutated more thinly from there.
  std::uint64_t tail = std::numeric_limits<std::uint64_t>::max();
  std::vector<Allowance> unchecked;
  std::function<Readback(const Path& dir)> read_back;
  // A readback a damaged file may legitimately turn into (a writable state
  // open replaces an unusable file with a fresh one).
  std::optional<std::string> replaced;
  // Readbacks other than the original that recovery may legitimately give
  // for a mutation (a journal segment drops its damaged tail).
  std::function<bool(const Mutation&, const std::string&)> recovered;
};

Bytes read_file(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const Path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void dump_record(std::string& out, std::int64_t timestamp, ByteSpan data) {
  out += fmt::format("{}:{}:", timestamp, data.size());
  out.append(data.begin(), data.end());
  out += '\n';
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 7);
  return v;
}

// -- Data segments --

constexpr std::uint64_t kDataFileSize = 2048;
constexpr std::uint64_t kDataMaxFileSize = 1u << 20;
constexpr std::uint8_t kLevel = 3;

// The engine calls that make and open a data segment.
Result<DataSegment> create_data_segment(const Path& path, std::uint8_t compress_type) {
  return DataSegment::create(
      path, 0,
      DataSegmentOptions{.segment_size = kDataMaxFileSize,
                         .initial_size = kDataFileSize,
                         .compress_level = kLevel,
                         .compress_type = static_cast<CompressType>(compress_type)});
}
Result<DataSegment> open_data_segment(const Path& path) {
  return DataSegment::open(path, 0, DataSegmentOptions{.segment_size = kDataMaxFileSize});
}

// Two sealed blocks, a block holding one large record alone, and an open
// block, with empty, unaligned and repeating records among them.
Subject data_segment_subject(CompressType type) {
  const auto type_byte = static_cast<std::uint8_t>(type);
  TempDir dir;
  const Path path = dir / segment_file_name_unsigned(0);
  std::vector<std::pair<RecordLocation, Record>> written;
  std::uint64_t write_end = 0;
  {
    auto seg = create_data_segment(path, type_byte);
    EXPECT_TRUE(seg) << seg.error().to_string();
    auto put = [&](std::int64_t ts, Bytes data) {
      auto at = seg->write_record(ts, data, kLevel);
      ASSERT_TRUE(at) << at.error().to_string();
      written.push_back({*at, Record{ts, std::move(data)}});
    };
    std::int64_t ts = 1'000;
    for (std::size_t n : {0, 1, 5, 40, 3}) put(ts++, pattern(n, 1));
    EXPECT_TRUE(seg->seal_pending_block(kLevel));
    for (int i = 0; i < 12; ++i) put(ts++, Bytes(20, static_cast<std::uint8_t>('a' + i % 3)));
    EXPECT_TRUE(seg->seal_pending_block(kLevel));
    put(ts++, Bytes(kPendingBlockCapacity + 4, 'z'));  // a single-record block
    for (std::size_t n : {7, 0, 64, 2}) put(ts++, pattern(n, 9));
    write_end = seg->data_start() + seg->used();
    EXPECT_TRUE(seg->close());
  }

  Subject s;
  s.file_name = path.filename().string();
  s.image = read_file(path);
  s.dense = kDataHeaderLen + BlockHeader::kSize;
  s.stride = 5;
  s.tail = write_end;
  // Raw payloads carry no checksum and neither do DEFLATE streams; zstd
  // frames carry one. Each block's header is read back from the image.
  std::vector<std::uint64_t> blocks;
  for (const auto& [loc, rec] : written) blocks.push_back(loc.block_offset);
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (std::uint64_t block : blocks) {
    auto h = BlockHeader::read(s.image, kDataHeaderLen + block);
    EXPECT_TRUE(h);
    const bool raw = (h->flags & BlockHeader::kCompressed) == 0;
    if (raw || type == CompressType::Deflate) {
      const std::uint64_t payload = kDataHeaderLen + block + BlockHeader::kSize;
      s.unchecked.push_back(
          flips_in({payload, payload + h->payload_size},
                   raw ? "raw payloads carry no checksum" : "DEFLATE streams carry no checksum"));
    }
  }
  s.read_back = [written, name = s.file_name](const Path& dir) -> Readback {
    KV_ASSIGN(DataSegment seg, open_data_segment(dir / name));
    // Through a cache, so each block is decoded once per readback: a zstd
    // decoder sets up its whole window even for a tiny frame.
    BlockCache cache(1u << 20);
    HotBlock hot;
    std::string out;
    for (const auto& [loc, rec] : written) {
      KV_ASSIGN(const Record r, seg.read_record(1, loc, &cache));
      KV_ASSIGN(const Record again, seg.read_record_with_hot_block(1, loc, &cache, hot));
      KV_ASSIGN(const std::uint32_t len, seg.read_length(1, loc, &cache));
      if (again != r || len != r.data.size()) return fail_invalid("reads disagree");
      dump_record(out, r.timestamp, r.data);
    }
    return out;
  };
  return s;
}

// -- Index segments --

constexpr std::uint64_t kIndexSegmentSize = 2048;  // 60 entries

// The engine calls that make and open an index.
IndexOptions index_options(bool continuous) {
  return IndexOptions{
      .segments = {.segment_size = kIndexSegmentSize, .initial_size = kIndexSegmentSize},
      .continuous = continuous};
}
Result<Index> create_index(const Path& dir, bool continuous) {
  return Index::create(dir, index_options(continuous));
}
Result<Index> open_index(const Path& dir, bool continuous) {
  return Index::open(dir, index_options(continuous));
}

std::string dump_entry(const IndexEntry& e) {
  return fmt::format("{}@{}/{}\n", e.timestamp, e.location.block_offset, e.location.in_block);
}

// One segment of 40 entries. Sparse: increasing timestamps with gaps, one
// entry deleted. Continuous: the same timestamps, the gaps written as
// fillers by the index itself.
Subject index_subject(bool continuous) {
  TempDir dir;
  std::vector<std::int64_t> timestamps;
  std::int64_t start = 0;
  {
    auto index = create_index(dir.path(), continuous);
    EXPECT_TRUE(index) << index.error().to_string();
    std::optional<std::int64_t> latest;
    for (std::int64_t i = 0; timestamps.size() < 30; ++i) {
      if (i % 4 == 3) continue;
      const std::int64_t ts = 5'000 + i;
      const RecordLocation loc{static_cast<std::uint64_t>(i) * 96, static_cast<std::uint16_t>(i)};
      EXPECT_TRUE(index->append_with_fill(latest, ts, loc, nullptr));
      latest = ts;
      timestamps.push_back(ts);
    }
    EXPECT_TRUE(index->delete_entry(timestamps[7]));
    EXPECT_TRUE(index->close_all());
    start = timestamps.front();
  }
  Subject s;
  s.file_name = segment_file_name_signed(start);
  s.image = read_file(dir / s.file_name);
  s.dense = kIndexEntryAreaStart + kIndexEntryLen;
  s.stride = 3;
  // An entry's timestamp and location are plain values.
  for (std::uint64_t at = kIndexEntryAreaStart; at + kIndexEntryLen <= s.image.size();
       at += kIndexEntryLen) {
    s.unchecked.push_back(flips_in({at, at + kIndexEntryReservedOffset},
                                   "entry timestamps and locations are values"));
  }
  s.unchecked.push_back(flips_lowering<std::uint64_t>(
      s.image, kStateAreaOffset,
      "the entry count has no check: a lower one hides the last entries"));
  s.unchecked.push_back(
      {"a latest segment cut short of its fixed prefix is what a creation interrupted before its "
       "header leaves: the open removes it as holding no entry",
       [](const Mutation& m) {
         return m.kind == Mutation::Kind::Truncate && m.at < kHeaderPrefixLen;
       }});
  s.read_back = [timestamps, continuous](const Path& dir) -> Readback {
    KV_ASSIGN(Index index, open_index(dir, continuous));
    std::string out;
    for (std::int64_t ts : timestamps) {
      KV_ASSIGN(const std::optional<IndexEntry> e, index.lookup(ts));
      out += e ? dump_entry(*e) : fmt::format("{} absent\n", ts);
    }
    KV_ASSIGN(const std::vector<IndexEntry> all,
              index.range_entries(std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()));
    out += "range\n";
    for (const auto& e : all) out += dump_entry(e);
    return out;
  };
  return s;
}

// -- The dataset meta file --

Subject meta_subject() {
  TempDir dir;
  const DatasetMeta meta{.data_segment_size = 1u << 20,
                         .index_segment_size = 1u << 16,
                         .create_time = 1'700'000'000'000,
                         .initial_data_segment_size = 1u << 18,
                         .initial_index_segment_size = 1u << 12,
                         .retention_window = 3'600,
                         .timestamp_units_per_second = 1'000,
                         .compress_level = 3,
                         .compress_type = 1,
                         .index_continuous = 1,
                         .enable_journal = 0};
  EXPECT_TRUE(meta.write(dir / "meta"));
  Subject s;
  s.file_name = "meta";
  s.image = read_file(dir / "meta");
  s.dense = s.image.size();
  // Values carry no check beyond their ranges. A damaged tag or length
  // makes an entry unknown, absent or misread, and absent entries take their
  // defaults: only the magic, the version and the payload length are
  // structure a reader can hold the file to.
  s.unchecked.push_back(flips_in({kMetaPayloadOffset, s.image.size()},
                                 "TLV entries carry no checksum; absent ones take defaults"));
  s.read_back = [](const Path& dir) -> Readback {
    KV_ASSIGN(const DatasetMeta m, DatasetMeta::read(dir / "meta"));
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", m.data_segment_size,
                       m.index_segment_size, m.create_time, m.initial_data_segment_size,
                       m.initial_index_segment_size, m.retention_window,
                       m.timestamp_units_per_second, m.compress_level, m.compress_type,
                       m.index_continuous, m.enable_journal);
  };
  return s;
}

// -- The dataset state file --

// The engine calls that open a state file.
Result<DatasetStateFile> open_state(const Path& dir, bool writable) {
  return writable ? DatasetStateFile::open(dir) : DatasetStateFile::open_read_only(dir);
}

std::string dump_state(const DatasetStateFile::Values& v) {
  return fmt::format("{} {} {} {} {} {} {} {}", v.stats_watermark, v.min_timestamp, v.max_timestamp,
                     v.total_record_count, v.total_data_size, v.total_uncompressed_size,
                     v.total_invalid_record_count, v.retention_floor);
}

Subject state_subject(bool writable) {
  TempDir dir;
  {
    auto state = open_state(dir.path(), true);
    EXPECT_TRUE(state) << state.error().to_string();
    const SegmentStats seg{.start_offset = 0,
                           .record_count = 17,
                           .data_size = 3'000,
                           .uncompressed_size = 4'100,
                           .invalid_record_count = 2,
                           .min_timestamp = -40,
                           .max_timestamp = 9'000};
    EXPECT_TRUE(state->add_segment_stats(1u << 20, std::span(&seg, 1)));
    EXPECT_TRUE(state->set_timestamp_range(std::pair<std::int64_t, std::int64_t>{-40, 9'500}));
    EXPECT_TRUE(state->increment_invalid_record_count());
    EXPECT_TRUE(state->advance_retention_floor(100));
    EXPECT_TRUE(state->close());
  }
  Subject s;
  s.file_name = DatasetStateFile::kFileName;
  s.image = read_file(dir / s.file_name);
  s.dense = s.image.size();
  // Every field after the version is a plain value.
  s.unchecked.push_back(flips_in({DatasetStateFile::kWatermarkOffset, DatasetStateFile::kImageSize},
                                 "state values carry no checksum"));
  s.read_back = [writable](const Path& dir) -> Readback {
    KV_ASSIGN(const DatasetStateFile state, open_state(dir, writable));
    return dump_state(state.values());
  };
  // Documented: an unusable file is replaced by a fresh one on a writable open.
  if (writable) s.replaced = dump_state(DatasetStateFile::Values{});
  return s;
}

// -- Consumer-group queue state files --

constexpr std::int64_t kQueueStart = -3;  // the watermark a re-created file starts from

std::string dump_queue_state(const QueueStateValues& v) {
  std::string out = fmt::format("{} |", v.processed_ts);
  for (const PendingEntry& e : v.entries) {
    out += fmt::format(" {}/{}/{}/{}", e.timestamp, e.start_time, e.status, e.retry_count);
  }
  return out;
}

// A watermark moved by acknowledgements, running and idle entries and an
// acknowledged one behind a pending head.
Subject queue_state_subject() {
  namespace qsf = queue_state_file;
  TempDir dir;
  const std::string name = "group-1";
  std::size_t entries = 0;
  {
    auto state = ConsumerState::open_or_create(dir / name, 100);
    EXPECT_TRUE(state) << state.error().to_string();
    const std::pair<std::int64_t, std::int64_t> pushed[] = {
        {101, 0}, {104, 1'700'000'000}, {110, 1'700'000'050}, {250, 0}, {251, 7}};
    for (const auto& [ts, start] : pushed) EXPECT_TRUE(state->push_pending(ts, start));
    EXPECT_TRUE(state->ack(101));
    EXPECT_TRUE(state->ack(110));
    EXPECT_TRUE(state->flush());
    entries = state->pending_entries().size();
  }
  Subject s;
  s.file_name = name;
  s.image = read_file(dir / name);
  const std::uint64_t entries_end = qsf::kEntriesOffset + entries * qsf::kEntrySize;
  s.dense = entries_end;
  s.tail = entries_end;
  s.unchecked.push_back(
      flips_in({qsf::kProcessedTsOffset, qsf::kCountOffset}, "the watermark is a plain value"));
  s.unchecked.push_back(flips_lowering<std::uint16_t>(
      s.image, qsf::kCountOffset,
      "the pending count has no check: a lower one hides the last entries"));
  s.unchecked.push_back(flips_in({qsf::kEntriesOffset, entries_end},
                                 "entry fields are plain values: only statuses and the order of "
                                 "timestamps are checked, and a head turned acknowledged leaves "
                                 "on load"));
  s.unchecked.push_back(
      {"a file cut within its header is what a creation stopped before its header leaves: it is "
       "created again at the start watermark with a warning",
       [](const Mutation& m) {
         return m.kind == Mutation::Kind::Truncate && m.at < qsf::kHeaderSize;
       }});
  s.read_back = [name](const Path& dir) -> Readback {
    KV_ASSIGN(const ConsumerState state, ConsumerState::open_or_create(dir / name, kQueueStart));
    return dump_queue_state(state.values());
  };
  return s;
}

// -- Journal segments --

constexpr JournalLogOptions journal_options(CompressType type) {
  return JournalLogOptions{.max_segment_size = 1u << 20,
                           .initial_segment_size = 4096,
                           .compress_level = kLevel,
                           .compress_type = static_cast<std::uint8_t>(type)};
}

// A record as the dump shows it: large ones go by a hash, so that comparing
// readbacks stays cheap.
std::string dump_journal_record(std::uint64_t sequence, ByteSpan data) {
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  return fmt::format("{}:{}:{:x}\n", sequence, data.size(), std::hash<std::string_view>{}(view));
}

// The readback of a log that kept the first `kept` records.
std::string journal_dump_keeping(const std::vector<Bytes>& records, std::size_t kept) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i < kept ? dump_journal_record(i + 1, records[i]) : fmt::format("{} absent\n", i + 1);
  }
  out += fmt::format("next {}\n", kept + 1);
  return out;
}

// Small records in a block sealed when a large one got a block of its own,
// twice, then small records left in the pending block.
Subject journal_subject(CompressType type, bool writable) {
  TempDir dir;
  std::vector<Bytes> records;
  {
    auto log = JournalLog::open(dir.path(), journal_options(type));
    EXPECT_TRUE(log) << log.error().to_string();
    auto put = [&](Bytes data) {
      auto at = log->append(data);
      ASSERT_TRUE(at) << at.error().to_string();
      EXPECT_EQ(*at, records.size() + 1);
      records.push_back(std::move(data));
    };
    for (std::size_t n : {0, 1, 5, 40, 3}) put(pattern(n, 1));
    put(pattern(kJournalPendingCapacity + 9, 2));
    for (std::size_t n : {17, 0, 64, 2}) put(pattern(n, 3));
    put(pattern(kJournalPendingCapacity + 100, 4));
    for (std::size_t n : {7, 0, 30}) put(pattern(n, 5));
    EXPECT_TRUE(log->flush());
  }
  Subject s;
  s.file_name = (Path(kJournalDataDir) / JournalLog::segment_name(1)).string();
  s.image = read_file(dir / s.file_name);
  s.dense = kJournalDataStart + BlockHeader::kSize;
  s.stride = 3;
  const auto state = JournalSegmentState::decode(s.image);
  EXPECT_TRUE(state);
  s.tail = state ? state->write_position : s.image.size();

  // Where each record stops being safe from damage: the end of its block
  // for a sealed or single-record block, its own end in the raw pending
  // block, whose records are kept one by one.
  std::vector<std::uint64_t> safe_end;
  std::uint64_t at = kJournalDataStart;
  while (safe_end.size() < records.size()) {
    auto h = BlockHeader::read(s.image, at);
    EXPECT_TRUE(h);
    if (!h) break;
    if (h->flags != BlockHeader::kFlagsOpen) {
      at += BlockHeader::kSize + h->payload_size;
      safe_end.insert(safe_end.end(), h->record_count, at);
      if (type == CompressType::Deflate) {
        s.unchecked.push_back(
            flips_in({at - h->payload_size, at}, "DEFLATE streams carry no checksum"));
      }
      continue;
    }
    at += BlockHeader::kSize;
    for (std::size_t i = safe_end.size(); i < records.size(); ++i) {
      const std::uint64_t data = at + kJournalRecordHeaderLen;
      at = data + records[i].size();
      safe_end.push_back(at);
      s.unchecked.push_back(flips_in({data, at}, "raw record data carries no checksum"));
    }
  }
  EXPECT_EQ(safe_end.size(), records.size());

  s.read_back = [records, type, writable](const Path& dir) -> Readback {
    std::optional<JournalLog> log;
    if (writable) {
      KV_ASSIGN(log, JournalLog::open(dir, journal_options(type)));
    } else {
      KV_ASSIGN(log, JournalLog::open_read_only(dir, journal_options(type)));
      if (!log) return fail_invalid("the log is gone");
    }
    std::string out;
    std::vector<JournalEntry> present;
    for (std::size_t i = 1; i <= records.size(); ++i) {
      KV_ASSIGN(const std::optional<JournalEntry> e, log->read(static_cast<std::int64_t>(i)));
      if (!e) {
        out += fmt::format("{} absent\n", i);
        continue;
      }
      if (e->sequence != static_cast<std::int64_t>(i)) out += "wrong sequence: ";
      out += dump_journal_record(i, e->data);
      present.push_back(*e);
    }
    KV_ASSIGN(const std::vector<JournalEntry> range,
              log->query(1, static_cast<std::int64_t>(records.size())));
    if (range != present) out += "reads by range disagree\n";
    out += fmt::format("next {}\n", log->next_sequence());
    return out;
  };
  // Recovery keeps every record before the damage and may drop the rest;
  // damage to the header (its state words are rebuilt) drops nothing.
  s.recovered = [records, safe_end](const Mutation& m, const std::string& back) {
    std::size_t required = records.size();
    if (m.kind == Mutation::Kind::Truncate || m.at >= kJournalDataStart) {
      required = static_cast<std::size_t>(std::count_if(
          safe_end.begin(), safe_end.end(), [&](std::uint64_t e) { return e <= m.at; }));
    }
    for (std::size_t kept = required; kept < records.size(); ++kept) {
      if (back == journal_dump_keeping(records, kept)) return true;
    }
    return false;
  };
  return s;
}

// ---- The sweep ----

// Mutations that showed a fault, each replayed by a KnownDamageFault case of
// its own name. While a fault is not fixed the sweep leaves its mutations
// out and its case is skipped; once fixed, the sweep covers them again and
// the case keeps naming the fault should it come back.
struct KnownFault {
  const char* name;
  const char* subject;
  std::vector<Mutation> mutations;
  const char* reason;
  bool fixed = false;
};

constexpr const char* kJournalCodecFlipped =
    "a flipped compression type in the header makes recovery take the first sealed block for a "
    "torn tail: every record is dropped, the raw pending ones too, the open succeeds and the log "
    "starts again at sequence 1";

const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> faults = {
      {"IndexSparseCountRaised",
       "index_sparse",
       {flip(52, 5), flip(52, 7), flip(53, 0), flip(53, 1)},
       "a raised entry count reads the zeroed slots past it as entries at timestamp 0",
       /*fixed=*/true},
      {"IndexContinuousCountRaised",
       "index_continuous",
       {flip(52, 7), flip(53, 1)},
       "a raised entry count reads the zeroed slots past it as entries at timestamp 0",
       /*fixed=*/true},
      // Byte 49 is the compression type in the header; bit 0 turns one codec
      // into the other.
      {"JournalZstdCodecFlipped",
       "journal_zstd",
       {flip(49, 0)},
       kJournalCodecFlipped,
       /*fixed=*/true},
      {"JournalDeflateCodecFlipped",
       "journal_deflate",
       {flip(49, 0)},
       kJournalCodecFlipped,
       /*fixed=*/true},
      {"JournalReadOnlyCodecFlipped",
       "journal_read_only",
       {flip(49, 0)},
       kJournalCodecFlipped,
       /*fixed=*/true},
  };
  return faults;
}

bool is_known_fault(const std::string& subject, const Mutation& m) {
  for (const auto& f : known_faults()) {
    if (f.fixed || f.subject != subject) continue;
    for (const auto& k : f.mutations) {
      if (k.kind == m.kind && k.at == m.at && k.bit == m.bit) return true;
    }
  }
  return false;
}

enum class Outcome { Same, Error, Changed, Replaced, Recovered };

struct Tally {
  int same = 0, errors = 0, changed = 0, replaced = 0, recovered = 0, known = 0;
  std::vector<std::string> faults;
};

// Writes the mutated image into `dir` and reads it back.
Outcome run_one(const Subject& s, const Mutation& m, const Path& dir, const std::string& original) {
  write_file(dir / s.file_name, m.apply(s.image));
  const Readback back = s.read_back(dir);
  if (!back) return Outcome::Error;
  if (*back == original) return Outcome::Same;
  if (s.replaced && *back == *s.replaced) return Outcome::Replaced;
  if (s.recovered && s.recovered(m, *back)) return Outcome::Recovered;
  return Outcome::Changed;
}

bool changes_allowed(const Subject& s, const Mutation& m) {
  return std::any_of(s.unchecked.begin(), s.unchecked.end(),
                     [&](const Allowance& a) { return a.covers(m); });
}

// Damaged files make the engine log warnings by the thousand; keep them out
// of the test output.
class QuietLog final : public log::Sink {
 public:
  QuietLog() : previous_(log::level()) {
    log::set_sink(this);
    log::set_level(log::Level::Off);
  }
  ~QuietLog() override {
    log::set_level(previous_);
    log::set_sink(nullptr);
  }
  void write(log::Level, std::string_view, std::string_view) override {}

 private:
  log::Level previous_;
};

// Where the mutated files go. Every open flushes its file on the way out, so
// a memory-backed folder keeps a sweep of thousands of opens quick.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const Path shm = "/dev/shm";
    const Path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
    std::random_device rd;
    path_ = base / fmt::format("kelvaran-sweep-{}-{}", rd(), rd());
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const Path& path() const { return path_; }
  Path operator/(const std::string& name) const { return path_ / name; }

 private:
  Path path_;
};

Tally sweep(const std::string& name, const Subject& s) {
  QuietLog quiet;
  ScratchDir dir;
  Tally t;
  fs::create_directories((dir / s.file_name).parent_path());
  write_file(dir / s.file_name, s.image);
  const Readback original = s.read_back(dir.path());
  if (!original) {
    t.faults.push_back("the unchanged file does not read back: " + original.error().to_string());
    return t;
  }
  for (const Mutation& m : mutations_for(s.image.size(), s.dense, s.stride, s.tail)) {
    if (is_known_fault(name, m)) {
      ++t.known;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = run_one(s, m, dir.path(), *original);
    const auto took = std::chrono::steady_clock::now() - started;
    if (took > std::chrono::seconds(2)) {
      t.faults.push_back(
          fmt::format("{}: took {} ms", m.label(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    switch (o) {
      case Outcome::Same: ++t.same; break;
      case Outcome::Error: ++t.errors; break;
      case Outcome::Replaced: ++t.replaced; break;
      case Outcome::Recovered: ++t.recovered; break;
      case Outcome::Changed:
        ++t.changed;
        if (!changes_allowed(s, m)) t.faults.push_back(m.label() + ": read back changed data");
        break;
    }
  }
  return t;
}

struct SweepCase {
  const char* name;
  std::function<Subject()> make;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kSweepCases[] = {
    {"data_segment_zstd", [] { return data_segment_subject(CompressType::Zstd); }},
    {"data_segment_deflate", [] { return data_segment_subject(CompressType::Deflate); }},
    {"index_sparse", [] { return index_subject(false); }},
    {"index_continuous", [] { return index_subject(true); }},
    {"meta", [] { return meta_subject(); }},
    {"state_read_only", [] { return state_subject(false); }},
    {"state_writable", [] { return state_subject(true); }},
    {"queue_state", [] { return queue_state_subject(); }},
    {"journal_zstd", [] { return journal_subject(CompressType::Zstd, true); }},
    {"journal_deflate", [] { return journal_subject(CompressType::Deflate, true); }},
    {"journal_read_only", [] { return journal_subject(CompressType::Zstd, false); }},
};

class DamageSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(DamageSweep, EveryMutationReadsBackOrFails) {
  const SweepCase& c = GetParam();
  const Subject s = c.make();
  ASSERT_FALSE(s.image.empty());
  const Tally t = sweep(c.name, s);
  std::string list;
  for (std::size_t i = 0; i < t.faults.size() && i < 40; ++i) list += "\n  " + t.faults[i];
  EXPECT_TRUE(t.faults.empty()) << t.faults.size() << " faulty mutations of " << c.name << ":"
                                << list;
  // A sweep whose mutations all read back alike would test nothing.
  EXPECT_GT(t.errors + t.replaced + t.recovered, 0);
  RecordProperty("same", t.same);
  RecordProperty("errors", t.errors);
  RecordProperty("changed", t.changed);
  RecordProperty("replaced", t.replaced);
  RecordProperty("recovered", t.recovered);
  RecordProperty("known", t.known);
}

INSTANTIATE_TEST_SUITE_P(FileKinds, DamageSweep, ::testing::ValuesIn(kSweepCases),
                         [](const auto& info) { return std::string(info.param.name); });

void PrintTo(const KnownFault& f, std::ostream* os) { *os << f.name; }

class KnownDamageFault : public ::testing::TestWithParam<KnownFault> {};

// Each replays the mutations of one fault.
TEST_P(KnownDamageFault, ReadsBackOrFails) {
  const KnownFault& f = GetParam();
  if (!f.fixed) GTEST_SKIP() << "not fixed yet: " << f.reason;
  const auto c =
      std::find_if(std::begin(kSweepCases), std::end(kSweepCases),
                   [&](const SweepCase& sc) { return f.subject == std::string(sc.name); });
  ASSERT_NE(c, std::end(kSweepCases)) << f.subject;
  const Subject s = c->make();
  QuietLog quiet;
  ScratchDir dir;
  fs::create_directories((dir / s.file_name).parent_path());
  write_file(dir / s.file_name, s.image);
  const Readback original = s.read_back(dir.path());
  ASSERT_TRUE(original) << original.error().to_string();
  for (const Mutation& m : f.mutations) {
    EXPECT_NE(run_one(s, m, dir.path(), *original), Outcome::Changed)
        << m.label() << ": " << f.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, KnownDamageFault, ::testing::ValuesIn(known_faults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvaran
