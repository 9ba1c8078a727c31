#pragma once
// Acting on membership changes of a set of hubs: detach peers that lost their membership, and
// drop a hub whose membership the local identity lost, telling the window.
#include <vector>

#include <asio.hpp>

#include "supervisor/seams.hpp"

namespace vovere::supervisor {

asio::awaitable<void> forget_hubs(const LinkHandles& handles, std::vector<HubId> hubs);

}  // namespace vovere::supervisor
