/*
 * Runs QUIC connections over one UDP socket, with ngtcp2 as the protocol engine and GnuTLS for the
 * handshake. Endpoint receives datagrams, finds the Connection by destination id or admits a new
 * one, and sends batches, queueing them while the socket would block. Connection feeds packets to
 * its engine; the engine's callbacks update phase and stream state and wake coroutines waiting on
 * a Signal, which then re-check that state. Writes queue chunks that flush turns into packets. The
 * state has no locks, so the work belongs on one executor without parallel handlers. Public
 * handles forward to these two classes.
 */
#include "net/quic/quic_endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/log.hpp"
#include "net/quic/quic_tls_native.hpp"

namespace vovere::net {

// Nanoseconds of a clock that never steps back, the unit ngtcp2 counts its timestamps in. bind
// falls back to it when the caller passes no clock. Deadlines are compared through
// Endpoint::clock; only the asio timer sleeps real time.
QuicClock quic_steady_clock() {
  return [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
}

namespace quic_detail {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using udp = asio::ip::udp;

// Length of the connection ids this side issues. Short-header packets carry no id length, so
// handle_datagram decodes them with this constant; another length in one place would make lookups
// in by_cid miss.
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kPacketBuffer = 1500;
// Fairness limits: a flush yields to the executor after this many packets and posts itself again,
// and one wake of the receive loop takes at most kDatagramsPerWake messages, so one busy
// connection cannot hold up the others.
constexpr int kPacketsPerFlush = 64;
constexpr int kDatagramsPerWake = 256;
// One send of several packets of one size (the last may be shorter): at most this many and
// at most kMaxBatchBytes in all.
constexpr std::size_t kMaxBatchPackets = 44;
// The whole batch must fit one UDP send, which tops out below 65536 bytes. With 1500-byte packets
// this limit cuts first: 43 packets make 64500 bytes and a 44th would make 66000. With 1200-byte
// packets the count limit cuts first, at 52800 bytes.
constexpr std::size_t kMaxBatchBytes = 65000;
// Datagrams taken by one receive call; each buffer holds a whole coalesced receive.
constexpr unsigned kReceiveSlots = 8;
constexpr std::size_t kReceiveSlotBytes = 65536;
constexpr std::size_t kMaxQueuedSends = 4096;
constexpr std::size_t kMaxVecs = 16;
constexpr int kSocketBuffer = 8 << 20;
// Buffers of acknowledged stream data kept for the next frames to be sent: large ones only,
// few of them and few bytes in all.
constexpr std::size_t kMinSpareBuffer = 64u << 10;
constexpr std::size_t kMaxSpareBuffers = 8;
constexpr std::size_t kMaxSpareBytes = 8u << 20;
// Due expiries handled by a post in a row before a timer is used again.
constexpr unsigned kDuePostsInARow = 16;
constexpr std::size_t kRetrySecretLen = 32;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
  return cid;
}

udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

// The source IP address of a datagram, without the port.
std::string source_key(const udp::endpoint& from) {
  const auto address = from.address();
  // Four bytes for IPv4 and sixteen for IPv6, so keys of the two families cannot collide. With the
  // port left out, a host that uses many ports still counts as one source in half_open_by_source.
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

// Level-triggered wake-up of the coroutines of one executor; waiters re-check their condition.
class Signal {
 public:
  // The timer never expires by itself, so a wait ends only when notify cancels it or the coroutine
  // is cancelled.
  explicit Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}
  // False when the waiting coroutine was cancelled.
  asio::awaitable<bool> wait() {
    // notify reaches only waits that are already pending and leaves nothing behind for later ones.
    // Callers therefore test their condition first and wait with no suspension in between;
    // otherwise a change could go unnoticed. Both ways of ending look alike as an error code, so
    // the coroutine's own cancellation state tells them apart.
    co_await timer_.async_wait(use_tuple);
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

class Connection;

// Owns the socket, the tables of connections and the send queue. A live connection is held in
// `connections` and under each of its ids in by_cid, and itself holds the endpoint, so the two
// keep each other alive until terminate or close_all takes the entries out. receive_loop also
// holds the endpoint, which is why dropping the last handle must go through close_all.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(asio::any_io_executor ex, udp::socket socket,
           std::shared_ptr<const QuicTlsConfig> server, std::shared_ptr<const QuicTlsConfig> client,
           QuicSettings settings, QuicClock clock)
      : executor(ex),
        socket(std::move(socket)),
        server(std::move(server)),
        client(std::move(client)),
        settings(settings),
        clock(std::move(clock)),
        incoming_signal(ex) {
    // A fresh secret for each endpoint: Retry tokens sealed by an earlier one fail verification
    // here.
    gnutls_rnd(GNUTLS_RND_KEY, retry_secret.data(), retry_secret.size());
  }

  void start();
  void adopt(const std::shared_ptr<Connection>& conn) { connections[conn.get()] = conn; }
  void register_cid(const std::string& key, const std::shared_ptr<Connection>& conn) {
    by_cid[key] = conn;
  }
  void unregister_cid(const std::string& key) { by_cid.erase(key); }
  void forget(Connection* conn);
  void send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  // Packets back to back in `data`, each `segment` bytes but the last: one system call where
  // the kernel segments (UDP GSO), else one sendmmsg.
  void send_batch(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);
  // Enables segmentation offload and coalesced receives where the kernel has them.
  void enable_offloads();
  void close_all();
  // A copy of `data` in a buffer that held acknowledged stream data before, when one fits:
  // fresh large allocations cost a page fault per page.
  core::Bytes copy_for_send(core::ByteView data);
  void recycle(core::Bytes buffer);
  // Half-open bookkeeping of inbound connections (see QuicSettings), oldest first.
  std::list<Connection*>::iterator hold_half_open(const std::string& source, Connection* conn);
  void release_half_open(const std::string& source, std::list<Connection*>::iterator place);
  // Closes the oldest half-open connection to make room; false when there is none.
  bool evict_oldest_half_open();

  asio::any_io_executor executor;
  udp::socket socket;
  udp::endpoint local_endpoint;
  core::SocketAddr local_addr;
  std::shared_ptr<const QuicTlsConfig> server;
  std::shared_ptr<const QuicTlsConfig> client;
  QuicSettings settings;
  QuicClock clock;
  // Several keys may lead to one connection: its own id, the id the client chose first, and those
  // issued through cb_new_cid.
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  // Inbound connections not yet taken by QuicEndpoint::accept; some may still be in their
  // handshake or already refused.
  std::deque<std::shared_ptr<Connection>> incoming;
  Signal incoming_signal;
  bool closed = false;
  // Equals the length of half_open_order and the sum of the counts in half_open_by_source;
  // hold_half_open and release_half_open change the three together.
  std::size_t half_open = 0;
  std::unordered_map<std::string, std::size_t> half_open_by_source;
  std::list<Connection*> half_open_order;
  std::array<std::uint8_t, kRetrySecretLen> retry_secret{};

 private:
  struct PendingSend {
    udp::endpoint to;
    core::Bytes data;
    std::size_t segment = 0;  // 0: one datagram
  };
  // False when the socket would block; other failures lose the datagrams (QUIC's recovery
  // resends what mattered).
  bool transmit(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                std::size_t segment);
  bool transmit_each(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                     std::size_t segment);
  void dispatch(const std::uint8_t* data, std::size_t len, std::size_t segment,
                const udp::endpoint& from, std::vector<std::shared_ptr<Connection>>& touched);

  asio::awaitable<void> receive_loop();
  void handle_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                       std::vector<std::shared_ptr<Connection>>& touched);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to);
  // An Initial for no known connection; may create one.
  std::shared_ptr<Connection> admit(const std::uint8_t* data, std::size_t len,
                                    const udp::endpoint& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void send_invalid_token_close(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void wait_writable();
  void drain_sends();

  std::deque<PendingSend> send_queue_;
  bool waiting_writable_ = false;
  std::vector<core::Bytes> spare_;
  std::size_t spare_bytes_ = 0;
  bool gso_ = false;
};

// State of one stream as the application and the engine see it. In the sending direction the
// offsets obey chunks_offset <= sent <= queued: with 100 bytes queued, 60 handed over and an
// acknowledged first chunk of 40, they read 40, 60 and 100. In the receiving direction rx_buffered
// equals rx.size() - rx_pos, the bytes for which no credit was given back yet.
struct Stream {
  bool local = false;
  // Sending direction: queued chunks stay until the peer acknowledged them.
  std::deque<core::Bytes> chunks;
  std::uint64_t chunks_offset = 0;  // stream offset of chunks.front()
  std::uint64_t queued = 0;         // bytes queued by the application
  std::uint64_t sent = 0;           // bytes handed to the engine
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_closed = false;
  std::optional<std::uint64_t> stop_code;
  // Receiving direction.
  // Where a waiting read_exact wants its next bytes: arriving data goes there directly while
  // nothing is buffered before it.
  std::uint8_t* reader_dst = nullptr;
  std::size_t reader_room = 0;
  std::size_t reader_got = 0;
  // Bytes not read yet: rx from rx_pos on.
  core::Bytes rx;
  std::size_t rx_pos = 0;
  std::uint64_t rx_buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  // The application is done with it; the entry goes once the engine closed it too.
  bool released = false;
  bool engine_closed = false;

  // A FIN alone counts as pending, so finishing without further data still produces a frame: sent
  // equal to queued, with fin_queued set and fin_sent not, gives true.
  bool has_pending_send() const {
    return !send_closed && (sent < queued || (fin_queued && !fin_sent));
  }
};

// One QUIC connection: the ngtcp2 engine, its GnuTLS session, the streams and the timer. Packets
// enter through on_packet and leave through flush, and due times arrive in on_timer; any of the
// three may end in send_close, enter_draining or terminate. It must be owned by a shared_ptr, as
// the handlers it posts and the id table take references to it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The order matters, since lost() tests phase_ >= Closing. Closing still repeats its own close
  // to late packets, Draining sends nothing, and Closed means the endpoint has let go of the
  // connection. Packets are read and written by the engine only in Handshake and Open.
  enum class Phase : std::uint8_t { Handshake, Open, Closing, Draining, Closed };

  Connection(std::shared_ptr<Endpoint> ep, std::shared_ptr<const QuicTlsConfig> tls,
             const udp::endpoint& remote, bool server)
      : ep_(std::move(ep)),
        tls_(std::move(tls)),
        server_(server),
        remote_endpoint_(remote),
        timer_(ep_->executor),
        signal_(ep_->executor) {
    std::memcpy(&local_sa_, ep_->local_endpoint.data(), ep_->local_endpoint.size());
    local_len_ = static_cast<socklen_t>(ep_->local_endpoint.size());
    std::memcpy(&remote_sa_, remote.data(), remote.size());
    remote_len_ = static_cast<socklen_t>(remote.size());
    remote_addr_ = core::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&remote_sa_))
                       .value_or(core::SocketAddr::unspecified_v4());
    // Peer-opened bidirectional streams: client ids are 0 mod 4, server ids 1 mod 4.
    next_accept_ = server ? 0 : 1;
  }

  // The engine goes first, as it holds the session as its native TLS handle. Either pointer is
  // null when setup stopped before creating it.
  ~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  bool init_client(std::string& error);
  // `retry_odcid`: the client's first destination id, taken from a verified Retry token.
  bool init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid, std::string& error);
  // Counts this inbound connection as half-open at the endpoint until its handshake
  // completes or it ends.
  void hold_half_open(std::string source);

  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void flush();
  void schedule_flush();
  void close_by_app(std::uint64_t code);
  void close_now(const std::string& reason, NetError::Cause cause = NetError::Cause::None);

  bool lost() const { return phase_ >= Phase::Closing; }
  bool terminated() const { return phase_ == Phase::Closed; }
  bool established() const { return phase_ == Phase::Open; }
  bool confirmed() const { return confirmed_; }
  // A close went out: the peer was told why (a refused handshake, say).
  bool sent_close() const { return sent_close_; }
  const std::string& reason() const { return reason_; }
  NetError::Cause cause() const { return cause_; }
  const core::SocketAddr& remote_addr() const { return remote_addr_; }
  const std::optional<std::vector<core::Bytes>>& peer_certificates() const { return peer_certs_; }
  Signal& signal() { return signal_; }
  asio::any_io_executor executor() const { return ep_->executor; }
  Endpoint& endpoint() const { return *ep_; }
  bool touched = false;

  // Application operations (see QuicConnection).
  asio::awaitable<std::expected<QuicStreamId, std::string>> open_bi();
  asio::awaitable<std::expected<QuicStreamId, std::string>> accept_bi();
  asio::awaitable<std::expected<void, QuicWriteError>> write(QuicStreamId id, core::Bytes data);
  asio::awaitable<std::expected<void, QuicWriteError>> finish(QuicStreamId id);
  asio::awaitable<std::expected<void, QuicWriteError>> write_and_finish(
      QuicStreamId id, std::vector<core::Bytes> parts);
  asio::awaitable<std::expected<void, QuicReadError>> read_exact(QuicStreamId id,
                                                                 std::span<std::uint8_t> out);
  void release(QuicStreamId id);

 private:
  bool setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
             const ngtcp2_cid* original_dcid, const ngtcp2_pkt_hd* retried, std::string& error);
  void release_half_open();
  std::uint64_t now() const { return ep_->clock(); }
  // Takes no copy: the path points into local_sa_ and `remote`, so `remote` must outlive the
  // engine call.
  ngtcp2_path path_to(const sockaddr_storage& remote, socklen_t len) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
    path.local.addrlen = local_len_;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote));
    path.remote.addrlen = len;
    return path;
  }
  void add_cid(const std::uint8_t* data, std::size_t len);
  void remove_cid(const std::uint8_t* data, std::size_t len);
  void handle_engine_error(int rv);
  void send_close(const ngtcp2_connection_close_error& ccerr, std::string reason);
  void enter_draining();
  void terminate(std::string reason);
  void arm_timer();
  void on_timer();
  std::string peer_close_text();
  Stream* stream(QuicStreamId id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }
  // The entry of a peer-opened stream, created on first sight; nullptr for one long gone.
  Stream* remote_stream(QuicStreamId id);
  void credit(QuicStreamId id, std::uint64_t n, bool stream_level);
  void erase_if_done(QuicStreamId id);
  bool engine_usable() const {
    return conn_ && (phase_ == Phase::Handshake || phase_ == Phase::Open);
  }

  // ngtcp2 callbacks.
  static void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                        void* user);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int cb_handshake_completed(ngtcp2_conn*, void* user);
  static int cb_handshake_confirmed(ngtcp2_conn*, void* user);
  static int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void*);
  static int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*);
  static int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void*);
  static int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user,
                                    void*);
  static int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void*);
  static int cb_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user);
  static int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user,
                                       void*);

  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<const QuicTlsConfig> tls_;
  bool server_;
  udp::endpoint remote_endpoint_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_len_ = 0;
  core::SocketAddr remote_addr_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> cid_keys_;

  Phase phase_ = Phase::Handshake;
  bool confirmed_ = false;
  std::string reason_;
  NetError::Cause cause_ = NetError::Cause::None;
  std::string local_error_;
  std::uint8_t local_alert_ = 0;
  std::optional<std::vector<core::Bytes>> peer_certs_;
  core::Bytes close_packet_;
  unsigned close_answers_ = 0;
  bool sent_close_ = false;
  std::uint64_t period_end_ = 0;
  // Inbound and not yet through its handshake: counted at the endpoint under this source.
  std::optional<std::string> half_open_source_;
  std::list<Connection*>::iterator half_open_place_;
  // Finite only for an inbound connection still in its handshake.
  std::uint64_t handshake_deadline_ = UINT64_MAX;

  asio::steady_timer timer_;
  // Due time of the pending timer; zero when none is set.
  std::uint64_t armed_expiry_ = 0;
  bool expiry_posted_ = false;
  unsigned due_posts_ = 0;
  bool flush_posted_ = false;
  Signal signal_;

  std::map<QuicStreamId, Stream> streams_;
  // Peer-opened ids below this were handed out already; remote_stream relies on that to tell a
  // finished stream from a new one.
  QuicStreamId next_accept_;
};

