/*
 * Serves a small publish and subscribe protocol over HTTP on the caller's io_context, one request
 * per connection. accept_loop starts a serve coroutine for each client, which records the request,
 * applies the switches, and then stores a POST, answers a poll at once or holds a stream open.
 * Messages live in one vector that polls and streams read through since(). An open stream sleeps
 * on a timer registered in waiters_; store() and stop() cancel these timers to wake it. Nothing is
 * locked, so calls into the fixture must not run at the same time as the io_context on another
 * thread.
 */
#include "discovery/rendezvous_fixture.hpp"

#include <charconv>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "net/discovery/json_dom.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery::test_support {
namespace {

using asio::ip::tcp;

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Keeps empty pieces and returns at least one element, even for an empty text, so path_parts[0] in
// serve exists whatever the path. "a,,b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    // When no separator is left, at is npos and the length is larger than the rest, which substr
    // cuts to the end of the text.
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Frames data as one HTTP chunk with its size in hexadecimal: 70,000 bytes start with 11170. Empty
// data would give the chunk of size zero that ends the body, so the stream loop checks for it
// before calling.
std::string chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

}  // namespace

// The acceptor binds and listens already here, so port() is valid and clients can connect before
// start(). With port 0 the system picks a free one, which is why it is read back from the socket.
RendezvousFixture::RendezvousFixture(asio::io_context& io, const std::string& address,
                                     std::uint16_t port)
    : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address(address), port)) {
  port_ = acceptor_.local_endpoint().port();
}

