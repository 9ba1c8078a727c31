#pragma once
// The manifests of the files this node offered, by blob id, apart from the manifests it
// received: the blob handler answers manifest and chunk requests from both. The newest
// offers are kept, up to a limit; sharing a file again makes its offer the newest.

#include <algorithm>
#include <cstddef>
#include <deque>

#include "core/keyed_hash.hpp"
#include "net/wire/records.hpp"

namespace vovere::net {

inline constexpr std::size_t kMaxOfferedManifests = 256;

class OfferedManifests {
 public:
  explicit OfferedManifests(std::size_t limit = kMaxOfferedManifests) : limit_(limit) {}

  // Keeps `manifest` as the newest offer, in place of an older one of its blob; the oldest
  // offers beyond the limit go.
  void offer(BlobManifest manifest) {
    const core::Id32 blob_id = manifest.blob_id;
    if (!by_blob_.insert_or_assign(blob_id, std::move(manifest)).second)
      order_.erase(std::find(order_.begin(), order_.end(), blob_id));
    order_.push_back(blob_id);
    while (order_.size() > limit_) {
      by_blob_.erase(order_.front());
      order_.pop_front();
    }
  }
  const BlobManifest* find(const core::Id32& blob_id) const {
    auto it = by_blob_.find(blob_id);
    return it == by_blob_.end() ? nullptr : &it->second;
  }
  bool contains(const core::Id32& blob_id) const { return by_blob_.contains(blob_id); }
  std::size_t size() const { return by_blob_.size(); }

 private:
  std::size_t limit_;
  core::KeyedMap<core::Id32, BlobManifest> by_blob_;
  std::deque<core::Id32> order_;  // oldest first
};

}  // namespace vovere::net