// ---------------------------------------------------------------------------------------------
// Connection set-up

bool Connection::setup(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                       const ngtcp2_cid* original_dcid, const ngtcp2_pkt_hd* retried,
                       std::string& error) {
  // Both roles share one callback table except for the Initial keys and Retry: a server derives
  // its Initial keys when the client's first packet arrives, a client before it sends one, and
  // only a client can receive a Retry. The crypto callbacks are ngtcp2's ready-made ones; the cb_
  // functions of this class carry the events into its own state.
  ngtcp2_callbacks cb{};
  if (server_) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.acked_stream_data_offset = cb_acked;
  cb.extend_max_local_streams_bidi = cb_extend_max_streams;
  cb.extend_max_stream_data = cb_extend_max_stream_data;

  const QuicSettings& s = ep_->settings;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // Random loss on a long path cuts a loss-based window again and again (a 5 MiB attachment
  // took over three times as long as on TCP); BBR follows the measured rate and round trip.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  if (server_) {
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(s.server_handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    handshake_deadline_ = settings.initial_ts + settings.handshake_timeout;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Nobody writes back on the streams this side opens.
  params.initial_max_stream_data_bidi_local = 0;
  // The windows are granted once here and topped up by credit() as the application reads, so they
  // bound what a peer can have sent without it being read.
  params.initial_max_stream_data_bidi_remote = s.stream_receive_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = s.connection_receive_window;
  params.initial_max_streams_bidi = s.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(s.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // The client compares this id with the one it first addressed. After a Retry it is the id from
  // the token, not the one in the current packet.
  if (original_dcid) params.original_dcid = *original_dcid;
  if (retried) {
    // The client came back with the token of our Retry, sent from the id it now addresses.
    params.retry_scid = retried->dcid;
    params.retry_scid_present = 1;
    settings.token = retried->token;
  }

  ngtcp2_path path = path_to(remote_sa_, remote_len_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings,
                                            &params, nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings,
                                            &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    error = ngtcp2_strerror(rv);
    return false;
  }
  session_ = new_tls_session(*tls_, error);
  if (!session_) return false;
  // The crypto helpers get only the GnuTLS session. They follow its pointer to conn_ref_, and this
  // function leads on to the engine, so conn_ref_ must keep its address.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (s.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(s.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  }
  // Comes last and needs shared_from_this, so setup cannot run from the constructor.
  add_cid(scid.data, scid.datalen);
  return true;
}

// The client picks a random destination id for its first Initial, from which both sides derive the
// Initial keys. Packets coming back carry scid, which setup registers.
bool Connection::init_client(std::string& error) {
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(kCidLen);
  return setup(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, nullptr, error);
}

bool Connection::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid,
                             std::string& error) {
  ngtcp2_cid scid = random_cid(kCidLen);
  // Without a Retry hd.dcid is the client's first choice; with one it is the id our Retry named.
  const ngtcp2_cid* original = retry_odcid ? retry_odcid : &hd.dcid;
  if (!setup(hd.scid, scid, hd.version, original, retry_odcid ? &hd : nullptr, error)) {
    return false;
  }
  // Retransmitted Initials still carry the id the client chose.
  add_cid(hd.dcid.data, hd.dcid.datalen);
  return true;
}

void Connection::hold_half_open(std::string source) {
  // Goes first, since the next line moves `source` away.
  half_open_place_ = ep_->hold_half_open(source, this);
  half_open_source_ = std::move(source);
}

void Connection::release_half_open() {
  // Called when the handshake completes and again from terminate; the emptied optional makes the
  // second call do nothing, so the counts drop once.
  if (!half_open_source_) return;
  ep_->release_half_open(*half_open_source_, half_open_place_);
  half_open_source_.reset();
  handshake_deadline_ = UINT64_MAX;
}

void Connection::add_cid(const std::uint8_t* data, std::size_t len) {
  std::string key = cid_key(data, len);
  ep_->register_cid(key, shared_from_this());
  cid_keys_.push_back(std::move(key));
}

void Connection::remove_cid(const std::uint8_t* data, std::size_t len) {
  std::string key = cid_key(data, len);
  auto it = std::find(cid_keys_.begin(), cid_keys_.end(), key);
  if (it == cid_keys_.end()) return;
  cid_keys_.erase(it);
  ep_->unregister_cid(key);
}

// ---------------------------------------------------------------------------------------------
// Packets, timers, closing

void Connection::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (phase_ == Phase::Closing) {
    // Repeat the close for the first few datagrams that still arrive, then stay silent: a
    // peer that keeps sending is not answered datagram for datagram.
    if (!close_packet_.empty() && close_answers_ < ep_->settings.max_close_answers) {
      ++close_answers_;
      ep_->send(from, close_packet_.data(), close_packet_.size());
    }
    return;
  }
  if (!engine_usable()) return;
  sockaddr_storage remote{};
  std::memcpy(&remote, from.data(), from.size());
  // The sender's address goes in with each packet, so the engine itself notices when a peer's
  // address changes; flush then sends to the path the engine picks.
  ngtcp2_path path = path_to(remote, static_cast<socklen_t>(from.size()));
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now());
  if (rv != 0) handle_engine_error(rv);
}

