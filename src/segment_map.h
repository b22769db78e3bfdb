// The segments of one owner (a segment set, an index, the journal), keyed by
// their start and opened lazily: an entry holds either an open segment (its
// file and mapping) or its closed form (where it lives and what was known of
// it). The map keeps the owner's dirty notifier and gives a copy to every
// segment that is open or opens later; it flushes and closes them in key
// order. What a segment is opened, created or closed with stays the owner's
// policy, passed in as callables.
//
// `Open` needs flush(), is_clean(), set_dirty_notifier(DirtyNotifier) and
// clear_dirty_notifier(). No locking of its own: the owner's lock (the
// dataset's) guards the map and every segment in it. Move-only.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "dirty_tracker.h"
#include "util/error.h"

namespace kelvaran {

template <class Key, class Open, class Closed>
class SegmentMap {
 public:
  using Entry = std::variant<Open, Closed>;
  using Map = std::map<Key, Entry>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  SegmentMap() = default;
  SegmentMap(SegmentMap&&) noexcept = default;
  SegmentMap& operator=(SegmentMap&&) noexcept = default;
  SegmentMap(const SegmentMap&) = delete;
  SegmentMap& operator=(const SegmentMap&) = delete;

  // Ascending by start.
  const Map& entries() const { return map_; }

  // Replaces the notifier (nullopt removes it) and installs a copy on every
  // open segment; closed ones get theirs when they open.
  void set_notifier(std::optional<DirtyNotifier> notifier) {
    notifier_ = std::move(notifier);
    for (auto& [key, entry] : map_) {
      auto* open = std::get_if<Open>(&entry);
      if (open == nullptr) continue;
      if (notifier_) {
        open->set_dirty_notifier(*notifier_);
      } else {
        open->clear_dirty_notifier();
      }
    }
  }
  const std::optional<DirtyNotifier>& notifier() const { return notifier_; }

  // The open segment of `it`, opening a closed one with
  // `open(key, closed) -> Result<Open>`. A failed open leaves it closed.
  template <class OpenFn>
  Result<Open*> open_entry(iterator it, OpenFn&& open) {
    if (auto* seg = std::get_if<Open>(&it->second)) return seg;
    KV_ASSIGN(Open seg, open(it->first, std::get<Closed>(it->second)));
    if (notifier_) seg.set_dirty_notifier(*notifier_);
    return &it->second.template emplace<Open>(std::move(seg));
  }

  // Puts a segment just created at `key`, replacing any entry there, and
  // gives it the notifier.
  Open* insert_open(Key key, Open seg) {
    if (notifier_) seg.set_dirty_notifier(*notifier_);
    map_.erase(key);
    auto [it, inserted] =
        map_.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                     std::forward_as_tuple(std::in_place_type<Open>, std::move(seg)));
    (void)inserted;
    return &std::get<Open>(it->second);
  }
  // Adds a closed entry (a directory scan); an existing key is kept.
  void insert_closed(Key key, Closed closed) {
    map_.try_emplace(key, std::in_place_type<Closed>, std::move(closed));
  }

  // The open segment at `key`; nullptr when absent or closed.
  Open* open_at(const Key& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : std::get_if<Open>(&it->second);
  }
  // The segment with the greatest key when it is open.
  Open* last_open() { return map_.empty() ? nullptr : std::get_if<Open>(&map_.rbegin()->second); }

  // Flushes every open segment, dirty or not. A failure does not stop the
  // others, which still get their flush; the first failure is returned.
  Status flush_all() {
    Status first;
    for (auto& [key, entry] : map_) {
      auto* seg = std::get_if<Open>(&entry);
      if (seg == nullptr) continue;
      Status flushed = seg->flush();
      if (!flushed && first) first = std::move(flushed);
    }
    return first;
  }
  // Flushes the segment at `key` unless it is absent, closed or clean.
  Status flush_one(const Key& key) {
    Open* seg = open_at(key);
    if (seg == nullptr || seg->is_clean()) return {};
    return seg->flush();
  }
  // Closes every open segment with `close(key, open) -> Result<Closed>`,
  // which flushes and releases it. A segment whose close fails stays open
  // (and findable) and the error is returned.
  template <class CloseFn>
  Status close_all(CloseFn&& close) {
    for (auto& [key, entry] : map_) {
      auto* seg = std::get_if<Open>(&entry);
      if (seg == nullptr) continue;
      KV_ASSIGN(Closed closed, close(key, *seg));
      entry.template emplace<Closed>(std::move(closed));
    }
    return {};
  }

  std::size_t open_count() const {
    std::size_t n = 0;
    for (const auto& [key, entry] : map_) n += std::holds_alternative<Open>(entry) ? 1 : 0;
    return n;
  }

  // ---- Plain map access for the owners' lookups and retention. ----
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  auto rbegin() { return map_.rbegin(); }
  auto rbegin() const { return map_.rbegin(); }
  auto rend() { return map_.rend(); }
  auto rend() const { return map_.rend(); }
  iterator find(const Key& key) { return map_.find(key); }
  const_iterator find(const Key& key) const { return map_.find(key); }
  iterator lower_bound(const Key& key) { return map_.lower_bound(key); }
  iterator upper_bound(const Key& key) { return map_.upper_bound(key); }
  const_iterator lower_bound(const Key& key) const { return map_.lower_bound(key); }
  const_iterator upper_bound(const Key& key) const { return map_.upper_bound(key); }
  bool contains(const Key& key) const { return map_.contains(key); }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  Entry& at(const Key& key) { return map_.at(key); }
  const Entry& at(const Key& key) const { return map_.at(key); }
  iterator erase(iterator it) { return map_.erase(it); }

 private:
  Map map_;
  std::optional<DirtyNotifier> notifier_;
};

}  // namespace kelvaran
