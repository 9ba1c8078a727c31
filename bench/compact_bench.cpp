// Encode and decode of a record made of ids, texts and lists, in bytes per second.
#include <benchmark/benchmark.h>

#include "core/compact.hpp"

namespace vovere::core {
namespace {

// One fixed sample is run through a matching encoder and decoder: the encode loop writes it to a
// reused buffer, and the decode loop reads a single encoding made before timing starts. Neither
// function writes or reads field names, so the order of the calls is the format. A field added,
// dropped or moved in one must change in the other at the same place.
struct Record {
  Id32 hub{};
  Id32 author{};
  std::uint64_t time = 0;
  std::vector<Id32> parents;
  std::string name;
  std::vector<std::string> tags;
  Bytes body;
};

void encode_record(Bytes& out, const Record& r) {
  encode_id(out, r.hub);
  encode_id(out, r.author);
  encode_varint_u64(out, r.time);
  encode_id_list(out, r.parents);
  encode_bytes(out, std::string_view(r.name));
  encode_string_list(out, r.tags);
  encode_bytes(out, ByteView(r.body));
}

DecodeResult<Record> decode_record(Cursor& in) {
  Record r;
  VOVERE_TRY(r.hub, decode_id(in));
  VOVERE_TRY(r.author, decode_id(in));
  VOVERE_TRY(r.time, decode_u64(in));
  VOVERE_TRY(r.parents, decode_id_list(in));
  VOVERE_TRY(r.name, decode_string(in));
  VOVERE_TRY(r.tags, decode_string_list(in));
  VOVERE_TRY(r.body, decode_bytes(in));
  return r;
}

Record sample() {
  Record r;
  r.hub.fill(1);
  r.author.fill(2);
  r.time = 1'734'567'890'123;
  r.parents.assign(3, Id32{});
  r.name = "general discussion";
  r.tags = {"alpha", "beta", "gamma", "delta"};
  r.body.assign(200, 0x5a);
  return r;
}

void BM_CompactEncode(benchmark::State& state) {
  const Record r = sample();
  Bytes out;
  for (auto _ : state) {
    // Emptying the buffer keeps its capacity, so passes after the first measure encoding and not
    // buffer growth.
    out.clear();
    encode_record(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CompactEncode);

void BM_CompactDecode(benchmark::State& state) {
  Bytes encoded;
  encode_record(encoded, sample());
  for (auto _ : state) {
    // Reading moves the cursor on, so each pass needs a new one at the first byte.
    Cursor in(encoded);
    auto r = decode_record(in);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_CompactDecode);

}  // namespace
}  // namespace vovere::core