// Sorts an engine error into three ways out. A close from the peer leads to draining; a dropped,
// idle or late connection ends without a packet; everything else is told to the peer in a close. A
// failing callback leaves local_alert_ and local_error_ behind and returns
// NGTCP2_ERR_CALLBACK_FAILURE, which comes back here as the result of the engine call, outside the
// callback.
void Connection::handle_engine_error(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string reason;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate("connection dropped");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate("timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate("handshake timed out");
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (local_alert_ != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, local_alert_, nullptr,
                                                                    0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      reason = local_error_.empty() ? std::string(ngtcp2_strerror(rv)) : local_error_;
      break;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      reason = fmt::format("TLS handshake failed: {}", alert_text(alert));
      break;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      reason = ngtcp2_strerror(rv);
      break;
  }
  send_close(ccerr, std::move(reason));
}

// Turns the close the engine received into a reason and, as a side effect, sets cause_ to GivenUp
// where the peer's application ended the connection. An error in the TLS range carries the alert
// in its low byte: 0x178 minus 0x100 is alert 0x78, or 120.
std::string Connection::peer_close_text() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string detail;
  if (ccerr.reasonlen > 0) {
    std::string text(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    for (char& c : text) {
      // The text comes from the peer and ends up in reason(), so anything outside printable ASCII
      // becomes a question mark.
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    detail = fmt::format(" ({})", text);
  }
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    cause_ = NetError::Cause::GivenUp;
    return fmt::format("closed by peer: error {}{}", ccerr.error_code, detail);
  }
  // An application close sent before the handshake ended travels as this transport code:
  // the dialler gave the connection up (a lost QUIC/TCP race, say).
  if (ccerr.error_code == NGTCP2_APPLICATION_ERROR) {
    cause_ = NetError::Cause::GivenUp;
    return fmt::format("closed by peer during the handshake{}", detail);
  }
  if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    return fmt::format(
        "aborted by peer: {}{}",
        alert_text(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR)), detail);
  }
  return fmt::format("aborted by peer: transport error {}{}", ccerr.error_code, detail);
}

// Writes a close packet and moves to Closing, where on_packet can repeat it. Three cases go
// otherwise: without a usable engine nothing happens, when no packet can be written the connection
// ends at once, and an unfinished inbound handshake ends right after the send. reason_ is set
// before either terminate, which keeps an existing text.
void Connection::send_close(const ngtcp2_connection_close_error& ccerr, std::string reason) {
  if (!engine_usable()) return;
  auto self = shared_from_this();
  std::array<std::uint8_t, kPacketBuffer> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                      &ccerr, now());
  reason_ = std::move(reason);
  if (n <= 0) {
    terminate(reason_);
    return;
  }
  ep_->send(to_endpoint(ps.path.remote), buf.data(), static_cast<std::size_t>(n));
  sent_close_ = true;
  if (half_open_source_) {
    // An inbound attempt that never got through its handshake keeps no closing state.
    terminate(reason_);
    return;
  }
  close_packet_.assign(buf.data(), buf.data() + n);
  phase_ = Phase::Closing;
  // Three probe timeouts, so that packets already under way still meet this state: with a timeout
  // of 100 ms it lasts 300 ms.
  period_end_ = now() + 3 * ngtcp2_conn_get_pto(conn_);
  signal_.notify();
  arm_timer();
}

// The peer closed, so no answer is sent; the state only waits out three probe timeouts. Waiting
// coroutines are woken at once and see lost(), before the connection leaves the endpoint's tables.
void Connection::enter_draining() {
  if (!engine_usable()) return;
  reason_ = peer_close_text();
  phase_ = Phase::Draining;
  period_end_ = now() + 3 * ngtcp2_conn_get_pto(conn_);
  signal_.notify();
  arm_timer();
}

// The one place that reaches Closed and takes the connection out of the endpoint; a second call
// returns at once. `self` is needed because dropping the ids and the table entry may release the
// last other reference while this function still runs. The first reason wins: after send_close
// stored one, a later text is ignored.
void Connection::terminate(std::string reason) {
  if (phase_ == Phase::Closed) return;
  auto self = shared_from_this();
  if (reason_.empty()) reason_ = std::move(reason);
  phase_ = Phase::Closed;
  release_half_open();
  timer_.cancel();
  for (const auto& key : cid_keys_) ep_->unregister_cid(key);
  cid_keys_.clear();
  ep_->forget(this);
  signal_.notify();
}

// Does nothing once the connection is closing, so an explicit close followed by the one from
// ConnectionUse sends a single new close, with the code of the first call.
void Connection::close_by_app(std::uint64_t code) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  send_close(ccerr, "closed");
}

// Tells the peer if it still can, then skips the closing period: send_close may have entered
// Closing, and terminate ends it directly. The cause is kept only when neither a reason nor a
// cause was recorded before, so a peer's own close is not relabelled.
void Connection::close_now(const std::string& reason, NetError::Cause cause) {
  auto self = shared_from_this();
  if (reason_.empty() && cause_ == NetError::Cause::None) cause_ = cause;
  if (engine_usable()) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    send_close(ccerr, reason);
  }
  terminate(reason);
}

// Works out the next due time from the engine, or from period_end_ while closing, and arranges for
// on_timer to run then. Example: with a timer armed for 50, a new due time of 80 changes nothing,
// while one of 30 arms it again, which cancels the pending wait.
void Connection::arm_timer() {
  if (phase_ == Phase::Closed) return;
  std::uint64_t expiry = engine_usable() ? ngtcp2_conn_get_expiry(conn_) : period_end_;
  if (phase_ == Phase::Handshake) expiry = std::min(expiry, handshake_deadline_);
  // A timer already set for earlier stays: when it fires, on_timer finds nothing due and sets
  // it again. Moving it later at every flush would cost a system call each time.
  if (armed_expiry_ != 0 && expiry >= armed_expiry_) return;
  if (expiry == UINT64_MAX) return;
  std::uint64_t t = now();
  // The cap breaks a chain of posts: if something is still due after 16 of them, a timer with zero
  // delay is used and the counter starts again.
  if (expiry <= t && due_posts_ < kDuePostsInARow) {
    // Already due (an acknowledgement, say): run it after what is queued, without a timer.
    ++due_posts_;
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(ep_->executor, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_timer();
      });
    }
    return;
  }
  due_posts_ = 0;
  armed_expiry_ = expiry;
  timer_.expires_after(std::chrono::nanoseconds(expiry > t ? expiry - t : 0));
  // A weak reference, so a pending timer does not keep an abandoned connection alive. A wait
  // cancelled by a new arming leaves armed_expiry_ alone, since by then it holds the new due time.
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->armed_expiry_ = 0;
      self->on_timer();
    }
  });
}

