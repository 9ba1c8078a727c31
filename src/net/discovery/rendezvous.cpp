/*
 * Talks to a topic-based HTTP service: it sends one message, fetches a topic's lines in one
 * answer, or reads a topic line by line as it arrives. Requests share one path: client_context,
 * parse_http_url, connect, one written request, then Response, which reads the head and hands out
 * body bytes with their framing removed. read_head must succeed before next, since it picks the
 * framing and leaves early body bytes in the buffer both use. Publish and poll run under one total
 * limit through within; the follow limits connecting, the head and then each read separately.
 * Failures travel as texts whose prefix names the step, and answered_by_service relies on those
 * prefixes.
 */
#include "net/discovery/rendezvous.hpp"

#include <charconv>
#include <optional>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/pipe/ws_handshake.hpp"
#include "net/runtime.hpp"

namespace vovere::net::discovery {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Checked after each read that leaves the head incomplete, so the buffer can grow to 80 KiB (64
// KiB plus one read of 16 KiB) before the head is refused.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

std::expected<std::shared_ptr<asio::ssl::context>, std::string> client_context(
    const PipeTrust& trust) {
  std::shared_ptr<asio::ssl::context> context;
  try {
    // This constructor reports failure by throwing, while the callers expect a text, so the
    // exception is turned into one here.
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  std::error_code ec;
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  // Guarded by `!ec` because a successful call resets ec and would hide a failure of
  // set_verify_mode.
  if (!ec && trust.system_roots) context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& pem : trust.extra_pems) {
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return std::unexpected("trusted certificate: " + ec.message());
  }
  return context;
}

// A plain or TLS connection to the service.
class Connection {
 public:
  explicit Connection(tcp::socket socket) : stream_(std::move(socket)) {}
  // Only wraps the connected socket; connect() still has to run the handshake before any bytes
  // pass. The stream's SSL object holds its own reference to the OpenSSL context, so the
  // connection may outlive the caller's pointer to it.
  Connection(tcp::socket socket, asio::ssl::context& context)
      : stream_(std::in_place_type<asio::ssl::stream<tcp::socket>>, std::move(socket), context) {}

  // Null for a plain connection, which is how reads and writes pick their branch.
  asio::ssl::stream<tcp::socket>* tls() {
    return std::get_if<asio::ssl::stream<tcp::socket>>(&stream_);
  }

  // One write may take only part of the buffer, so the loop resumes at `done` until everything is
  // sent. `bytes` is a reference held across suspensions: the caller must keep the string alive
  // until the co_await ends.
  asio::awaitable<std::error_code> write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto buffer = asio::buffer(bytes.data() + done, bytes.size() - done);
      std::error_code ec;
      std::size_t n = 0;
      if (auto* s = tls()) {
        std::tie(ec, n) = co_await s->async_write_some(buffer, use_tuple);
      } else {
        std::tie(ec, n) =
            co_await std::get<tcp::socket>(stream_).async_write_some(buffer, use_tuple);
      }
      if (ec) co_return ec;
      done += n;
    }
    co_return std::error_code{};
  }

  // Appends to `out` rather than replacing it, so undecoded bytes from earlier reads stay in
  // front. Errors come back as values, which lets a race against a timer end on a failed read as
  // well.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(std::string& out) {
    std::array<char, kReadChunk> buffer;
    std::error_code ec;
    std::size_t n = 0;
    if (auto* s = tls()) {
      std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buffer), use_tuple);
    } else {
      std::tie(ec, n) =
          co_await std::get<tcp::socket>(stream_).async_read_some(asio::buffer(buffer), use_tuple);
    }
    out.append(buffer.data(), n);
    co_return std::tuple{ec, n};
  }

 private:
  std::variant<tcp::socket, asio::ssl::stream<tcp::socket>> stream_;
};

