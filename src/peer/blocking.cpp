#include "peer/blocking.hpp"

namespace vovere::peer {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace vovere::peer