// Runs for a timer or a posted expiry, possibly before anything is due. In the closing phases it
// either waits on or ends the connection. Otherwise the engine handles whatever has expired, and
// the flush that follows sends what came of it and arms the next timer.
void Connection::on_timer() {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now() < period_end_) {
      arm_timer();
    } else {
      terminate(reason_);
    }
    return;
  }
  if (!engine_usable()) return;
  if (phase_ == Phase::Handshake && now() >= handshake_deadline_) {
    // Nobody finished the handshake: drop the state without a word.
    terminate("handshake timed out");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now());
  if (rv != 0) {
    handle_engine_error(rv);
    return;
  }
  flush();
}

void Connection::schedule_flush() {
  // One post covers all requests made before it runs. The flag is cleared ahead of flush, so that
  // flush itself can ask for another round when it stops at kPacketsPerFlush.
  if (flush_posted_ || !engine_usable()) return;
  flush_posted_ = true;
  asio::post(ep_->executor, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

// Asks the engine for packets until it has nothing it may send or kPacketsPerFlush are out. Each
// round offers data of one stream at most; the engine may answer that the packet still has room,
// and then the next round can add another stream's data to the same packet. Finished packets
// collect in `batch` and go out together. Engine callbacks must not call this, as it enters the
// engine; they use schedule_flush.
void Connection::flush() {
  if (!engine_usable()) return;
  auto self = shared_from_this();
  // Room for the largest packet this side may send, so that path MTU probes fit; the engine
  // keeps ordinary packets to what the path is known to carry.
  const std::size_t max_size =
      std::min(kPacketBuffer, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // Packets of one size go out together; a shorter one ends the batch.
  std::array<std::uint8_t, kMaxBatchPackets * kPacketBuffer> batch;
  std::size_t batch_len = 0;
  std::size_t batch_count = 0;
  std::size_t segment = 0;
  bool batch_closed = false;
  udp::endpoint batch_to;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const auto send_batch = [&] {
    if (batch_count == 0) return;
    ep_->send_batch(batch_to, batch.data(), batch_len, segment);
    batch_len = batch_count = segment = 0;
    batch_closed = false;
  };
  ngtcp2_pkt_info pi{};
  const std::uint64_t ts = now();
  // Streams the engine refused during this flush. They are passed over from here on, else the loop
  // would pick the same one for ever.
  std::vector<QuicStreamId> blocked;
  bool progressed = false;
  int packets = 0;

  for (;;) {
    // Lower stream ids first, so a message goes out before the ones opened after it.
    Stream* s = nullptr;
    QuicStreamId sid = -1;
    const bool data_credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
    for (auto& [id, st] : streams_) {
      if (!st.has_pending_send()) continue;
      if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
      // With no connection-level credit left, a stream whose bytes are all handed over may still
      // send its FIN, which costs no credit.
      if (!data_credit && st.sent < st.queued) continue;
      s = &st;
      sid = id;
      break;
    }
    std::array<ngtcp2_vec, kMaxVecs> vecs;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      std::uint64_t off = s->chunks_offset;
      for (auto& chunk : s->chunks) {
        std::uint64_t end = off + chunk.size();
        if (end > s->sent && nvec < kMaxVecs) {
          // Example: chunks of 40 and 60 bytes from offset 0, with 50 bytes sent. The first ends
          // at 40 and is passed over; the second starts at 40, so 10 of its bytes are skipped and
          // 50 are offered.
          std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vecs[nvec++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
        }
        off = end;
      }
      const bool all = nvec == 0 || off == s->queued;  // every queued byte is in vecs
      if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Tested before the write, so a full max_size is free at `out`. While the engine keeps a
    // packet open, batch_len and batch_count do not change, so the following calls get the same
    // buffer, as it requires.
    if (batch_count == kMaxBatchPackets || batch_closed || batch_len + max_size > kMaxBatchBytes) {
      send_batch();
    }
    std::uint8_t* out = batch.data() + batch_len;
    ngtcp2_ssize ndatalen = -1;
    // Without a stream, sid is -1: the call then completes an open packet or writes
    // acknowledgements and other control frames. Zero means there is nothing to send, or that
    // congestion control or pacing holds it back.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_size, &ndatalen,
                                               flags, sid, vecs.data(), nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
      progressed = true;
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          if (s && ndatalen <= 0 && !s->fin_sent) blocked.push_back(sid);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          blocked.push_back(sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // Writers waiting on the stream see send_closed and fail; has_pending_send turns false,
          // so the loop goes on with other streams.
          if (s) s->send_closed = true;
          progressed = true;
          continue;
        default:
          // Packets already built go out before the close that handle_engine_error may send.
          send_batch();
          handle_engine_error(static_cast<int>(n));
          return;
      }
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    const udp::endpoint to = to_endpoint(ps.path.remote);
    if (batch_count > 0 && (size > segment || to != batch_to)) {
      // A longer packet, or one for another path, starts a batch of its own.
      std::array<std::uint8_t, kPacketBuffer> tmp;
      // Example: after one packet of 1200 bytes, a packet of 1400 lies at offset 1200. Copying it
      // straight to offset 0 would overlap, hence the way through tmp.
      std::memcpy(tmp.data(), out, size);
      send_batch();
      std::memcpy(batch.data(), tmp.data(), size);
    }
    if (batch_count == 0) {
      segment = size;
      batch_to = to;
    }
    batch_len += size;
    ++batch_count;
    // Only the last packet of a segmented send may be shorter: sizes 1200, 1200 and 900 form one
    // batch of 3300 bytes, and nothing may follow the 900.
    if (size < segment) batch_closed = true;
    if (++packets >= kPacketsPerFlush) {
      schedule_flush();
      break;
    }
  }
  send_batch();
  // The handshake's flights are bounded by the initial window and the amplification limit;
  // pacing them at the initial guess of the round trip (333 ms) would hold the client's second
  // flight some 20 ms on a path whose real round trip is a fraction of that. Pacing starts
  // once the handshake completed, from a measured round trip.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
  if (progressed) signal_.notify();
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void Connection::cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// The engine announces the new id to the peer, which may then address packets to it. Entering it
// in the endpoint's table before the callback returns makes sure such a packet is found.
int Connection::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                           void* user) {
  auto* self = static_cast<Connection*>(user);
  *cid = random_cid(len);
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self->add_cid(cid->data, cid->datalen);
  return 0;
}

int Connection::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  static_cast<Connection*>(user)->remove_cid(cid->data, cid->datalen);
  return 0;
}

// Accepts or refuses the peer once TLS is through. An application protocol from our own list must
// have been chosen, and a server also demands a client certificate; the raw chain is stored for
// peer_certificates(). A refusal leaves an alert and a text for handle_engine_error. A server is
// Open from here on and stops counting as half-open, while a client stays in Handshake until the
// handshake is confirmed.
int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  gnutls_datum_t proto{};
  bool alpn_ok = false;
  if (gnutls_alpn_get_selected_protocol(self->session_, &proto) == GNUTLS_E_SUCCESS) {
    std::string_view chosen(reinterpret_cast<const char*>(proto.data), proto.size);
    const auto& offered = self->tls_->options().alpn;
    alpn_ok = std::find(offered.begin(), offered.end(), chosen) != offered.end();
  }
  if (!alpn_ok) {
    self->local_error_ = "TLS handshake failed: no application protocol";
    self->local_alert_ = GNUTLS_A_NO_APPLICATION_PROTOCOL;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(self->session_, &count);
  if (certs) {
    std::vector<core::Bytes> chain;
    for (unsigned i = 0; i < count; ++i)
      chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    self->peer_certs_ = std::move(chain);
  }
  if (self->server_ && (!self->peer_certs_ || self->peer_certs_->empty())) {
    self->local_error_ = "TLS handshake failed: client certificate required";
    self->local_alert_ = GNUTLS_A_CERTIFICATE_REQUIRED;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (self->server_) {
    self->phase_ = Phase::Open;
    self->release_half_open();
  }
  self->signal_.notify();
  return 0;
}

int Connection::cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  self->confirmed_ = true;
  // This is a client's step to Open, which open_bi waits for; a server took it in
  // cb_handshake_completed.
  if (self->phase_ == Phase::Handshake) self->phase_ = Phase::Open;
  self->signal_.notify();
  return 0;
}

// An id at or above next_accept_ has not been handed out, so a missing entry means a new stream;
// below it the entry was released and erased. Example for a server: with next_accept_ at 8, a late
// frame on stream 4 yields nullptr once its entry is gone, and stream 12 gets an entry.
Stream* Connection::remote_stream(QuicStreamId id) {
  if (ngtcp2_conn_is_local_stream(conn_, id)) return stream(id);
  if (auto* s = stream(id)) return s;
  if (!ngtcp2_is_bidi_stream(id) || id < next_accept_) return nullptr;
  return &streams_[id];
}

// Delivers bytes in stream order, either into the buffer of a waiting read_exact or appended to
// rx. Direct delivery needs rx to be used up, otherwise new bytes would overtake buffered ones.
// Credit is returned at once for bytes that reach the reader or are dropped; bytes in rx earn it
// only when read or released, which holds back a sender whose data nobody takes.
int Connection::cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                    std::uint64_t, const std::uint8_t* data, std::size_t len,
                                    void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  Stream* s = self->remote_stream(id);
  if (!s || s->released || s->local) {
    // Nobody reads it: give the credit straight back.
    self->credit(id, len, true);
  } else if (len > 0) {
    if (s->reader_dst && s->rx_pos == s->rx.size() && s->reader_got < s->reader_room) {
      // Example: 300 bytes arrive for a reader with room for 200; 200 are copied and credited, the
      // other 100 go to rx below.
      const std::size_t n = std::min(len, s->reader_room - s->reader_got);
      std::memcpy(s->reader_dst + s->reader_got, data, n);
      s->reader_got += n;
      self->credit(id, n, true);
      data += n;
      len -= n;
    }
  }
  if (s && !s->released && !s->local && len > 0) {
    if (s->rx_pos == s->rx.size()) {
      s->rx.clear();
      s->rx_pos = 0;
    } else if (s->rx_pos >= (64u << 10) && s->rx_pos * 2 >= s->rx.size()) {
      // Read bytes are cut off only when they make up at least 64 KiB and half the buffer, so no
      // more bytes are moved than were read.
      s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_pos));
      s->rx_pos = 0;
    }
    s->rx.insert(s->rx.end(), data, data + len);
    s->rx_buffered += len;
  }
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->fin_received = true;
  self->signal_.notify();
  return 0;
}