// A TLS peer that closes the socket without a closing alert gives stream_truncated instead of eof.
// Both count as the end of the connection; whether the body may end there is decided by the
// framing in Response::next.
bool is_end(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// `target` is a reference, so the caller's object must outlive the coroutine. `context` is used
// only when the target asks for TLS.
asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> connect(
    const HttpTarget& target, std::shared_ptr<asio::ssl::context> context) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
  if (rec)
    co_return std::unexpected(fmt::format("could not resolve {}: {}", target.host, rec.message()));
  tcp::socket socket(executor);
  auto [cec, chosen] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) co_return std::unexpected("connect failed: " + cec.message());
  if (!target.tls) co_return std::make_unique<Connection>(std::move(socket));

  auto connection = std::make_unique<Connection>(std::move(socket), *context);
  SSL* ssl = connection->tls()->native_handle();
  // The expected name has to be set before the handshake, because the certificate is checked
  // against it during the handshake. Without it any certificate from a trusted root would pass,
  // whatever host it names.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Allows a wildcard only as a whole label: "*" may stand for a label, "w*" may not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is matched against the certificate's IP entries and sends no server name, since
  // that TLS extension carries DNS names only. A DNS name is both checked and sent, so a server
  // with several certificates can choose the right one.
  const bool names_ok = target.host_is_ip
                            ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
                            : (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1 &&
                               SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1);
  if (!names_ok) co_return std::unexpected(std::string("invalid host name"));
  auto [hec] =
      co_await connection->tls()->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return std::unexpected("TLS failed: " + hec.message());
  co_return connection;
}

