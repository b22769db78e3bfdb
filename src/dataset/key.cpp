/*
 * Checks that a key's two strings follow the name rule, builds the quoted debug form that messages
 * show for a key, and hashes a key for unordered maps such as the one group_by_dataset uses.
 * validate_dataset_key checks the name before the type, so a key with both strings bad reports
 * only the name.
 */
#include "dataset/key.h"

#include <algorithm>
#include <string>

namespace kelvaran {

namespace {

// Only these ASCII bytes pass, so any byte at or above 0x80 fails and multi-byte UTF-8 names are
// refused.
bool is_name_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

// Quotes a string the way the debug form shows it: backslash escapes for
// quotes, backslashes and control characters, everything else verbatim.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < kFirstPrintable || c == kDelete) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

Status check_component(std::string_view part, std::string_view field) {
  if (is_valid_key_component(part)) return {};
  return fail_invalid("{} must match ^[0-9A-Za-z_-]+$ and be at most {} bytes", field,
                      kDataSetKeyMaxBytes);
}

}  // namespace

std::string DataSetKey::debug_string() const {
  std::string out = "DataSetKey { name: ";
  append_quoted(out, name_);
  out += ", dataset_type: ";
  append_quoted(out, dataset_type_);
  out += " }";
  return out;
}

bool is_valid_key_component(std::string_view part) {
  // The limit counts bytes, not characters. all_of alone would accept an empty part, so emptiness
  // is checked first.
  return !part.empty() && part.size() <= kDataSetKeyMaxBytes &&
         std::all_of(part.begin(), part.end(),
                     [](char c) { return is_name_byte(static_cast<unsigned char>(c)); });
}

Status validate_dataset_key(std::string_view name, std::string_view dataset_type) {
  KV_TRY(check_component(name, "dataset name"));
  return check_component(dataset_type, "dataset type");
}

}  // namespace kelvaran

std::size_t std::hash<kelvaran::DataSetKey>::operator()(
    const kelvaran::DataSetKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.name());
  // Mixes the second hash in so that (a, b) and (b, a) differ.
  constexpr std::size_t kGolden = 0x9e3779b97f4a7c15ULL;
  h ^= std::hash<std::string>{}(key.dataset_type()) + kGolden + (h << 6) + (h >> 2);
  return h;
}
