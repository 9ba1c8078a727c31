#pragma once
// The rendezvous service client: publish, poll, the mailbox poll and the streaming follow over
// HTTP/1.1 (http:// or https:// checked against the trusted roots). Requests are cancelled by
// dropping the coroutine that awaits them; every failure is a text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "net/pipe/open_pipe.hpp"

namespace vovere::net::discovery {

struct RendezvousSettings {
  std::chrono::milliseconds request_timeout{10'000};  // publish and poll, in all
  std::chrono::milliseconds connect_timeout{10'000};  // follow: TCP and TLS set-up
  std::chrono::milliseconds head_timeout{10'000};     // follow: from sending to the head
  std::size_t max_body = 4 * 1024 * 1024;             // poll and notes answers
  std::size_t max_line = 65'536;                      // follow: bytes held without a line feed
  PipeTrust trust;
};

// The base without trailing "/", then "/" and the topic.
[[nodiscard]] std::string topic_url(std::string_view base, std::string_view topic);

asio::awaitable<std::expected<void, std::string>> signaling_publish(
    std::string base, std::string topic, std::string body, RendezvousSettings settings = {});

// The answer's lines in order ("poll: {}", "poll status: {}", "body: {}").
asio::awaitable<std::expected<std::vector<std::string>, std::string>> signaling_poll(
    std::string base, std::string topic, std::uint64_t since_secs,
    RendezvousSettings settings = {});

// The mailbox form: look-back 3600 s, errors "notes: {}" and "notes status: {}".
asio::awaitable<std::expected<std::vector<std::string>, std::string>> signaling_notes(
    std::string base, std::string topic, RendezvousSettings settings = {});

// True for the error of a poll or mailbox request that the service answered, with a status
// outside 200..299; false when no answer came (no connection, no head, a time-out).
[[nodiscard]] bool answered_by_service(std::string_view error);

// A long-lived read of a topic; each next() gives a line or the text the stream ended with.
class SignalingFollow {
 public:
  struct State;
  // An ended stream.
  SignalingFollow();
  explicit SignalingFollow(std::shared_ptr<State> state);
  ~SignalingFollow();
  SignalingFollow(SignalingFollow&&) noexcept;
  SignalingFollow& operator=(SignalingFollow&&) noexcept;

  // The next line (without its line feed), or the ending: "follow: silent", "follow: ended",
  // "follow: line too long", "follow: {}". After an ending every call gives it again.
  asio::awaitable<std::expected<std::string, std::string>> next();

 private:
  std::shared_ptr<State> state_;
};

// Opens the follow: "client: {}", "follow: timed out", "follow: {}", "follow status: {}".
asio::awaitable<std::expected<SignalingFollow, std::string>> signaling_follow(
    std::string base, std::string topic, std::uint64_t since_secs,
    std::chrono::milliseconds idle_timeout, RendezvousSettings settings = {});

}  // namespace vovere::net::discovery
