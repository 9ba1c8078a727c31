/*
 * Renders a storage error as a prefix chosen by its kind, followed by the detail.
 */
#include "storage/storage_error.hpp"

namespace vovere::storage {

std::string StorageError::text() const {
  switch (kind) {
    case StorageErrorKind::DatabaseError:
      return "database error: " + detail;
    case StorageErrorKind::BlobError:
      return "blob I/O error: " + detail;
    case StorageErrorKind::NotFound:
      return "not found: " + detail;
    case StorageErrorKind::SerializationError:
      return "serialization error: " + detail;
    case StorageErrorKind::IoError:
      return "I/O error: " + detail;
  }
  // Reached when kind holds a value outside the enumerators; the detail then stands without a
  // prefix.
  return detail;
}

}  // namespace vovere::storage
