#pragma once
// The storage layer's error, and the context-carrying error of the history operations.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace vovere::storage {

enum class StorageErrorKind : std::uint8_t {
  DatabaseError,
  BlobError,
  NotFound,
  SerializationError,
  IoError,
};

struct StorageError {
  StorageErrorKind kind;
  std::string detail;

  static StorageError database(std::string detail) {
    return {StorageErrorKind::DatabaseError, std::move(detail)};
  }
  static StorageError serialization(std::string detail) {
    return {StorageErrorKind::SerializationError, std::move(detail)};
  }

  // "database error: ...", "serialization error: ...", ...
  std::string text() const;
  bool operator==(const StorageError&) const = default;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

// An error with a context text over its cause. It displays the context; the cause is kept for
// logs and for callers that look at the storage error underneath.
struct ContextError {
  std::string context;
  std::string cause;
  std::optional<StorageError> storage;

  const std::string& text() const { return context; }
  // Context and cause, for logs.
  std::string full_text() const { return cause.empty() ? context : context + ": " + cause; }
};

template <typename T>
using ContextResult = std::expected<T, ContextError>;

inline ContextError with_context(std::string context, const StorageError& cause) {
  return ContextError{std::move(context), cause.text(), cause};
}
inline ContextError with_context(std::string context, std::string cause) {
  return ContextError{std::move(context), std::move(cause), std::nullopt};
}

}  // namespace vovere::storage
