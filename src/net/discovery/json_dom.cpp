/*
 * Parses JSON text into a tree of JsonValue and writes JSON string literals. parse_json feeds the
 * text to nlohmann's event parser, which calls DomBuilder for each token; a callback that returns
 * false ends the parse. Open containers wait on a stack, and each finished value goes into the one
 * on top, or becomes the root when the stack is empty.
 */
#include "net/discovery/json_dom.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vovere::net::discovery {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

namespace {

// Builds a JsonValue from nlohmann's parse events, refusing too deep a nesting.
class DomBuilder {
 public:
  using json = nlohmann::json;
  explicit DomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue x;
    x.kind = JsonValue::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(json::number_integer_t v) {
    JsonValue x;
    // Values from zero up are stored as UInt, so unsigned_at_most accepts them whichever callback
    // delivered them; -0 arrives here and becomes an unsigned 0.
    if (v >= 0) {
      x.kind = JsonValue::Kind::UInt;
      x.uint_value = static_cast<std::uint64_t>(v);
    } else {
      x.kind = JsonValue::Kind::Int;
      x.int_value = v;
    }
    return put(std::move(x));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue x;
    x.kind = JsonValue::Kind::UInt;
    x.uint_value = v;
    return put(std::move(x));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonValue x;
    x.kind = JsonValue::Kind::Float;
    x.float_value = v;
    return put(std::move(x));
  }
  bool string(json::string_t& v) {
    JsonValue x;
    x.kind = JsonValue::Kind::String;
    x.text = std::move(v);
    return put(std::move(x));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  // The key waits until its value is complete. In {"a":{"b":1}} both keys are held at once: 1
  // takes "b", then the closed inner object takes "a".
  bool key(json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // Moves the tree out, so it can be called only once per parse.
  std::optional<JsonValue> result() {
    return done_ ? std::optional(std::move(root_)) : std::nullopt;
  }

 private:
  bool open(JsonValue::Kind kind) {
    // Counts open containers only. A max_depth of 2 admits [[1]] and refuses [[[1]]], and 0 leaves
    // just plain values.
    if (stack_.size() >= max_depth_) return false;
    JsonValue x;
    x.kind = kind;
    stack_.push_back(std::move(x));
    return true;
  }
  bool close() {
    // Taken off the stack before put runs, so that put finds the parent on top.
    JsonValue x = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(x));
  }
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      // Members keep their order in the text, and a repeated key is added again instead of
      // replacing the earlier one.
      parent.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  JsonValue root_;
  bool done_ = false;
};

}  // namespace

// Numbers written as 1.0 or 1e2 are of kind Float and give nullopt, as do negative ones.
std::optional<std::uint64_t> JsonValue::unsigned_at_most(std::uint64_t max) const {
  if (kind != Kind::UInt || uint_value > max) return std::nullopt;
  return uint_value;
}

std::optional<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  DomBuilder builder(max_depth);
  bool ok = false;
  try {
    // Strict: only white space may follow the value.
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    // Any exception, even a failed allocation, ends as nullopt, the same as malformed text.
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.result();
}

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Without the cast, a signed char from 0x80 up would be negative and fall under the 0x20 test,
    // breaking UTF-8 text. Such bytes are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0a:
        out += "\\n";
        break;
      case 0x0c:
        out += "\\f";
        break;
      case 0x0d:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace vovere::net::discovery