int Connection::cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  self->remote_stream(id);
  self->signal_.notify();
  return 0;
}

// The engine is done with the stream. A receiving side that saw no FIN is marked as reset, so that
// a waiting read fails instead of hanging; bytes in rx stay readable when the FIN came. The chunks
// are freed, as nothing will be resent, and the entry goes if the application released it before.
int Connection::cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                std::uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  const bool local = ngtcp2_conn_is_local_stream(self->conn_, id) != 0;
  // One more stream for the peer as each of its streams finishes.
  if (!local && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
  if (Stream* s = local ? self->stream(id) : self->remote_stream(id)) {
    s->engine_closed = true;
    if (!s->local && !s->fin_received && !s->reset_code) {
      // Code 0 stands in when the close carried no application code.
      s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    }
    if (s->has_pending_send()) s->send_closed = true;
    s->chunks.clear();
    self->erase_if_done(id);
  }
  self->signal_.notify();
  return 0;
}

int Connection::cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->remote_stream(id)) {
    if (!s->local && !s->fin_received) s->reset_code = code;
  }
  self->signal_.notify();
  return 0;
}

int Connection::cb_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code,
                                       void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->stream(id)) {
    // Once the FIN was handed over, finish counts as done, and a late STOP_SENDING no longer turns
    // it into a failure.
    if (!s->fin_sent) s->stop_code = code;
  }
  self->signal_.notify();
  return 0;
}

// Frees chunks from the front once they are acknowledged as a whole; until then their memory must
// stay in place, because the engine reads it again to resend. Example: chunks of 40 and 60 bytes
// and an acknowledgement up to 70 free the first, chunks_offset becomes 40, and the second waits
// for 100.
int Connection::cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                         void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (Stream* s = self->stream(id)) {
    const std::uint64_t acked = offset + len;
    while (!s->chunks.empty() && s->chunks_offset + s->chunks.front().size() <= acked) {
      s->chunks_offset += s->chunks.front().size();
      self->ep_->recycle(std::move(s->chunks.front()));
      s->chunks.pop_front();
    }
  }
  return 0;
}

int Connection::cb_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<Connection*>(user)->signal_.notify();
  return 0;
}

int Connection::cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user,
                                          void*) {
  // Posted, not called: this runs inside the engine, which flush would enter again.
  static_cast<Connection*>(user)->schedule_flush();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

void Connection::credit(QuicStreamId id, std::uint64_t n, bool stream_level) {
  // Opens the connection's window by n and, with stream_level, the stream's window too. The flush
  // lets the engine announce the new limits to the peer.
  if (n == 0 || !engine_usable()) return;
  if (stream_level) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// Both sides must be done: until the engine closes the stream it may still refer to the chunks.
// Without a usable engine no close callback will come, so release alone is enough.
void Connection::erase_if_done(QuicStreamId id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.released &&
      (it->second.engine_closed || !engine_usable())) {
    streams_.erase(it);
  }
}

// Waits through the handshake and, later, while the peer's stream limit is used up;
// cb_extend_max_streams wakes it when the limit rises. The entry is marked local, which makes
// arriving data be dropped.
asio::awaitable<std::expected<QuicStreamId, std::string>> Connection::open_bi() {
  auto self = shared_from_this();
  for (;;) {
    if (lost()) co_return std::unexpected(reason_);
    if (phase_ == Phase::Open) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        streams_[id].local = true;
        co_return id;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(std::string(ngtcp2_strerror(rv)));
    }
    if (!co_await signal_.wait()) co_return std::unexpected(std::string("cancelled"));
  }
}

// Hands out peer streams strictly in id order, 4 apart: a server gives 0, 4, 8. Stream 8 is not
// handed out before 4 shows up. Streams that arrived are still given out after the connection is
// lost, because the table is checked first.
asio::awaitable<std::expected<QuicStreamId, std::string>> Connection::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    if (streams_.contains(next_accept_)) {
      QuicStreamId id = next_accept_;
      next_accept_ += 4;
      co_return id;
    }
    if (lost()) co_return std::unexpected(reason_);
    if (!co_await signal_.wait()) co_return std::unexpected(std::string("cancelled"));
  }
}

