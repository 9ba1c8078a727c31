#pragma once
// Field-by-field writer and reader shared by every wire record. A record lists its fields in
// wire order with a static `fields(self)` returning a tuple of references (or of the markers
// below for the fields whose form the C++ type alone does not fix). A closed set of variants
// is a struct holding a std::variant named `value`; its index is written first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/compact.hpp"
#include "events/event_id.hpp"

namespace vovere::net::wire_detail {

using core::Bytes;
using core::ByteView;
using core::Cursor;
using core::DecodeErrorKind;
using core::DecodeResult;

// A socket address (or a list of them) in the enum form instead of the text form.
template <typename T>
struct AddrWire {
  T& ref;
};

template <typename T>
AddrWire<T> addr_wire(T& ref) {
  return {ref};
}

// Lvalues are kept as references, markers by value.
template <typename... A>
auto fields(A&&... a) {
  return std::tuple<A...>(std::forward<A>(a)...);
}

template <typename T>
struct IsVector : std::false_type {};
template <typename U>
struct IsVector<std::vector<U>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};
template <typename T>
struct IsAddrWire : std::false_type {};
template <typename U>
struct IsAddrWire<AddrWire<U>> : std::true_type {};

template <typename T, typename V>
struct IsAlternative : std::false_type {};
template <typename T, typename... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
// What a tagged record converts from implicitly: one of its alternatives.
template <typename T, typename V>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<T>, V>::value;

template <typename T>
concept HasFields = requires(T& t) {
  T::fields(t);
};
template <typename T>
concept Tagged = requires(T& t) {
  typename T::Variant;
  t.value;
};
// Enums of the protocol declare their variant count through `wire_enum_count(E)`.
template <typename T>
concept WireEnum = std::is_enum_v<T> && requires(T e) {
  wire_enum_count(e);
};

// Writers take the output as a template parameter: a Bytes, or a sink that converts to Bytes&
// and may take byte fields by reference (`borrow`) instead of copying them.
template <typename Out, typename T>
void put(Out& out, const T& v);
template <typename T>
[[nodiscard]] DecodeResult<void> get(Cursor& in, T& v);

template <typename Out, typename T>
void put_fields(Out& out, const T& v) {
  std::apply([&](const auto&... f) { (put(out, f), ...); }, T::fields(v));
}

template <typename T>
[[nodiscard]] DecodeResult<void> get_fields(Cursor& in, T& v) {
  DecodeResult<void> result;
  auto step = [&](auto& f) {
    result = get(in, f);
    return result.has_value();
  };
  auto all = T::fields(v);
  std::apply([&](auto&... f) { static_cast<void>((step(f) && ...)); }, all);
  return result;
}

template <std::size_t I, typename V>
DecodeResult<void> get_alternative(Cursor& in, V& v) {
  std::variant_alternative_t<I, V> alt{};
  VOVERE_TRY_VOID(get_fields(in, alt));
  v = std::move(alt);
  return {};
}

template <typename V, std::size_t... I>
DecodeResult<void> get_variant(Cursor& in, V& v, std::uint32_t index, std::index_sequence<I...>) {
  using Reader = DecodeResult<void> (*)(Cursor&, V&);
  static constexpr Reader readers[] = {&get_alternative<I, V>...};
  return readers[index](in, v);
}

// Elements of a list: a count, then each element; reservation bounded by the input left.
template <typename E, typename Read>
DecodeResult<void> get_list(Cursor& in, std::vector<E>& v, Read&& read) {
  VOVERE_TRY(std::uint64_t count, core::decode_length(in));
  v.clear();
  v.reserve(core::reservation_for(count, sizeof(E), in.remaining()));
  for (std::uint64_t i = 0; i < count; ++i) {
    E element{};
    VOVERE_TRY_VOID(read(in, element));
    v.push_back(std::move(element));
  }
  return {};
}

