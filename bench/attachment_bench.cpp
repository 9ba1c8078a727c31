// Attachment throughput between two real nodes over one loopback link (QUIC or TCP+TLS): a
// file through the blob protocol (manifest, windowed chunk requests, chunks into the store,
// assembly, whole-file check, save), against the same link carrying the same bytes as
// 256 KiB messages back to back, and against the floor: the same bytes over a bare TCP+TLS
// stream between two threads whose receiver writes them to a file as they arrive and flushes
// it, in the same run.
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/node.hpp"
#include "crypto/sha256.hpp"
#include "linked_nodes.hpp"
#include "net/quic/quic_link.hpp"
#include "net/relay/blob_download.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "relays/blob.hpp"
#include "relays/send.hpp"
#include "running_node.hpp"
#include "storage/blob_store.hpp"
#include "support/channel_message.hpp"

namespace {

using namespace vovere;
using Msg = net::PeerMessage;
using supervisor::SupervisorShared;
using Clock = std::chrono::steady_clock;
using core::PeerId;

constexpr std::size_t kChunk = 262'144;

struct BenchNode {
  // The blob ids of the downloads the node reported finished (saved and recorded).
  std::mutex finished_mutex;
  std::set<std::string> finished;
  bench::RunningNode run;
  BenchNode()
      : run(
            [] {
              supervisor::SupervisorSeams seams;
              seams.handle_connection = peer::make_connection_handler();
              seams.blob_download_tick = [](supervisor::Supervisor& s) {
                return relays::tick_blob_downloads(s);
              };
              return seams;
            }(),
            {},
            [this](const supervisor::NodeEvent& event) {
              if (const auto* done = event.get_if<supervisor::NodeEvent::AttachmentDownloaded>()) {
                std::lock_guard lock(finished_mutex);
                finished.insert(done->blob_id);
              }
            }) {}
  bool has_finished(const core::Id32& blob_id) {
    std::lock_guard lock(finished_mutex);
    return finished.contains(core::to_hex(blob_id));
  }
  supervisor::Supervisor& sup() { return *run.supervisor; }
  app::Node& app() { return *run.supervisor->node(); }
  PeerId id() const { return run.supervisor->local_id(); }
  template <typename F>
  decltype(auto) shared(F&& step) {
    return run.supervisor->shared()->with(std::forward<F>(step));
  }
  // Runs `task` on the node's loop and waits for it.
  template <typename T>
  T on_loop(std::function<asio::awaitable<T>()> task) {
    std::promise<T> done;
    asio::co_spawn(
        run.io, [&]() -> asio::awaitable<void> { done.set_value(co_await task()); },
        asio::detached);
    auto result = done.get_future();
    if (result.wait_for(bench::kWaitLimit) != std::future_status::ready)
      bench::wait_over_limit("a task on the node's loop");
    return result.get();
  }
};

bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// A dials B over the transport and hands the link to its handler.
bool link(BenchNode& a, BenchNode& b, bool quic) {
  auto& s = a.sup();
  const bool dialed = a.on_loop<bool>([&]() -> asio::awaitable<bool> {
    std::optional<net::EstablishedLink> link;
    auto kind = supervisor::LinkTransport::Tcp;
    auto own_hash = s.tcp_configs().certificate_hash;
    asio::any_io_executor executor = a.run.io.get_executor();
    core::SocketAddr to = b.sup().bind_addr();
    if (quic) {
      to = b.sup().quic_addr();
      auto connect =
          [](const net::QuicEndpoint* endpoint,
             core::SocketAddr addr) -> asio::awaitable<std::optional<net::EstablishedLink>> {
        auto made = co_await net::quic_connect_link(*endpoint, addr);
        if (!made) co_return std::nullopt;
        co_return std::move(*made);
      };
      // Named, not temporaries inside the co_await: g++ 12 destroys those twice, and the
      // executor is the QUIC strand's.
      const auto quic = s.quic_executor();
      auto spawned = asio::co_spawn(quic, connect(&s.quic_endpoint(), to), asio::use_awaitable);
      link = co_await std::move(spawned);
      kind = supervisor::LinkTransport::Quic;
      own_hash = s.quic_configs().certificate_hash;
      executor = s.quic_executor();
    } else if (auto made = co_await net::tcp_connect_tls(s.tcp_configs(), to)) {
      link.emplace(std::move(*made));
    }
    if (!link) co_return false;
    supervisor::AcceptedConnection accepted{
        kind, std::move(link->link), to, link->peer_certificate_hash, own_hash, executor};
    s.spawn_connection_handler(std::move(accepted), b.id(), std::nullopt, true);
    co_return true;
  });
  const auto a_id = a.id();
  const auto b_id = b.id();
  return dialed && wait_for([&] {
           return a.shared([&](SupervisorShared& st) { return st.connections.contains(b_id); }) &&
                  b.shared([&](SupervisorShared& st) { return st.connections.contains(a_id); });
         });
}

struct Hub {
  supervisor::HubId hub{};
  supervisor::ChannelId channel{};
};

// A's hub with B admitted, holding its ledger and secret; each knows the other's identity.
std::optional<Hub> share_hub(BenchNode& a, BenchNode& b) {
  Hub out;
  auto hub = a.app().create_hub("Files");
  if (!hub) return std::nullopt;
  out.hub = *hub;
  out.channel = a.app().create_channel(out.hub, "general", hub_rules::ChannelType::Text)->first;
  core::Id32 invite;
  invite.fill(0x40);
  if (!a.app().create_invite(out.hub, invite, std::nullopt, std::nullopt)) return std::nullopt;
  if (!a.app().accept_invite(out.hub, invite, b.id())) return std::nullopt;
  auto events = a.app().with_hub_ledger(out.hub, [](sync::HubLedger& ledger) {
    std::vector<events::EventEnvelope> all;
    for (const auto& e : ledger.dag.topological_order()) all.push_back(e);
    return all;
  });
  if (!events) return std::nullopt;
  b.app().ensure_placeholder_hub(out.hub, a.id());
  (void)b.app().ingest_events(*events);
  if (!b.app().set_hub_secret(out.hub, *a.app().hub_secret(out.hub))) return std::nullopt;
  for (auto& e : a.app().identity_events()) (void)b.app().receive_identity_event(e);
  for (auto& e : b.app().identity_events()) (void)a.app().receive_identity_event(e);
  return out;
}

// Sends each message in order on the loop, waiting for room when the link's queue is full.
void send_all(BenchNode& from, const PeerId& to, std::vector<Msg> messages, const Hub& hub) {
  from.on_loop<bool>([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = bench::wait_deadline();
    for (auto& m : messages) {
      while (!relays::send_to_peer(from.app(), *from.sup().shared(), to, m, hub.hub,
                                   from.sup().settings().clock())) {
        if (Clock::now() > deadline) bench::wait_over_limit("room in the link's queue");
        timer.expires_after(std::chrono::microseconds(100));
        (void)co_await timer.async_wait(net::use_tuple);
      }
    }
    co_return true;
  });
}

// A file of `size` bytes different in every chunk for each `round`, as the offering side
// keeps it; the manifest is in A's table.
std::optional<net::BlobManifest> prepare(BenchNode& a, const Hub& hub, std::size_t size,
                                         std::uint32_t round) {
  core::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  for (std::size_t at = 0; at + 8 <= size; at += kChunk) {
    std::memcpy(bytes.data() + at, &round, sizeof round);
  }
  const auto path = a.run.dir.path / fmt::format("file-{}.bin", round);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::nullopt;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  auto prepared =
      storage::prepare_attachment(a.app().blob_store(), a.id(), hub.hub, hub.channel, path, 1);
  std::filesystem::remove(path);
  if (!prepared) return std::nullopt;
  a.shared([&](SupervisorShared& s) {
    s.relay.blob_manifests.insert_or_assign(prepared->manifest.blob_id, prepared->manifest);
  });
  return prepared->manifest;
}

// The download is over once B reports it (assembled, checked, saved and recorded) and the
// saved file has its size.
bool saved_at(BenchNode& b, const net::BlobManifest& manifest) {
  if (!b.has_finished(manifest.blob_id)) return false;
  const auto name =
      core::to_hex(core::ByteView(manifest.blob_id.data(), 4)) + "_" + manifest.file_name;
  std::error_code ec;
  const auto size = std::filesystem::file_size(b.run.dir.path / "downloads" / name, ec);
  return !ec && size == manifest.size &&
         b.shared([](SupervisorShared& s) { return s.relay.downloads.open_count() == 0; });
}

// Seconds for one file through the blob protocol, until B has saved and recorded it, and of
// those the seconds after the last chunk was stored (B takes the download out of its table
// then, and assembles, checks, saves and records the file).
struct BlobPass {
  double seconds = 0;
  double finish_seconds = 0;
};
std::optional<BlobPass> blob_pass(BenchNode& a, BenchNode& b, const Hub& hub, std::size_t size,
                                  std::uint32_t round) {
  auto manifest = prepare(a, hub, size, round);
  if (!manifest) return std::nullopt;
  const auto start = Clock::now();
  send_all(a, b.id(), {Msg{Msg::Blob{net::BlobMessage{net::BlobMessage::Manifest{*manifest}}}}},
           hub);
  bool opened = false;
  auto open_now = [&] {
    return b.shared([](SupervisorShared& s) { return s.relay.downloads.open_count() > 0; });
  };
  if (!wait_for([&] {
        const bool open = open_now();
        opened |= open;
        return (opened && !open) || b.has_finished(manifest->blob_id);
      }))
    return std::nullopt;
  const auto stored = Clock::now();
  if (!wait_for([&] { return saved_at(b, *manifest); })) return std::nullopt;
  const auto end = Clock::now();
  return BlobPass{std::chrono::duration<double>(end - start).count(),
                  std::chrono::duration<double>(end - stored).count()};
}

// Seconds for the same bytes as 256 KiB messages back to back (chunks of no transfer, which
// the receiver drops after one lookup), ended by a channel message that B marks seen.
std::optional<double> bare_pass(BenchNode& a, BenchNode& b, const Hub& hub, std::size_t size,
                                std::uint32_t round) {
  std::vector<Msg> messages;
  core::Id32 unknown{};
  unknown.fill(0xb0);
  for (std::uint32_t i = 0; i * kChunk < size; ++i)
    messages.emplace_back(
        Msg::Blob{net::BlobMessage{net::BlobMessage::Chunk{unknown, i, core::Bytes(kChunk, 7)}}});
  core::Id32 marker{};
  std::memcpy(marker.data(), &round, sizeof round);
  marker[31] = 0xee;
  const core::Bytes text{'e', 'n', 'd'};
  auto fields = a.app().seal_channel_message(hub.hub, hub.channel, marker, text);
  if (!fields) return std::nullopt;
  messages.emplace_back(vovere::testing::channel_message_of(*fields));
  const auto start = Clock::now();
  send_all(a, b.id(), std::move(messages), hub);
  if (!wait_for([&] {
        return b.shared([&](SupervisorShared& s) { return s.seen_ids.messages.contains(marker); });
      }))
    return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to write `size` bytes to a new file in `dir` and flush it, as anyone saving a
// received file would; the file is removed afterwards.
std::optional<double> write_and_flush(const std::filesystem::path& dir, std::size_t size,
                                      std::uint32_t round) {
  const core::Bytes block(kChunk, static_cast<std::uint8_t>(round));
  const auto path = dir / fmt::format("floor-{}.bin", round);
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  for (std::size_t at = 0; ok && at < size; at += kChunk)
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!ok) return std::nullopt;
  return seconds;
}

// One io_context on a thread of its own.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

// The floor: seconds for `size` bytes written in 256 KiB pieces to a bare TCP+TLS stream on
// one thread and read on another, whose reader writes each piece to a new file in `dir` as it
// arrives (as the chunks go to the store while the transfer goes on) and flushes the file
// after the last; the file is removed afterwards.
std::optional<double> bare_stream_pass(const std::filesystem::path& dir, std::size_t size,
                                       std::uint32_t round) {
  IoThread sender, receiver;
  const auto a = net::tcp_tls_setup();
  const auto b = net::tcp_tls_setup();
  if (!a || !b) return std::nullopt;
  const bench::Wait wait = [](const std::function<bool()>& done) { return wait_for(done); };
  auto ends =
      bench::open_tls_ends(sender.io.get_executor(), *a, receiver.io.get_executor(), *b, wait);
  if (!ends) return std::nullopt;
  const auto path = dir / fmt::format("stream-{}.bin", round);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  net::ByteStream* out = ends->dialed.link.tls_stream();
  net::ByteStream* in = ends->accepted.link.tls_stream();
  const core::Bytes piece(kChunk, static_cast<std::uint8_t>(round));
  std::atomic<bool> written{false}, stored{false}, ok{true};
  const auto start = Clock::now();
  asio::co_spawn(
      receiver.io,
      [&]() -> asio::awaitable<void> {
        core::Bytes buffer(kChunk);
        std::size_t got = 0;
        while (got < size) {
          auto [ec, n] = co_await in->read_some(asio::buffer(buffer));
          if (ec || n == 0 || ::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
            ok = false;
            break;
          }
          got += n;
        }
        if (::fsync(fd) != 0) ok = false;
        stored = true;
      },
      asio::detached);
  asio::co_spawn(
      sender.io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < size; at += kChunk) {
          auto [ec, n] = co_await out->write_all(asio::buffer(piece));
          if (ec) {
            ok = false;
            break;
          }
        }
        written = true;
      },
      asio::detached);
  const bool done = wait_for([&] { return stored.load() || (!ok.load() && written.load()); });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::atomic<int> closed{0};
  asio::post(sender.io, [&] {
    out->close();
    closed.fetch_add(1);
  });
  asio::post(receiver.io, [&] {
    in->close();
    closed.fetch_add(1);
  });
  (void)wait_for([&] { return closed.load() == 2; });
  ::close(fd);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!done || !ok.load()) return std::nullopt;
  return seconds;
}