asio::awaitable<std::expected<void, QuicWriteError>> Connection::write(QuicStreamId id,
                                                                       core::Bytes data) {
  auto self = shared_from_this();
  using Kind = QuicWriteError::Kind;
  Stream* s = stream(id);
  if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  if (!s || s->released) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
  if (s->stop_code) co_return std::unexpected(QuicWriteError{Kind::Stopped, *s->stop_code});
  if (s->send_closed || s->fin_queued)
    co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
  if (data.empty()) co_return std::expected<void, QuicWriteError>{};
  // Success means the engine has taken the bytes, not that the peer acknowledged them. `end` is
  // the goal as a stream offset: with 100 bytes queued before, a write of 50 waits for sent to
  // reach 150. Success is tested before loss, so bytes already taken count as written even if the
  // connection ends.
  s->queued += data.size();
  const std::uint64_t end = s->queued;
  s->chunks.push_back(std::move(data));
  flush();
  for (;;) {
    // Looked up again after each wait, since release and the close callback can erase the entry in
    // the meantime.
    s = stream(id);
    if (s && s->sent >= end) co_return std::expected<void, QuicWriteError>{};
    if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
    if (!s) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (s->stop_code) co_return std::unexpected(QuicWriteError{Kind::Stopped, *s->stop_code});
    if (s->send_closed) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (!co_await signal_.wait()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  }
}

// Queues the FIN and waits for fin_sent. A second finish, or a write after it, fails with an
// error, because fin_queued is never taken back.
asio::awaitable<std::expected<void, QuicWriteError>> Connection::finish(QuicStreamId id) {
  auto self = shared_from_this();
  using Kind = QuicWriteError::Kind;
  Stream* s = stream(id);
  if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  if (!s || s->released || s->send_closed || s->fin_queued) {
    co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
  }
  s->fin_queued = true;
  flush();
  for (;;) {
    s = stream(id);
    if (s && s->fin_sent) co_return std::expected<void, QuicWriteError>{};
    if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
    if (!s) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (s->stop_code) co_return std::unexpected(QuicWriteError{Kind::Stopped, *s->stop_code});
    if (s->send_closed) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (!co_await signal_.wait()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  }
}

// All parts and the FIN are queued before the one flush, so a short message and its end can share
// a packet; separate write and finish calls would flush in between. The parts are moved into the
// chunk queue, not joined.
asio::awaitable<std::expected<void, QuicWriteError>> Connection::write_and_finish(
    QuicStreamId id, std::vector<core::Bytes> parts) {
  auto self = shared_from_this();
  using Kind = QuicWriteError::Kind;
  Stream* s = stream(id);
  if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  if (!s || s->released) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
  if (s->stop_code) co_return std::unexpected(QuicWriteError{Kind::Stopped, *s->stop_code});
  if (s->send_closed || s->fin_queued)
    co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
  for (auto& part : parts) {
    if (part.empty()) continue;
    s->queued += part.size();
    s->chunks.push_back(std::move(part));
  }
  s->fin_queued = true;
  flush();
  for (;;) {
    s = stream(id);
    if (s && s->fin_sent) co_return std::expected<void, QuicWriteError>{};
    if (lost()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
    if (!s) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (s->stop_code) co_return std::unexpected(QuicWriteError{Kind::Stopped, *s->stop_code});
    if (s->send_closed) co_return std::unexpected(QuicWriteError{Kind::ClosedStream});
    if (!co_await signal_.wait()) co_return std::unexpected(QuicWriteError{Kind::ConnectionLost});
  }
}

// Fills all of `out` or fails. Each round first books what cb_recv_stream_data put there directly,
// then takes from rx, and only then offers the remaining room and waits. There is one reader_dst,
// so a stream allows one call at a time. Example: 100 bytes wanted and 30 buffered; 30 are copied,
// and the callback may add up to 70 from out + 30 on.
asio::awaitable<std::expected<void, QuicReadError>> Connection::read_exact(
    QuicStreamId id, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  using Kind = QuicReadError::Kind;
  std::size_t got = 0;
  // However this coroutine ends, arriving data no longer goes to `out`.
  struct ReaderGuard {
    Connection* conn;
    QuicStreamId id;
    ~ReaderGuard() {
      if (Stream* s = conn->stream(id)) s->reader_dst = nullptr;
    }
  } guard{this, id};
  for (;;) {
    Stream* s = stream(id);
    if (s && s->reader_dst) {
      got += s->reader_got;  // delivered (and credited) while we waited
      s->reader_dst = nullptr;
    }
    if (!s || s->released) co_return std::unexpected(QuicReadError{Kind::ClosedStream});
    // A reset wins over bytes still in rx; those are not delivered.
    if (s->reset_code) co_return std::unexpected(QuicReadError{Kind::Reset, *s->reset_code});
    std::size_t taken = 0;
    if (got < out.size() && s->rx_pos < s->rx.size()) {
      std::size_t n = std::min(out.size() - got, s->rx.size() - s->rx_pos);
      std::memcpy(out.data() + got, s->rx.data() + s->rx_pos, n);
      got += n;
      taken += n;
      s->rx_pos += n;
    }
    s->rx_buffered -= taken;
    // The engine no longer knows a closed stream, so only the connection's window grows then.
    credit(id, taken, !s->engine_closed);
    if (got == out.size()) co_return std::expected<void, QuicReadError>{};
    // Checked after taking from rx, so the FIN counts as early only when the buffered bytes did
    // not suffice.
    if (s->fin_received) co_return std::unexpected(QuicReadError{Kind::FinishedEarly, got});
    if (lost()) co_return std::unexpected(QuicReadError{Kind::ConnectionLost});
    s->reader_dst = out.data() + got;
    s->reader_room = out.size() - got;
    s->reader_got = 0;
    if (!co_await signal_.wait()) co_return std::unexpected(QuicReadError{Kind::ConnectionLost});
  }
}

// Ends the application's interest in a stream; a second call or an unknown id does nothing. A
// local stream that was not finished is shut in both directions with code 0, a finished one is
// left to run out, and a peer's stream only loses its sending direction. The entry may outlive the
// call until the engine closes the stream, so that late data finds `released` and is dropped with
// its credit returned.
void Connection::release(QuicStreamId id) {
  Stream* s = stream(id);
  if (!s || s->released) return;
  s->released = true;
  if (!s->engine_closed && engine_usable()) {
    // A peer-opened stream is not stopped: its FIN may still be on the way behind the frame,
    // and stopping it would fail the sender's finish. Late bytes are dropped on arrival.
    if (s->local && s->fin_queued) {
      // The peer resets its unused direction once it has read the frame; a STOP_SENDING here
      // would only make the next acknowledgement need one of its own.
    } else if (s->local) {
      ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
      ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
      schedule_flush();
    } else {
      ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
      schedule_flush();
    }
  }
  // Unread bytes no longer count against the connection's window.
  ngtcp2_conn_extend_max_offset(conn_, s->rx_buffered);
  s->rx = core::Bytes();
  s->rx_pos = 0;
  s->rx_buffered = 0;
  erase_if_done(id);
}

// ---------------------------------------------------------------------------------------------
// Endpoint

void Endpoint::start() {
  asio::co_spawn(executor, receive_loop(), asio::detached);
}

// Waits for the socket to become readable, then takes up to kReceiveSlots messages per recvmmsg
// without blocking. A short count means the socket is drained, which saves a last empty call.
// Connections touched in the round are gathered and get one flush each. `closed` is tested again
// after the wait and between messages, since close_all may have run meanwhile.
asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(std::size_t{kReceiveSlots} * kReceiveSlotBytes);
  std::array<mmsghdr, kReceiveSlots> msgs{};
  std::array<iovec, kReceiveSlots> iovs{};
  std::array<sockaddr_storage, kReceiveSlots> names{};
  alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(int))>, kReceiveSlots>
      controls{};
  std::vector<std::shared_ptr<Connection>> touched;
  const int fd = socket.native_handle();
  while (!closed) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    if (closed) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    for (int taken = 0; taken < kDatagramsPerWake && !closed;) {
      for (unsigned i = 0; i < kReceiveSlots; ++i) {
        iovs[i] = {buf.data() + std::size_t{i} * kReceiveSlotBytes, kReceiveSlotBytes};
        // Set afresh for each call, since the kernel overwrites the name and control lengths.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].data();
        msgs[i].msg_hdr.msg_controllen = controls[i].size();
      }
      const int got = ::recvmmsg(fd, msgs.data(), kReceiveSlots, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got && !closed; ++i) {
        const auto& hdr = msgs[static_cast<std::size_t>(i)].msg_hdr;
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            // The kernel reports the size of the joined datagrams here; without this message
            // segment stays 0 and the buffer is one datagram.
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof(size));
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
        udp::endpoint from;
        std::memcpy(from.data(), hdr.msg_name, hdr.msg_namelen);
        from.resize(hdr.msg_namelen);
        dispatch(static_cast<const std::uint8_t*>(iovs[static_cast<std::size_t>(i)].iov_base),
                 msgs[static_cast<std::size_t>(i)].msg_len, segment, from, touched);
      }
      taken += got;
      if (got < static_cast<int>(kReceiveSlots)) break;
    }
    // The flushes run after the readers these datagrams woke, so that an answer and the
    // acknowledgement leave in one packet.
    for (auto& conn : touched) {
      conn->touched = false;
      conn->schedule_flush();
    }
    touched.clear();
  }
}

void Endpoint::dispatch(const std::uint8_t* data, std::size_t len, std::size_t segment,
                        const udp::endpoint& from,
                        std::vector<std::shared_ptr<Connection>>& touched) {
  // A coalesced receive holds datagrams of `segment` bytes, the last possibly shorter.
  if (segment == 0 || segment >= len) {
    handle_datagram(data, len, from, touched);
    return;
  }
  // Example: 3000 bytes with a segment of 1200 give datagrams of 1200, 1200 and 600.
  for (std::size_t off = 0; off < len && !closed; off += segment) {
    handle_datagram(data + off, std::min(segment, len - off), from, touched);
  }
}

// Routes one datagram by its destination id: a known id goes to its connection, whatever its
// phase, an unknown one to admit. An unsupported version is answered only by an endpoint with a
// server configuration. The connection lands in `touched` once per wake, which makes the receive
// loop schedule its flush.
void Endpoint::handle_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from,
                               std::vector<std::shared_ptr<Connection>>& touched) {
  if (len == 0) return;  // the decoder asserts on empty input
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  std::shared_ptr<Connection> conn;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    conn = it->second;
    conn->on_packet(data, len, from);
  } else {
    conn = admit(data, len, from);
    if (!conn) return;
  }
  if (!conn->touched) {
    conn->touched = true;
    touched.push_back(conn);
  }
}

// Decides over a first packet before any connection state is made: server role and room in
// `incoming`, a proper Initial, the limit for the source address, the Retry token, then the
// overall limit. Under load a client without a token gets a Retry and must come back with it,
// which shows that it receives at its address. Only such a client may evict the oldest half-open
// connection.
std::shared_ptr<Connection> Endpoint::admit(const std::uint8_t* data, std::size_t len,
                                            const udp::endpoint& from) {
  // An unknown id: only a client's Initial may start a connection.
  if (!server || incoming.size() >= settings.max_pending_incoming) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  std::string source = source_key(from);
  const auto found = half_open_by_source.find(source);
  const std::size_t from_source = found == half_open_by_source.end() ? 0 : found->second;
  if (from_source >= settings.max_half_open_per_source) return nullptr;
  // In a full table an Initial that passed Retry takes the place of the oldest half-open
  // connection: clients that stop answering cannot keep new ones out.
  const bool full = half_open >= settings.max_half_open;

  ngtcp2_cid odcid{};
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const auto lifetime =
        static_cast<ngtcp2_duration>(settings.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS;
    // The check covers the client's address, the id it now addresses and the age of the token; on
    // success odcid holds the destination id of its first Initial.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
            hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
            static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, lifetime, clock()) != 0) {
      send_invalid_token_close(hd, from);
      return nullptr;
    }
    validated = true;
  }
  if (!validated && (half_open >= settings.retry_above_half_open ||
                     from_source >= settings.retry_above_half_open_per_source)) {
    send_retry(hd, from);
    return nullptr;
  }
  if (full && (!validated || !evict_oldest_half_open())) return nullptr;

  auto conn = std::make_shared<Connection>(shared_from_this(), server, from, true);
  std::string error;
  if (!conn->init_server(hd, validated ? &odcid : nullptr, error)) {
    log::get("vovere_net::transport")->debug("QUIC server connection set-up failed: {}", error);
    conn->close_now(error);
    return nullptr;
  }
  // Both records are made before the packet is read, because that packet may already end the
  // connection, and terminate then takes them back.
  adopt(conn);
  conn->hold_half_open(std::move(source));
  conn->on_packet(data, len, from);
  // Dropped without a word: not a handshake attempt. A refused handshake still reaches accept().
  if (conn->terminated() && !conn->sent_close()) return nullptr;
  incoming.push_back(conn);
  incoming_signal.notify();
  return conn;
}

