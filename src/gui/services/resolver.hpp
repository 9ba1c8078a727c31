#pragma once
// Host names to addresses.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/socket_addr.hpp"

namespace vovere::gui {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses in the resolver's order; an error text when the lookup fails.
  virtual std::expected<std::vector<core::SocketAddr>, std::string> resolve(
      const std::string& host, std::uint16_t port) const = 0;
};

// getaddrinfo (TCP, any family).
class SystemResolver final : public Resolver {
 public:
  std::expected<std::vector<core::SocketAddr>, std::string> resolve(
      const std::string& host, std::uint16_t port) const override;
};

}  // namespace vovere::gui
