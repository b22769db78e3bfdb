// The common file header and its TLV area: every decoder over arbitrary
// bytes, and the in-place state writers over a copy of them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "header.h"

using namespace kelvaran;

namespace {

// A walk must hand out entries inside the area, move forward on each, and
// stay put when it stops.
void walk_tlvs(ByteSpan area) {
  TlvCursor cursor(area);
  while (!cursor.at_end()) {
    const std::size_t before = cursor.position();
    auto e = cursor.next();
    if (!e) {
      if (cursor.position() != before) __builtin_trap();
      return;
    }
    if (cursor.position() != before + kTlvEntryHeaderLen + e->value.size()) __builtin_trap();
    if (e->value.data() < area.data() ||
        e->value.data() + e->value.size() > area.data() + area.size()) {
      __builtin_trap();
    }
    (void)e->as_u8();
    (void)e->as_u64();
  }
}

// A refused state write must leave every byte as it was.
template <class Write>
void write_state(ByteSpan in, Write write) {
  Bytes copy(in.begin(), in.end());
  if (!write(MutByteSpan(copy))) {
    if (!std::equal(copy.begin(), copy.end(), in.begin())) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silence_log();
  const ByteSpan in(data, size);
  walk_tlvs(in);
  (void)FileHeader::parse_prefix(in);
  if (size >= 2) (void)FileHeader::parse_meta_tlvs(in, load_u16(data));
  if (auto h = FileHeader::decode_data(in)) {
    if (h->header_len > size) __builtin_trap();
  }
  (void)FileHeader::decode_index(in);
  for (std::uint8_t type : {kFileTypeIndex, kFileTypeData, kFileTypeJournal}) {
    for (std::uint64_t field :
         {std::uint64_t{0}, std::uint64_t{32}, std::uint64_t{64}, std::uint64_t{1} << 40}) {
      if (auto at = FileHeader::state_field_offset(in, type, field)) {
        if (*at + field + sizeof(std::int64_t) > size) __builtin_trap();
      }
    }
  }
  write_state(in, [](MutByteSpan view) {
    const std::int64_t head[] = {1, 2, 3, 4, 5};
    return FileHeader::write_state_words(view, kFileTypeData, 0, head);
  });
  write_state(in, [](MutByteSpan view) {
    const std::int64_t tail[] = {-1, 7, 8};
    return FileHeader::write_state_words(view, kFileTypeData, 5, tail);
  });
  return 0;
}