// Keeps nothing about the client: its address, first id and the time are bound into the token, and
// the new id in the Retry is the one the client must address next. If either step fails, no answer
// goes out.
void Endpoint::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_cid retry_scid = random_cid(kCidLen);
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret.data(), retry_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()),
      &retry_scid, &hd.dcid, clock());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kPacketBuffer> buf;
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n));
}

void Endpoint::send_invalid_token_close(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  std::array<std::uint8_t, kPacketBuffer> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n));
}

// Picks the smallest spare that fits: with spares of 64, 256 and 1024 KiB, 100 KiB of data take
// the one of 256. The capacity is subtracted before the data goes in; as the data fits, no
// reallocation changes it.
core::Bytes Endpoint::copy_for_send(core::ByteView data) {
  auto best = spare_.end();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->capacity() >= data.size() &&
        (best == spare_.end() || it->capacity() < best->capacity()))
      best = it;
  }
  if (best == spare_.end()) return core::Bytes(data.begin(), data.end());
  core::Bytes out = std::move(*best);
  spare_.erase(best);
  spare_bytes_ -= out.capacity();
  out.assign(data.begin(), data.end());
  return out;
}

// Keeps the buffer only within the limits and lets it be freed otherwise. Eight spares of 1 MiB
// reach both the count and the 8 MiB in all; a single buffer above 8 MiB is never kept.
void Endpoint::recycle(core::Bytes buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kMinSpareBuffer || spare_.size() >= kMaxSpareBuffers ||
      spare_bytes_ + capacity > kMaxSpareBytes) {
    return;
  }
  spare_bytes_ += capacity;
  spare_.push_back(std::move(buffer));
}

// The returned iterator stays valid until its own element is erased, which lets a connection leave
// the middle of the list without a search.
std::list<Connection*>::iterator Endpoint::hold_half_open(const std::string& source,
                                                          Connection* conn) {
  ++half_open;
  ++half_open_by_source[source];
  return half_open_order.insert(half_open_order.end(), conn);
}

// `place` must come from hold_half_open and be passed once. A source whose count falls to 0 leaves
// the map, so the map does not grow with every address seen.
void Endpoint::release_half_open(const std::string& source,
                                 std::list<Connection*>::iterator place) {
  half_open_order.erase(place);
  if (half_open > 0) --half_open;
  auto it = half_open_by_source.find(source);
  if (it == half_open_by_source.end()) return;
  if (--it->second == 0) half_open_by_source.erase(it);
}

// Closes from the front until there is room for one more. close_now leads to terminate, which
// takes the entry off the list; if the front stayed the same, the loop stops instead of spinning.
// `keep` holds the connection while its table entries go.
bool Endpoint::evict_oldest_half_open() {
  while (!half_open_order.empty() && half_open >= settings.max_half_open) {
    Connection* oldest = half_open_order.front();
    auto held = connections.find(oldest);
    if (held == connections.end()) break;
    const std::shared_ptr<Connection> keep = held->second;
    log::get("vovere_net::transport")
        ->debug("evicting a pending connection {}",
                log::kv("addr", keep->remote_addr().to_string()));
    keep->close_now("evicted by a newer connection", NetError::Cause::Evicted);
    if (!half_open_order.empty() && half_open_order.front() == oldest) break;
  }
  return half_open < settings.max_half_open;
}

void Endpoint::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& to) {
  std::array<std::uint8_t, kPacketBuffer> buf;
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(
      buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n));
}

void Endpoint::send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  send_batch(to, data, len, len);
}

// Sends now or queues. With a backlog, new packets join its end instead of overtaking it, and at
// kMaxQueuedSends they are dropped. A `segment` not smaller than `len` becomes 0, one datagram.
// The data is copied only when it has to wait, so the caller's buffer is free again on return.
void Endpoint::send_batch(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                          std::size_t segment) {
  if (closed || len == 0) return;
  if (segment >= len) segment = 0;
  if (!send_queue_.empty()) {
    if (send_queue_.size() < kMaxQueuedSends)
      send_queue_.push_back({to, core::Bytes(data, data + len), segment});
    return;
  }
  if (!transmit(to, data, len, segment)) {
    send_queue_.push_back({to, core::Bytes(data, data + len), segment});
    wait_writable();
  }
}

// One sendmsg with a UDP_SEGMENT control message lets the kernel cut the batch into packets of
// `segment` bytes. Without that option, or for one datagram, transmit_each does the work. False
// means that nothing was sent and the caller must keep the data.
bool Endpoint::transmit(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                        std::size_t segment) {
  if (segment == 0 || !gso_) return transmit_each(to, data, len, segment);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
    // The route's device cannot segment: send them one by one from now on.
    gso_ = false;
    return transmit_each(to, data, len, segment);
  }
  return true;
}

// Example: 3000 bytes with a segment of 1200 become messages of 1200, 1200 and 600. If the socket
// blocks after the first, the 1800 bytes from offset 1200 go to the queue and the result is still
// true, because the caller must not queue the whole batch again.
bool Endpoint::transmit_each(const udp::endpoint& to, const std::uint8_t* data, std::size_t len,
                             std::size_t segment) {
  if (segment == 0) segment = len;
  std::array<mmsghdr, kMaxBatchPackets> msgs{};
  std::array<iovec, kMaxBatchPackets> iovs{};
  unsigned count = 0;
  for (std::size_t off = 0; off < len && count < kMaxBatchPackets; off += segment, ++count) {
    iovs[count] = {const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
  }
  unsigned sent = 0;
  while (sent < count) {
    const int n =
        ::sendmmsg(socket.native_handle(), msgs.data() + sent, count - sent, MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<unsigned>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (sent == 0) return false;
      // The rest waits with the queue.
      const std::size_t off = std::size_t{sent} * segment;
      send_queue_.push_back({to, core::Bytes(data + off, data + len), segment});
      wait_writable();
      return true;
    }
    ++sent;  // that datagram is lost; go on with the next
  }
  return true;
}

void Endpoint::enable_offloads() {
  const int fd = socket.native_handle();
  const int one = 1;
  (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));  // receives split either way
  // Reading the option is a probe: the call fails on a kernel that does not know UDP_SEGMENT.
  int segment = 0;
  socklen_t len = sizeof(segment);
  gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
}

// One wait at a time serves the whole queue. The flag falls before drain_sends, so that a socket
// that fills up again can start the next wait.
void Endpoint::wait_writable() {
  if (waiting_writable_ || closed) return;
  waiting_writable_ = true;
  socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
    self->waiting_writable_ = false;
    if (!ec) self->drain_sends();
  });
}

void Endpoint::drain_sends() {
  while (!send_queue_.empty() && !closed) {
    auto front = std::move(send_queue_.front());
    send_queue_.pop_front();
    if (!transmit(front.to, front.data.data(), front.data.size(), front.segment)) {
      send_queue_.push_front(std::move(front));
      wait_writable();
      return;
    }
  }
}

void Endpoint::forget(Connection* conn) {
  auto it = connections.find(conn);
  if (it == connections.end()) return;
  auto keep = it->second;  // the caller may hold the last reference elsewhere
  connections.erase(it);
}

// The order matters: connections close while `closed` is still false, since send_batch drops
// everything afterwards. The list is copied because close_now removes entries from `connections`
// while the loop runs. Closing the socket ends the receive loop's wait, and the last notify makes
// a waiting accept return.
void Endpoint::close_all() {
  if (closed) return;
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [ptr, conn] : connections) all.push_back(conn);
  for (auto& conn : all) conn->close_now("endpoint closed");
  for (auto& conn : incoming) conn->close_now("endpoint closed");
  closed = true;
  connections.clear();
  by_cid.clear();
  incoming.clear();
  send_queue_.clear();
  spare_.clear();
  spare_bytes_ = 0;
  std::error_code ec;
  socket.close(ec);
  incoming_signal.notify();
}

// Shared by the handles to a connection; when the last one goes, the connection is closed with
// code 0. The close is posted, not called, so it runs as a step of its own on the executor
// wherever the destructor ran. The lambda's copy keeps the connection alive until then.
struct ConnectionUse {
  explicit ConnectionUse(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  ~ConnectionUse() {
    asio::post(conn->executor(), [c = conn] { c->close_by_app(0); });
  }
  std::shared_ptr<Connection> conn;
};

}  // namespace quic_detail

// ---------------------------------------------------------------------------------------------
// Public handles

using quic_detail::Connection;
using quic_detail::ConnectionUse;

core::SocketAddr QuicConnection::remote_addr() const {
  return use_ ? use_->conn->remote_addr() : core::SocketAddr::unspecified_v4();
}

bool QuicConnection::is_closed() const {
  return !use_ || use_->conn->lost();
}