// A response read from a connection: the head, then the body in pieces.
class Response {
 public:
  explicit Response(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // Reads until the whole head is in raw_, then cuts it off; body bytes that came in the same read
  // stay in raw_ for decode(). With no framing header the mode stays UntilClose.
  asio::awaitable<std::expected<HttpResponseHead, std::string>> read_head() {
    for (;;) {
      if (auto end = find_head_end(raw_)) {
        auto head = parse_response_head(std::string_view(raw_).substr(0, *end));
        if (!head) co_return std::unexpected(head.error());
        raw_.erase(0, *end);
        // Chunked wins over a content-length when both are present, as HTTP/1.1 requires.
        if (auto te = head->header("transfer-encoding");
            te && te->find("chunked") != std::string_view::npos) {
          mode_ = Mode::Chunked;
        } else if (auto cl = head->header("content-length")) {
          std::uint64_t n = 0;
          // The whole value must be decimal digits that fit 64 bits: "12" passes, while "", "12x"
          // and an overflowing number are refused.
          const auto [ptr, err] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          if (err != std::errc{} || ptr != cl->data() + cl->size()) {
            co_return std::unexpected(std::string("invalid content-length"));
          }
          mode_ = Mode::Length;
          remaining_ = n;
        }
        // These statuses never carry a body, whatever the headers say, so this must come after the
        // framing choice and override it. Otherwise next() would wait for bytes that are not
        // coming.
        if (head->status == 204 || head->status == 304) {
          mode_ = Mode::Length;
          remaining_ = 0;
        }
        co_return std::move(*head);
      }
      if (raw_.size() > kMaxHead) co_return std::unexpected(std::string("response head too large"));
      auto [ec, n] = co_await connection_->read_some(raw_);
      if (is_end(ec)) co_return std::unexpected(std::string("connection closed before the head"));
      if (ec) co_return std::unexpected(ec.message());
    }
  }

  // Body bytes as they arrive; nullopt at the end of the body. Each read from the socket waits
  // at most `idle` (when given) and then gives the text "idle".
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next(
      std::optional<std::chrono::milliseconds> idle) {
    for (;;) {
      // Decoding comes before reading because raw_ may already hold body bytes, even the whole
      // body. Reading first could then wait on a server that has nothing more to send.
      auto decoded = decode();
      if (!decoded) co_return std::unexpected(decoded.error());
      // An empty string is never handed out: it means either that more bytes are needed or that
      // the body is over, and the mode tells which.
      if (!decoded->empty()) co_return std::optional<std::string>(std::move(*decoded));
      if (mode_ == Mode::Done) co_return std::optional<std::string>{};
      std::error_code ec;
      if (idle) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, *idle);
        // Whichever finishes first cancels the other, and both have ended before this resumes, so
        // no read is left writing into raw_.
        auto got = co_await (connection_->read_some(raw_) || timer.async_wait(use_tuple));
        // SignalingFollow::next compares against this exact text to report silence; change both
        // together.
        if (got.index() == 1) co_return std::unexpected(std::string("idle"));
        ec = std::get<0>(std::get<0>(got));
      } else {
        auto [rec, n] = co_await connection_->read_some(raw_);
        ec = rec;
      }
      if (is_end(ec)) {
        // Closing is a proper end only when no length or chunk framing was announced. decode() has
        // already emptied raw_, so going to Done loses nothing; in the other modes the body is cut
        // short.
        if (mode_ == Mode::UntilClose) {
          mode_ = Mode::Done;
          continue;
        }
        co_return std::unexpected(std::string("connection closed inside the body"));
      }
      if (ec) co_return std::unexpected(ec.message());
    }
  }

 private:
  enum class Mode { UntilClose, Length, Chunked, Done };
  // Position within the chunked framing: Size expects a size line, Data the chunk's bytes, DataEnd
  // the line break after them, and Trailer the lines up to the closing blank one.
  enum class Chunk { Size, Data, DataEnd, Trailer };

  // Takes what the raw bytes hold of the body.
  std::expected<std::string, std::string> decode() {
    std::string out;
    switch (mode_) {
      case Mode::Done:
        return out;
      case Mode::UntilClose:
        out.swap(raw_);
        return out;
      case Mode::Length: {
        // Bytes past the announced length stay in raw_ and are never handed out. A length of 0
        // reaches Done on the first call.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, raw_.size()));
        out = raw_.substr(0, n);
        raw_.erase(0, n);
        remaining_ -= n;
        if (remaining_ == 0) mode_ = Mode::Done;
        return out;
      }
      case Mode::Chunked:
        break;
    }
    for (;;) {
      if (chunk_ == Chunk::Data) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, raw_.size()));
        out.append(raw_, 0, n);
        raw_.erase(0, n);
        remaining_ -= n;
        // Bytes still missing means raw_ is used up, so the caller has to read more.
        if (remaining_ != 0) return out;
        chunk_ = Chunk::DataEnd;
      }
      const auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) {
        // Bounds a size or trailer line that never ends; chunk data is not subject to it, as it is
        // taken above without looking for a line break.
        if (raw_.size() > 1024) return std::unexpected(std::string("invalid chunk framing"));
        return out;
      }
      const std::string line = raw_.substr(0, eol);
      raw_.erase(0, eol + 2);
      if (chunk_ == Chunk::DataEnd) {
        // The bytes after a chunk must be exactly a line break; anything else means the announced
        // size and the data disagree.
        if (!line.empty()) return std::unexpected(std::string("invalid chunk framing"));
        chunk_ = Chunk::Size;
      } else if (chunk_ == Chunk::Size) {
        // Chunk extensions after ";" are dropped, and the rest must be hexadecimal throughout:
        // "1a;x=1" gives 26, while "0x10" is refused because parsing stops at the "x".
        const std::string size = line.substr(0, line.find(';'));
        std::uint64_t n = 0;
        const auto [ptr, err] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
        if (size.empty() || err != std::errc{} || ptr != size.data() + size.size()) {
          return std::unexpected(std::string("invalid chunk size"));
        }
        if (n == 0) {
          // The zero chunk ends the data but not the message. Trailer lines that follow are read
          // and discarded until the blank one.
          chunk_ = Chunk::Trailer;
        } else {
          remaining_ = n;
          chunk_ = Chunk::Data;
        }
      } else if (line.empty()) {  // the blank line after the trailers
        mode_ = Mode::Done;
        return out;
      }
    }
  }

  std::unique_ptr<Connection> connection_;
  std::string raw_;
  Mode mode_ = Mode::UntilClose;
  Chunk chunk_ = Chunk::Size;
  std::uint64_t remaining_ = 0;
};

