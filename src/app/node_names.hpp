#pragma once
// The node as the storage layer's source of display, hub and channel names.

#include "app/node.hpp"
#include "storage/archive.hpp"

namespace vovere::app {

class NodeNames final : public storage::NameSource {
 public:
  explicit NodeNames(Node& node) : node_(&node) {}

  std::optional<std::string> peer_display_name(const core::Id32& peer) const override;
  std::optional<std::string> hub_name(const core::Id32& hub) const override;
  std::optional<std::string> channel_name(const core::Id32& hub,
                                          const core::Id32& channel) const override;

 private:
  Node* node_;
};

}  // namespace vovere::app
