/*
 * Turns the error classes into text: to_string gives the display form, and CoreError::debug names
 * the alternative and quotes its strings. Each method passes the variant to std::visit with one
 * lambda per alternative, so an alternative added without its lambda here does not compile.
 */
#include "events/event_error.hpp"

namespace vovere::events {

namespace {

// Inherits from the lambdas and joins their call operators into one overload set, from which
// std::visit picks by the type of the held alternative.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload be written with braces around the lambdas, whose types cannot be named.
template <typename... F>
Overload(F...) -> Overload<F...>;

// A text in the debug form: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not negative; a signed
  // value would pass the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string EventValidationError::to_string() const {
  using E = EventValidationError;
  return std::visit(
      Overload{
          [](const E::InvalidEvent& e) { return "invalid event: " + e.message; },
          [](const E::InvalidSignature& e) { return "invalid signature: " + e.message; },
          [](const E::MissingParent& e) { return "missing parent event: " + e.id.to_hex(); },
          [](const E::InvalidBodyHash& e) {
            // As EventEnvelope::validate fills them, expected is the hash stated in the event and
            // got is the one computed from its body.
            return fmt::format("invalid body hash: expected {}, got {}", e.expected, e.got);
          },
          [](const E::NetworkIdMismatch& e) {
            return fmt::format("network ID mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const E::ConflictError& e) { return "conflict error: " + e.message; },
          [](const E::DuplicateEvent& e) { return "duplicate event: " + e.id.to_hex(); },
          [](const E::InvalidVersion& e) {
            return fmt::format("invalid version: expected {}, got {}", e.expected, e.got);
          },
          [](const E::SerializationError& e) { return "serialization error: " + e.message; },
      },
      value_);
}

// EventEnvelope::validate stores this text as the message of its own InvalidSignature, so the
// display text there carries the prefix of both classes.
std::string CoreError::to_string() const {
  using E = CoreError;
  return std::visit(
      Overload{
          [](const E::InvalidSignature& e) { return "invalid signature: " + e.message; },
          [](const E::InvalidBodyHash& e) {
            return fmt::format("invalid body hash: expected {}, got {}", e.expected, e.actual);
          },
          [](const E::SerializationError& e) { return "serialization error: " + e.message; },
          [](const E::InvalidDisplayName& e) { return "invalid display name: " + e.message; },
          [](const E::InvalidId& e) { return "invalid ID: " + e.message; },
          [](const E::InvalidMetadata& e) { return "invalid metadata: " + e.message; },
          [](const E::InvalidEvent& e) { return "invalid event: " + e.message; },
      },
      value_);
}

// Strings go through quoted, so an InvalidId whose message is a"b prints as InvalidId("a\"b"), and
// a line break in a message cannot split the output.
std::string CoreError::debug() const {
  using E = CoreError;
  return std::visit(
      Overload{
          [](const E::InvalidSignature& e) {
            return "InvalidSignature(" + quoted(e.message) + ")";
          },
          [](const E::InvalidBodyHash& e) {
            return "InvalidBodyHash { expected: " + quoted(e.expected) +
                   ", actual: " + quoted(e.actual) + " }";
          },
          [](const E::SerializationError& e) {
            return "SerializationError(" + quoted(e.message) + ")";
          },
          [](const E::InvalidDisplayName& e) {
            return "InvalidDisplayName(" + quoted(e.message) + ")";
          },
          [](const E::InvalidId& e) { return "InvalidId(" + quoted(e.message) + ")"; },
          [](const E::InvalidMetadata& e) { return "InvalidMetadata(" + quoted(e.message) + ")"; },
          [](const E::InvalidEvent& e) { return "InvalidEvent(" + quoted(e.message) + ")"; },
      },
      value_);
}

}  // namespace vovere::events