// A null `body` sends no Content-Length, while an empty one sends "Content-Length: 0".
// "Connection: close" fits the use of one connection per request and lets the server mark the end
// of the body by closing.
std::string request_text(const HttpTarget& target, std::string_view method,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string* body) {
  std::string out =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target.target, target.host_header);
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  if (body != nullptr) out += fmt::format("Content-Length: {}\r\n", body->size());
  out += "Connection: close\r\n\r\n";
  if (body != nullptr) out += *body;
  return out;
}

struct Opened {
  std::unique_ptr<Response> response;
  HttpResponseHead head;
};

// Connects, sends and reads the head; the error text is the transport's.
asio::awaitable<std::expected<Opened, std::string>> open_request(
    HttpTarget target, std::string request, std::shared_ptr<asio::ssl::context> context) {
  // `target`, `request` and `context` are taken by value, so they live in this coroutine's frame
  // for as long as the steps below refer to them.
  auto connection = co_await connect(target, context);
  if (!connection) co_return std::unexpected(connection.error());
  auto ec = co_await (*connection)->write_all(request);
  if (ec) co_return std::unexpected("sending the request failed: " + ec.message());
  auto response = std::make_unique<Response>(std::move(*connection));
  auto head = co_await response->read_head();
  if (!head) co_return std::unexpected(head.error());
  co_return Opened{std::move(response), std::move(*head)};
}

// Runs `operation` against a timer; nullopt means the limit came first. An error held inside T
// still counts as finishing, so callers check two layers: the optional for the time-out, then the
// result. The loser is cancelled and waited for, so references given to the operation need only
// outlive this call.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation,
                                         std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(use_tuple));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// A final line feed adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A last line without a line feed is kept, unlike in SignalingFollow::next.
std::vector<std::string> split_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto lf = body.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Shared by poll_with, which builds the error texts, and answered_by_service, which recognises
// them, so the two cannot drift apart.
constexpr std::string_view kPollStatus = "poll status";
constexpr std::string_view kNotesStatus = "notes status";

struct PollTexts {
  std::string_view request;  // "poll" / "notes"
  std::string_view status;   // "poll status" / "notes status"
  std::string_view body;     // "body" / "notes"
};

// Common body of signaling_poll and signaling_notes, which differ only in look-back and error
// texts. The result is all or nothing: a failure or time-out midway drops the lines already
// received.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> poll_with(
    std::string base, std::string topic, std::uint64_t since_secs, RendezvousSettings settings,
    PollTexts texts) {
  using Result = std::expected<std::vector<std::string>, std::string>;
  auto context = client_context(settings.trust);
  if (!context) co_return std::unexpected("client: " + context.error());
  const std::string url =
      fmt::format("{}/json?poll=1&since={}s", topic_url(base, topic), since_secs);
  auto target = parse_http_url(url);
  if (!target) co_return std::unexpected(fmt::format("{}: {}", texts.request, target.error()));

  // Which step the total time-out hit.
  auto in_body = std::make_shared<bool>(false);
  // The lambda captures nothing and takes its data as parameters, because parameters are copied
  // into the coroutine's frame and captures are not.
  auto run = [](HttpTarget target, std::shared_ptr<asio::ssl::context> context,
                RendezvousSettings settings, PollTexts texts,
                std::shared_ptr<bool> in_body) -> asio::awaitable<Result> {
    auto opened = co_await open_request(target, request_text(target, "GET", {}, nullptr), context);
    if (!opened) co_return std::unexpected(fmt::format("{}: {}", texts.request, opened.error()));
    if (opened->head.status < 200 || opened->head.status > 299) {
      co_return std::unexpected(fmt::format("{}: {}", texts.status, opened->head.status));
    }
    *in_body = true;
    std::string body;
    for (;;) {
      // No idle limit is needed here, since the total request_timeout covers the body too.
      auto piece = co_await opened->response->next(std::nullopt);
      if (!piece) co_return std::unexpected(fmt::format("{}: {}", texts.body, piece.error()));
      if (!*piece) break;
      body += **piece;
      // Checked after each piece is added, so an answer of exactly max_body bytes passes and one
      // byte more fails.
      if (body.size() > settings.max_body) {
        co_return std::unexpected(fmt::format("{}: too large", texts.body));
      }
    }
    co_return split_lines(body);
  };
  auto outcome =
      co_await within(run(*target, *context, settings, texts, in_body), settings.request_timeout);
  if (!outcome) {
    // The flag outlives the cancelled coroutine and tells how far it got: a poll gives "poll:
    // timed out" before a 2xx head and "body: timed out" after it. The mailbox form uses "notes"
    // for both.
    co_return std::unexpected(fmt::format("{}: timed out", *in_body ? texts.body : texts.request));
  }
  co_return std::move(*outcome);
}

}  // namespace