void RendezvousFixture::start() {
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

// Closing the acceptor ends accept_loop through its failed accept. Cancelling the timers wakes the
// open streams, which find the acceptor closed and finish their body properly. The error code form
// keeps close from throwing.
void RendezvousFixture::stop() {
  std::error_code ec;
  acceptor_.close(ec);
  for (auto* w : *waiters_) w->cancel();
}

std::string RendezvousFixture::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

// Ids grow by one from 1, which lets a stream remember how far it has got. Cancelling a timer does
// not resume its coroutine here but later through the io_context, so the waiter list does not
// change during this loop.
void RendezvousFixture::store(const std::string& topic, const std::string& message,
                              std::uint64_t time) {
  messages_.push_back({next_id_++, time != 0 ? time : now_secs(), topic, message});
  for (auto* w : *waiters_) w->cancel();
}

// Topic and text go through write_json_string because they may hold quotes or line feeds; a raw
// line feed would split the message for a client that reads line by line.
std::string RendezvousFixture::line_of(const Message& m) const {
  std::string out =
      fmt::format(R"({{"id":"m{}","time":{},"event":"message","topic":)", m.id, m.time);
  write_json_string(out, m.topic);
  out += ",\"message\":";
  write_json_string(out, m.text);
  return out + "}\n";
}

std::vector<RendezvousFixture::Message> RendezvousFixture::since(
    const std::vector<std::string>& topics, std::uint64_t since, std::uint64_t after_id) const {
  // The look-back is capped at the current time, otherwise a huge value would wrap the unsigned
  // subtraction and hide the stored messages. With 300, a message stamped 1000 is far too old.
  const std::uint64_t from = now_secs() - std::min(since, now_secs());
  std::vector<Message> out;
  for (const auto& m : messages_) {
    if (m.id <= after_id || m.time < from) continue;
    if (std::find(topics.begin(), topics.end(), m.topic) != topics.end()) out.push_back(m);
  }
  return out;
}

asio::awaitable<void> RendezvousFixture::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

// Handles one connection from request to close. Each co_return destroys the socket, so a client
// that breaks off or sends a malformed request line gets no answer.
asio::awaitable<void> RendezvousFixture::serve(tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string raw;
  std::array<char, 4096> buffer;
  while (raw.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) co_return;
    raw.append(buffer.data(), n);
  }
  const auto head_end = raw.find("\r\n\r\n") + 4;
  const std::string request_line = raw.substr(0, raw.find("\r\n"));
  const auto parts = split(request_line, ' ');
  if (parts.size() < 2) co_return;
  const std::string method = parts[0], target = parts[1];
  requests.push_back(method + " " + target);
  // The reads above stop at the blank line but may have taken part of the body with it; those
  // bytes count towards the length below.
  std::string body = raw.substr(head_end);
  if (method == "POST") {
    std::size_t length = 0;
    std::string lower = raw.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      // Header names are case-insensitive, hence the lowered copy. 15 is the length of
      // "content-length:"; without that header the length stays 0 and no further body is read.
      std::string value = lower.substr(at + 15, lower.find("\r\n", at) - at - 15);
      value.erase(0, value.find_first_not_of(' '));
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    while (body.size() < length) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      body.append(buffer.data(), n);
    }
    bodies.push_back(body);
  }

  // The delay comes after the request has been recorded, so a request the client gives up on still
  // shows in requests.
  if (head_delay.count() > 0) {
    asio::steady_timer wait(io_, head_delay);
    co_await wait.async_wait(use_tuple);
  }
  // Returns false once the client is gone, which is how the streaming branches learn to stop. The
  // text is taken by reference, and a temporary lives until the co_await on the call has finished.
  auto send = [&](const std::string& bytes) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    co_return !ec;
  };
  // Answered before the path is looked at, so a POST under this switch is recorded but not stored.
  if (status != 0) {
    co_await send(fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                              status, reason(status)));
    co_return;
  }

  // /{topics} or /{topics}/json?...
  const std::string path = target.substr(1, target.find('?') - 1);
  const std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  const auto path_parts = split(path, '/');
  const auto topics = split(path_parts[0], ',');
  std::uint64_t look_back = 0;
  bool poll = false;
  for (const auto& item : split(query, '&')) {
    if (item == "poll=1") poll = true;
    // Parsing starts after the six characters of "since=" and stops at the unit, so "since=300s"
    // gives 300.
    if (item.starts_with("since=")) {
      std::from_chars(item.data() + 6, item.data() + item.size(), look_back);
    }
  }

  if (method == "POST") {
    // Takes next_id_ before store() advances it, so the answer carries the id of the stored
    // message.
    Message m{next_id_, now_secs(), path_parts[0], body};
    store(path_parts[0], body);
    const std::string answer = line_of(m);
    co_await send(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    answer.size(), answer));
    co_return;
  }
  if (path_parts.size() < 2 || path_parts[1] != "json") {
    co_await send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    co_return;
  }

  // Both switches send a poll down the streaming path below, since an answer with a Content-Length
  // could be neither endless nor silent.
  if (poll && !endless_body && !silent_after_head) {
    std::string answer;
    for (const auto& m : since(topics, look_back, 0)) answer += line_of(m);
    co_await send(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                    answer.size(), answer));
    co_return;
  }

  if (!co_await send("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    co_return;
  }
  asio::steady_timer wake(io_);
  waiters_->push_back(&wake);
  // Takes the timer off the list on each way out, also when the frame is destroyed while
  // suspended, so that store() and stop() do not cancel a timer that no longer exists. Declared
  // after the timer, it is destroyed before it.
  struct Unregister {
    std::shared_ptr<std::list<asio::steady_timer*>> list;
    asio::steady_timer* timer;
    ~Unregister() { list->remove(timer); }
  } unregister{waiters_, &wake};

  if (silent_after_head) {
    // Hold the connection without a byte until the client goes.
    std::array<char, 64> sink;
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  }
  if (endless_body) {
    const std::string line = R"({"event":"keepalive","topic":"x"})"
                             "\n";
    std::string block;
    while (block.size() < 64 * 1024) block += line;
    while (co_await send(chunk(block))) {
    }
    co_return;
  }
  if (over_long_line) {
    co_await send(chunk(std::string(70'000, 'x')));
  }
  co_await send(chunk(fmt::format(R"({{"id":"o","time":{},"event":"open","topic":"{}"}})"
                                  "\n",
                                  now_secs(), path_parts[0])));
  // The first pass starts at 0 and sends the stored messages within the look-back; afterwards each
  // pass sends just those with a higher id, so none is repeated.
  std::uint64_t last_id = 0;
  for (;;) {
    std::string out;
    for (const auto& m : since(topics, look_back, last_id)) {
      out += line_of(m);
      last_id = m.id;
    }
    if (!out.empty() && !co_await send(chunk(out))) co_return;
    // The interval also bounds how long a message stored during a send has to wait, as cancelling
    // a timer that nobody waits on wakes nothing.
    wake.expires_after(keepalive);
    auto [ec] = co_await wake.async_wait(use_tuple);
    // Checked before the wait's result, because stop() and store() both end it with the same
    // error; the closed acceptor tells them apart.
    if (!acceptor_.is_open()) {
      co_await send("0\r\n\r\n");  // the end of the body
      co_return;
    }
    // No error means the interval ran out, so a keep-alive is due. A cancelled wait goes straight
    // back to look for new messages.
    if (!ec) {
      const std::string alive =
          fmt::format(R"({{"id":"k","time":{},"event":"keepalive","topic":"{}"}})"
                      "\n",
                      now_secs(), path_parts[0]);
      if (!co_await send(chunk(alive))) co_return;
    }
  }
}

}  // namespace vovere::net::discovery::test_support
