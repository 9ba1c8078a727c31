#pragma once
// A small rendezvous service for tests: HTTP/1.1 on one address, a per-topic store of
// time-stamped messages, POST /{topic}, GET /{topics}/json?poll=1&since={N}s and the streaming
// GET /{topics}/json?since={N}s with comma-joined topics and keep-alive lines. Switches make it
// misbehave. Also runs as its own process (rendezvous_fixture --port N).

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

namespace vovere::net::discovery::test_support {

class RendezvousFixture {
 public:
  explicit RendezvousFixture(asio::io_context& io, const std::string& address = "127.0.0.1",
                             std::uint16_t port = 0);
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // Stores a message as a POST would, at `time` (Unix seconds; 0: now).
  void store(const std::string& topic, const std::string& message, std::uint64_t time = 0);

  // Switches.
  int status = 0;                            // answer every request with this status instead
  std::chrono::milliseconds head_delay{0};   // wait before sending the head
  bool silent_after_head = false;            // send the head, then nothing, keep the connection
  bool over_long_line = false;               // streams: 70,000 bytes without a line feed
  bool endless_body = false;                 // polls: a chunked body that never ends
  std::chrono::milliseconds keepalive{500};  // streams: interval of keep-alive lines

  // The request lines seen ("POST /t", "GET /t/json?poll=1&since=300s"), and POST bodies.
  std::vector<std::string> requests;
  std::vector<std::string> bodies;

 private:
  struct Message {
    std::uint64_t id;
    std::uint64_t time;
    std::string topic;
    std::string text;
  };
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  std::string line_of(const Message& m) const;
  std::vector<Message> since(const std::vector<std::string>& topics, std::uint64_t since,
                             std::uint64_t after_id) const;

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::uint64_t next_id_ = 1;
  std::vector<Message> messages_;
  // Shared with the connection coroutines, whose frames may end after the fixture.
  std::shared_ptr<std::list<asio::steady_timer*>> waiters_ =
      std::make_shared<std::list<asio::steady_timer*>>();
};

}  // namespace vovere::net::discovery::test_support
