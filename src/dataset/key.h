// The identity of a dataset inside a store: a name and a dataset type. It
// keys the store's dataset maps and the dirty-item queue, and its debug form
// appears in error and log messages.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/error.h"

namespace kelvaran {

// Each of the two strings is 1 to this many bytes of [0-9A-Za-z_-].
inline constexpr std::size_t kDataSetKeyMaxBytes = 255;

// The journal lives under <data_dir>/.journal/logs; this pair is never a dataset.
inline constexpr std::string_view kJournalKeyName = ".journal";
inline constexpr std::string_view kJournalKeyType = "logs";

// A plain value: construction does not validate (the reserved journal key
// could not be built otherwise); callers that accept keys from users check
// them with validate_dataset_key first.
class DataSetKey {
 public:
  DataSetKey() = default;
  DataSetKey(std::string name, std::string dataset_type)
      : name_(std::move(name)), dataset_type_(std::move(dataset_type)) {}

  // The key reserved for the store journal.
  static DataSetKey journal() {
    return DataSetKey(std::string(kJournalKeyName), std::string(kJournalKeyType));
  }

  const std::string& name() const { return name_; }
  const std::string& dataset_type() const { return dataset_type_; }
  bool is_journal() const { return name_ == kJournalKeyName && dataset_type_ == kJournalKeyType; }

  // `DataSetKey { name: "a", dataset_type: "b" }`, strings quoted with
  // escapes; the form every message that names a key uses.
  std::string debug_string() const;

  // Lexicographic by name, then type: a total order for ordered maps.
  friend auto operator<=>(const DataSetKey&, const DataSetKey&) = default;
  friend bool operator==(const DataSetKey&, const DataSetKey&) = default;

 private:
  std::string name_;
  std::string dataset_type_;
};

// Whether one of the key's strings follows the name rule (also used to pick
// dataset directories when the store lists them).
bool is_valid_key_component(std::string_view part);

// The name rule, name first, then type: InvalidData "{} must match
// ^[0-9A-Za-z_-]+$ and be at most {} bytes" with "dataset name" or "dataset
// type" and 255. The reserved journal key fails it (its name has a full stop).
Status validate_dataset_key(std::string_view name, std::string_view dataset_type);

}  // namespace kelvaran

template <>
struct std::hash<kelvaran::DataSetKey> {
  std::size_t operator()(const kelvaran::DataSetKey& key) const noexcept;
};

// "{}" of a key renders its debug form.
template <>
struct fmt::formatter<kelvaran::DataSetKey> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kelvaran::DataSetKey& key, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(key.debug_string(), ctx);
  }
};