// The topic is inserted as given, without escaping, so it must already be fit for a URL path. All
// trailing slashes go: "x//" and "t" give "x/t".
std::string topic_url(std::string_view base, std::string_view topic) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, topic);
}

// Success means a 2xx head arrived; the answer's body is not read. A time-out does not tell
// whether the service took the message, since it can strike after sending, so a caller that
// retries may publish twice.
asio::awaitable<std::expected<void, std::string>> signaling_publish(std::string base,
                                                                    std::string topic,
                                                                    std::string body,
                                                                    RendezvousSettings settings) {
  using Result = std::expected<void, std::string>;
  auto context = client_context(settings.trust);
  if (!context) co_return std::unexpected("client: " + context.error());
  auto target = parse_http_url(topic_url(base, topic));
  if (!target) co_return std::unexpected("publish: " + target.error());
  const std::string request =
      request_text(*target, "POST", {{"Content-Type", "text/plain"}, {"Cache", "yes"}}, &body);
  auto run = [](HttpTarget target, std::string request,
                std::shared_ptr<asio::ssl::context> context) -> asio::awaitable<Result> {
    auto opened = co_await open_request(target, std::move(request), context);
    if (!opened) co_return std::unexpected("publish: " + opened.error());
    if (opened->head.status < 200 || opened->head.status > 299) {
      co_return std::unexpected(fmt::format("publish status: {}", opened->head.status));
    }
    co_return Result{};
  };
  auto outcome = co_await within(run(*target, request, *context), settings.request_timeout);
  if (!outcome) co_return std::unexpected(std::string("publish: timed out"));
  co_return *outcome;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> signaling_poll(
    std::string base, std::string topic, std::uint64_t since_secs, RendezvousSettings settings) {
  // Not a coroutine itself: the arguments move into poll_with's frame, so the returned awaitable
  // refers to nothing here.
  return poll_with(std::move(base), std::move(topic), since_secs, std::move(settings),
                   {"poll", kPollStatus, "body"});
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> signaling_notes(
    std::string base, std::string topic, RendezvousSettings settings) {
  return poll_with(std::move(base), std::move(topic), 3600, std::move(settings),
                   {"notes", kNotesStatus, "notes"});
}

bool answered_by_service(std::string_view error) {
  for (const std::string_view status : {kPollStatus, kNotesStatus}) {
    // The colon must follow the prefix directly: "poll status: 503" matches, "poll: timed out"
    // does not. Publish and follow status errors do not match either.
    if (error.size() > status.size() && error.starts_with(status) && error[status.size()] == ':')
      return true;
  }
  return false;
}

// Lives on the heap so that a SignalingFollow can be moved without moving the buffer or the
// connection. Once `ended` is set, `response` is no longer used.
struct SignalingFollow::State {
  std::unique_ptr<Response> response;
  std::chrono::milliseconds idle{0};
  std::size_t max_line = 0;
  std::string pending;
  std::optional<std::string> ended;
};

SignalingFollow::SignalingFollow() : state_(std::make_shared<State>()) {
  // Setting the ending at once keeps next() from reaching the null `response`.
  state_->ended = "follow: ended";
}
SignalingFollow::SignalingFollow(std::shared_ptr<State> state) : state_(std::move(state)) {}
SignalingFollow::~SignalingFollow() = default;
SignalingFollow::SignalingFollow(SignalingFollow&&) noexcept = default;
SignalingFollow& SignalingFollow::operator=(SignalingFollow&&) noexcept = default;

// Calls must not overlap, as they share the pending bytes and the connection, and a moved-from
// object has no state to read. Complete lines are delivered before an ending, because reading
// starts only once `pending` holds no line feed; an unfinished last line is dropped.
asio::awaitable<std::expected<std::string, std::string>> SignalingFollow::next() {
  State& s = *state_;
  for (;;) {
    if (s.ended) co_return std::unexpected(*s.ended);
    if (const auto lf = s.pending.find('\n'); lf != std::string::npos) {
      std::string line = s.pending.substr(0, lf);
      s.pending.erase(0, lf + 1);
      co_return line;
    }
    // Reached only when no line feed is held, so this bounds the unfinished line. A longer line
    // still passes if its line feed arrives in the piece that crosses the limit.
    if (s.pending.size() > s.max_line) {
      s.ended = "follow: line too long";
      continue;
    }
    // The idle limit starts anew with each socket read, so a stream may run for as long as
    // something keeps arriving.
    auto piece = co_await s.response->next(s.idle);
    if (!piece) {
      s.ended =
          piece.error() == "idle" ? std::string("follow: silent") : "follow: " + piece.error();
    } else if (!*piece) {
      s.ended = "follow: ended";
    } else {
      s.pending += **piece;
    }
  }
}

// No total limit applies, because the stream is meant to stay open: set-up has its own time-outs,
// and afterwards only `idle_timeout` ends a silent stream.
asio::awaitable<std::expected<SignalingFollow, std::string>> signaling_follow(
    std::string base, std::string topic, std::uint64_t since_secs,
    std::chrono::milliseconds idle_timeout, RendezvousSettings settings) {
  auto context = client_context(settings.trust);
  if (!context) co_return std::unexpected("client: " + context.error());
  const std::string url = fmt::format("{}/json?since={}s", topic_url(base, topic), since_secs);
  auto target = parse_http_url(url);
  if (!target) co_return std::unexpected("follow: " + target.error());

  // The outer optional is empty on a time-out and the inner expected holds the connect error,
  // hence the two checks and the double dereference further down.
  auto connection = co_await within(connect(*target, *context), settings.connect_timeout);
  if (!connection) co_return std::unexpected(std::string("follow: connect timed out"));
  if (!*connection) co_return std::unexpected("follow: " + connection->error());
  auto ec = co_await (**connection)->write_all(request_text(*target, "GET", {}, nullptr));
  if (ec) co_return std::unexpected("follow: " + ec.message());
  auto response = std::make_unique<Response>(std::move(**connection));
  auto head = co_await within(response->read_head(), settings.head_timeout);
  if (!head) co_return std::unexpected(std::string("follow: timed out"));
  if (!*head) co_return std::unexpected("follow: " + head->error());
  if ((*head)->status < 200 || (*head)->status > 299) {
    co_return std::unexpected(fmt::format("follow status: {}", (*head)->status));
  }
  // Moving the Response keeps body bytes that arrived with the head, so the first lines are not
  // lost. The two limits are copied because `settings` ends with this coroutine.
  auto state = std::make_shared<SignalingFollow::State>();
  state->response = std::move(response);
  state->idle = idle_timeout;
  state->max_line = settings.max_line;
  co_return SignalingFollow(std::move(state));
}

}  // namespace vovere::net::discovery