template <typename Out, typename T>
void put(Out& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    core::encode_bool(out, v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    core::encode_u8(out, v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    core::encode_varint_u16(out, v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    core::encode_varint_u32(out, v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    core::encode_varint_u64(out, v);
  } else if constexpr (WireEnum<T>) {
    core::encode_enum_index(out, static_cast<std::uint32_t>(v));
  } else if constexpr (IsByteArray<T>::value) {
    core::encode_array(out, v);
  } else if constexpr (std::is_same_v<T, events::EventId>) {
    core::encode_id(out, v.bytes);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if constexpr (requires { out.borrow(ByteView(v)); }) {
      core::encode_varint_usize(out, v.size());
      out.borrow(ByteView(v));
    } else {
      core::encode_bytes(out, ByteView(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    core::encode_bytes(out, std::string_view(v));
  } else if constexpr (std::is_same_v<T, core::SocketAddr>) {
    core::encode_socket_addr_text(out, v);
  } else if constexpr (IsOptional<T>::value) {
    core::encode_option_tag(out, v.has_value());
    if (v) put(out, *v);
  } else if constexpr (IsVector<T>::value) {
    core::encode_varint_usize(out, v.size());
    for (const auto& element : v) put(out, element);
  } else if constexpr (IsAddrWire<T>::value) {
    using U = std::remove_cv_t<std::remove_reference_t<decltype(v.ref)>>;
    if constexpr (std::is_same_v<U, core::SocketAddr>) {
      core::encode_socket_addr_wire(out, v.ref);
    } else {
      core::encode_varint_usize(out, v.ref.size());
      for (const auto& addr : v.ref) core::encode_socket_addr_wire(out, addr);
    }
  } else if constexpr (Tagged<T>) {
    core::encode_enum_index(out, static_cast<std::uint32_t>(v.value.index()));
    std::visit([&](const auto& alt) { put_fields(out, alt); }, v.value);
  } else if constexpr (HasFields<T>) {
    put_fields(out, v);
  } else {
    // Records defined elsewhere provide their own writer, found by argument lookup.
    put_record(out, v);
  }
}

template <typename T>
DecodeResult<void> get(Cursor& in, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    VOVERE_TRY(v, core::decode_bool(in));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    VOVERE_TRY(v, core::decode_u8(in));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    VOVERE_TRY(v, core::decode_u16(in));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    VOVERE_TRY(v, core::decode_u32(in));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    VOVERE_TRY(v, core::decode_u64(in));
  } else if constexpr (WireEnum<T>) {
    VOVERE_TRY(std::uint32_t index, core::decode_enum_index(in, wire_enum_count(T{})));
    v = static_cast<T>(index);
  } else if constexpr (IsByteArray<T>::value) {
    VOVERE_TRY(v, core::decode_array<std::tuple_size_v<T>>(in));
  } else if constexpr (std::is_same_v<T, events::EventId>) {
    VOVERE_TRY(v.bytes, core::decode_id(in));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    VOVERE_TRY(v, core::decode_bytes(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    VOVERE_TRY(v, core::decode_string(in));
  } else if constexpr (std::is_same_v<T, core::SocketAddr>) {
    VOVERE_TRY(v, core::decode_socket_addr_text(in));
  } else if constexpr (IsOptional<T>::value) {
    VOVERE_TRY(bool present, core::decode_option_tag(in));
    if (!present) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    VOVERE_TRY_VOID(get(in, inner));
    v = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    return get_list(in, v, [](Cursor& c, E& e) { return get(c, e); });
  } else if constexpr (IsAddrWire<T>::value) {
    using U = std::remove_reference_t<decltype(v.ref)>;
    if constexpr (std::is_same_v<U, core::SocketAddr>) {
      VOVERE_TRY(v.ref, core::decode_socket_addr_wire(in));
    } else {
      return get_list(in, v.ref, [](Cursor& c, core::SocketAddr& a) -> DecodeResult<void> {
        VOVERE_TRY(a, core::decode_socket_addr_wire(c));
        return {};
      });
    }
  } else if constexpr (Tagged<T>) {
    using V = typename T::Variant;
    constexpr auto count = static_cast<std::uint32_t>(std::variant_size_v<V>);
    VOVERE_TRY(std::uint32_t index, core::decode_enum_index(in, count));
    return get_variant(in, v.value, index, std::make_index_sequence<count>{});
  } else if constexpr (HasFields<T>) {
    return get_fields(in, v);
  } else {
    return get_record(in, v);
  }
  return {};
}

// Whole-record entry points for the public readers and writers.
template <typename T>
DecodeResult<T> read(Cursor& in) {
  T value{};
  VOVERE_TRY_VOID(get(in, value));
  return value;
}

template <typename T>
void write(Bytes& out, const T& value) {
  put(out, value);
}

}  // namespace vovere::net::wire_detail