std::string QuicConnection::close_reason() const {
  if (!use_) return "closed";
  return use_->conn->lost() ? use_->conn->reason() : std::string();
}

std::optional<std::vector<core::Bytes>> QuicConnection::peer_certificates() const {
  if (!use_) return std::nullopt;
  return use_->conn->peer_certificates();
}

asio::awaitable<std::expected<QuicStreamId, std::string>> QuicConnection::open_bi() const {
  // The local copy keeps the ConnectionUse for the whole wait: dropping the last handle meanwhile
  // does not close the connection under this coroutine. The other coroutines of this class do the
  // same.
  auto use = use_;
  if (!use) co_return std::unexpected(std::string("closed"));
  co_return co_await use->conn->open_bi();
}

asio::awaitable<std::expected<QuicStreamId, std::string>> QuicConnection::accept_bi() const {
  auto use = use_;
  if (!use) co_return std::unexpected(std::string("closed"));
  co_return co_await use->conn->accept_bi();
}

asio::awaitable<std::expected<void, QuicWriteError>> QuicConnection::write(QuicStreamId id,
                                                                           core::Bytes data) const {
  auto use = use_;
  if (!use) co_return std::unexpected(QuicWriteError{QuicWriteError::Kind::ConnectionLost});
  co_return co_await use->conn->write(id, std::move(data));
}

asio::awaitable<std::expected<void, QuicWriteError>> QuicConnection::finish(QuicStreamId id) const {
  auto use = use_;
  if (!use) co_return std::unexpected(QuicWriteError{QuicWriteError::Kind::ConnectionLost});
  co_return co_await use->conn->finish(id);
}

asio::awaitable<std::expected<void, QuicWriteError>> QuicConnection::write_and_finish(
    QuicStreamId id, std::vector<core::Bytes> parts) const {
  auto use = use_;
  if (!use) co_return std::unexpected(QuicWriteError{QuicWriteError::Kind::ConnectionLost});
  co_return co_await use->conn->write_and_finish(id, std::move(parts));
}

asio::awaitable<std::expected<void, QuicReadError>> QuicConnection::read_exact(
    QuicStreamId id, std::span<std::uint8_t> out) const {
  auto use = use_;
  if (!use) co_return std::unexpected(QuicReadError{QuicReadError::Kind::ConnectionLost});
  co_return co_await use->conn->read_exact(id, out);
}

core::Bytes QuicConnection::copy_for_send(core::ByteView data) const {
  if (!use_) return core::Bytes(data.begin(), data.end());
  return use_->conn->endpoint().copy_for_send(data);
}

void QuicConnection::release(QuicStreamId id) const {
  if (use_) use_->conn->release(id);
}

void QuicConnection::close(std::uint64_t code) const {
  if (use_) use_->conn->close_by_app(code);
}

// Returns once a close was sent or received, without waiting for the closing period to end; a
// cancelled wait returns as well.
asio::awaitable<void> QuicConnection::wait_closed() const {
  auto use = use_;
  if (!use) co_return;
  while (!use->conn->lost()) {
    if (!co_await use->conn->signal().wait()) co_return;
  }
}

// Waits for the handshake of a connection that QuicEndpoint::accept already handed out. One that
// was refused or evicted meanwhile is reported with its reason and cause.
asio::awaitable<NetResult<QuicConnection>> QuicIncoming::accept() {
  auto use = connection_.use_;
  if (!use) co_return std::unexpected(NetError::connection_failed("unknown", "closed"));
  auto& conn = *use->conn;
  while (!conn.established() && !conn.lost()) {
    if (!co_await conn.signal().wait()) {
      co_return std::unexpected(NetError::connection_failed("unknown", "cancelled"));
    }
  }
  if (conn.lost())
    co_return std::unexpected(
        NetError::connection_failed("unknown", conn.reason()).with_cause(conn.cause()));
  co_return connection_;
}

// Opens, binds and configures the socket, each step only if the ones before succeeded, then builds
// the endpoint and starts its receive loop. The addresses must be stored before start(), since
// every Connection copies local_endpoint in its constructor.
NetResult<QuicEndpoint> QuicEndpoint::bind(asio::any_io_executor executor,
                                           const core::SocketAddr& local,
                                           std::shared_ptr<const QuicTlsConfig> server,
                                           std::shared_ptr<const QuicTlsConfig> client,
                                           QuicSettings settings, QuicClock clock) {
  if (!clock) clock = quic_steady_clock();
  sockaddr_storage sa{};
  unsigned len = local.to_sockaddr(sa);
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &sa, len);
  ep.resize(len);
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(ep.protocol(), ec);
  // Keeps an IPv6 socket from also taking IPv4 traffic; connect refuses an address of the other
  // family to match.
  if (!ec && ep.protocol() == asio::ip::udp::v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(ep, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(NetError::io(ec));
  std::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(quic_detail::kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(quic_detail::kSocketBuffer), ignored);
  // Read back from the socket, so a request for port 0 yields the port the system chose.
  auto bound = socket.local_endpoint(ec);
  if (ec) return std::unexpected(NetError::io(ec));
  auto core =
      std::make_shared<quic_detail::Endpoint>(executor, std::move(socket), std::move(server),
                                              std::move(client), settings, std::move(clock));
  core->local_endpoint = bound;
  core->local_addr = core::SocketAddr::from_sockaddr(bound.data()).value_or(local);
  if (settings.udp_offload) core->enable_offloads();
  core->start();
  return QuicEndpoint(std::move(core));
}

// The old endpoint is closed first; merely replacing core_ would leave it running, held by its
// receive loop.
QuicEndpoint& QuicEndpoint::operator=(QuicEndpoint&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

QuicEndpoint::~QuicEndpoint() {
  close();
}

void QuicEndpoint::close() {
  if (core_) core_->close_all();
  core_.reset();
}

core::SocketAddr QuicEndpoint::local_addr() const {
  return core_ ? core_->local_addr : core::SocketAddr::unspecified_v4();
}

// Includes connections in their closing or draining period, until terminate removes them.
std::size_t QuicEndpoint::connection_count() const {
  return core_ ? core_->connections.size() : 0;
}

std::size_t QuicEndpoint::half_open_count() const {
  return core_ ? core_->half_open : 0;
}

// Takes the oldest entry, perhaps before its handshake is over; QuicIncoming::accept waits for
// that. The ConnectionUse made here means that dropping the QuicIncoming closes the connection.
// The local `core` keeps the state valid when the endpoint handle goes away during the wait.
asio::awaitable<NetResult<QuicIncoming>> QuicEndpoint::accept() const {
  auto core = core_;
  for (;;) {
    if (!core || core->closed) co_return std::unexpected(NetError::transport("endpoint closed"));
    if (!core->incoming.empty()) {
      auto conn = std::move(core->incoming.front());
      core->incoming.pop_front();
      co_return QuicIncoming(QuicConnection(std::make_shared<ConnectionUse>(std::move(conn))));
    }
    if (!co_await core->incoming_signal.wait()) {
      co_return std::unexpected(NetError::transport("cancelled"));
    }
  }
}

asio::awaitable<NetResult<QuicConnection>> QuicEndpoint::connect(
    const core::SocketAddr& addr) const {
  std::shared_ptr<const QuicTlsConfig> client;
  if (core_) client = core_->client;
  co_return co_await connect(addr, std::move(client));
}

// Dials and returns a connection only after the handshake is confirmed, so it is ready to open
// streams. The arguments are checked before any state is made. The flush sends the first Initial;
// from then on the receive loop and the timer drive the handshake while this coroutine waits.
asio::awaitable<NetResult<QuicConnection>> QuicEndpoint::connect(
    const core::SocketAddr& addr, std::shared_ptr<const QuicTlsConfig> client) const {
  auto core = core_;
  const std::string where = addr.to_string();
  if (!core || core->closed)
    co_return std::unexpected(NetError::connection_failed(where, "endpoint closed"));
  if (!client)
    co_return std::unexpected(NetError::connection_failed(where, "no client configuration"));
  if (addr.family != core->local_addr.family) {
    co_return std::unexpected(NetError::connection_failed(where, "address family not supported"));
  }
  sockaddr_storage sa{};
  unsigned len = addr.to_sockaddr(sa);
  asio::ip::udp::endpoint remote;
  std::memcpy(remote.data(), &sa, len);
  remote.resize(len);
  auto conn = std::make_shared<Connection>(core, std::move(client), remote, false);
  std::string error;
  if (!conn->init_client(error)) {
    conn->close_now(error);
    co_return std::unexpected(NetError::connection_failed(where, error));
  }
  core->adopt(conn);
  // Made before the wait: leaving early, by cancellation or failure, drops it and closes the
  // connection.
  auto use = std::make_shared<ConnectionUse>(conn);
  conn->flush();
  while (!conn->confirmed() && !conn->lost()) {
    if (!co_await conn->signal().wait()) {
      co_return std::unexpected(NetError::connection_failed(where, "cancelled"));
    }
  }
  if (conn->lost()) co_return std::unexpected(NetError::connection_failed(where, conn->reason()));
  log::get("vovere_net::transport")
      ->debug("outbound QUIC connection established {}", log::kv("remote", where));
  co_return QuicConnection(std::move(use));
}

}  // namespace vovere::net