struct Setup {
  BenchNode a;
  BenchNode b;
  std::optional<Hub> hub;
  bool linked = false;
  explicit Setup(bool quic) {
    hub = share_hub(a, b);
    linked = hub && link(a, b, quic);
    // Let the greeting's frontier exchanges settle before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

// range(0): 1 for QUIC, 0 for TCP+TLS. Blob and bare passes alternate in each iteration.
void BM_AttachmentAgainstBareMessages64MiB(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  const std::size_t size =
      bench::smoke_or<std::size_t>(64u << 20, 8u << 20);  // 8 MiB in the smoke run
  Setup setup(quic);
  if (!setup.linked) {
    state.SkipWithError("no link");
    return;
  }
  double blob_s = 0, bare_s = 0, finish_s = 0, flush_s = 0, stream_s = 0;
  std::uint32_t round = 0;
  for (auto _ : state) {
    ++round;
    auto bare = bare_pass(setup.a, setup.b, *setup.hub, size, round);
    auto flushed = write_and_flush(setup.b.app().data_dir(), size, round);
    auto stream = bare_stream_pass(setup.b.app().data_dir(), size, round);
    auto blob = blob_pass(setup.a, setup.b, *setup.hub, size, round);
    if (!bare || !blob || !flushed || !stream) {
      state.SkipWithError("a pass did not complete");
      return;
    }
    bare_s += *bare;
    flush_s += *flushed;
    stream_s += *stream;
    blob_s += blob->seconds;
    finish_s += blob->finish_seconds;
    state.SetIterationTime(*bare + blob->seconds);
  }
  const double mib = static_cast<double>(size) / (1 << 20) * round;
  state.counters["blob_MiB_s"] = mib / blob_s;
  state.counters["bare_MiB_s"] = mib / bare_s;
  state.counters["ratio"] = bare_s / blob_s;
  // The same bytes as the product's own messages, then written to a file on the receiver's
  // disk and flushed (in turns with the passes).
  state.counters["write_flush_ms"] = flush_s / round * 1e3;
  state.counters["ratio_with_flush"] = (bare_s + flush_s) / blob_s;
  // The floor: a bare TLS stream of the same bytes, written to a file as they arrive and
  // flushed. Goal >= 0.7.
  state.counters["stream_MiB_s"] = mib / stream_s;
  state.counters["ratio_to_stream"] = stream_s / blob_s;
  // Of a blob pass, the share after the last chunk was stored.
  state.counters["finish_share"] = finish_s / blob_s;
}
BENCHMARK(BM_AttachmentAgainstBareMessages64MiB)
    ->ArgName("quic")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The largest file (100 MiB, 400 chunks) through the real outbound queue of 64 over TCP+TLS.
void BM_AttachmentLargestFile(benchmark::State& state) {
  Setup setup(false);
  if (!setup.linked) {
    state.SkipWithError("no link");
    return;
  }
  std::uint32_t round = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto blob = blob_pass(setup.a, setup.b, *setup.hub, 104'857'600, ++round);
    if (!blob) {
      state.SkipWithError("the download did not complete");
      return;
    }
    seconds += blob->seconds;
    state.SetIterationTime(blob->seconds);
  }
  state.counters["MiB_s"] = 100.0 * round / seconds;
}
BENCHMARK(BM_AttachmentLargestFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The stages of a 64 MiB download on their own, each over the file's 256 chunks, to show
// where the time of the pass goes. range(0): 0 the chunk hash checks; 1 the chunk writes one
// at a time (each flushed); 2 the same 8 at once; 3 the chunk reads (the serving side's);
// 4 the finish: read-back with each chunk checked, the whole-file hash and the save; of
// that, 5 the whole-file hash alone and 6 the save alone (written and flushed).
void BM_AttachmentStage64MiB(benchmark::State& state) {
  const int stage = static_cast<int>(state.range(0));
  vovere::testing::TempDir dir;
  auto store = storage::open_blob_store(dir.path);
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  const std::size_t size =
      bench::smoke_or<std::size_t>(64u << 20, 8u << 20);  // 8 MiB in the smoke run
  std::uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    std::vector<core::Bytes> chunks;
    net::BlobManifest manifest;
    manifest.file_name = fmt::format("stage-{}.bin", round);
    manifest.size = size;
    crypto::Sha256 whole;
    for (std::size_t at = 0; at < size; at += kChunk) {
      core::Bytes chunk(kChunk);
      for (std::size_t i = 0; i < kChunk; ++i)
        chunk[i] = static_cast<std::uint8_t>((at + i) * 31 + round);
      std::memcpy(chunk.data(), &round, sizeof round);
      manifest.chunk_hashes.push_back(crypto::sha256(chunk));
      whole.update(chunk);
      chunks.push_back(std::move(chunk));
    }
    manifest.chunk_count = static_cast<std::uint32_t>(chunks.size());
    manifest.blob_id = whole.finish();
    if (stage >= 3) {
      for (std::size_t i = 0; i < chunks.size(); ++i)
        (void)storage::blob_store_put(store->root, manifest.chunk_hashes[i], chunks[i]);
    }
    state.ResumeTiming();
    bool ok = true;
    if (stage == 0) {
      for (std::size_t i = 0; i < chunks.size(); ++i)
        ok &= crypto::sha256(chunks[i]) == manifest.chunk_hashes[i];
    } else if (stage == 1) {
      for (std::size_t i = 0; i < chunks.size(); ++i)
        ok &= storage::blob_store_put(store->root, manifest.chunk_hashes[i], chunks[i]).has_value();
    } else if (stage == 2) {
      std::atomic<std::size_t> next{0};
      std::atomic<bool> all{true};
      std::vector<std::thread> writers;
      for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
          for (std::size_t i; (i = next++) < chunks.size();)
            if (!storage::blob_store_put(store->root, manifest.chunk_hashes[i], chunks[i]))
              all = false;
        });
      }
      for (auto& w : writers) w.join();
      ok = all;
    } else if (stage == 3) {
      for (const auto& hash : manifest.chunk_hashes) {
        auto got = storage::blob_store_get(store->root, hash);
        ok &= got && *got && (*got)->size() == kChunk;
      }
    } else if (stage == 5 || stage == 6) {
      state.PauseTiming();
      core::Bytes file;
      file.reserve(size);
      for (const auto& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
      state.ResumeTiming();
      ok = stage == 5 ? crypto::sha256(file) == manifest.blob_id
                      : storage::save_downloaded_attachment(dir.path, manifest, file).has_value();
    } else {
      net::BlobDownload reader(manifest, {}, {}, 0);
      for (std::uint32_t i = 0; i < manifest.chunk_count; ++i) reader.mark_received(i, 0);
      auto bytes = reader.assemble([&](const core::Id32& hash) -> std::optional<core::Bytes> {
        auto got = storage::blob_store_get(store->root, hash);
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
      });
      ok = bytes && crypto::sha256(*bytes) == manifest.blob_id &&
           storage::save_downloaded_attachment(dir.path, manifest, *bytes).has_value();
    }
    if (!ok) {
      state.SkipWithError("a stage failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(BM_AttachmentStage64MiB)
    ->ArgName("stage")
    ->DenseRange(0, 6)
    ->Iterations(3)
    ->UseRealTime()  // stage 2 writes on 8 threads: bytes per second of wall time
    ->Unit(benchmark::kMillisecond);

}  // namespace
