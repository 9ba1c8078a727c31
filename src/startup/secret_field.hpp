#pragma once
// A fixed buffer for a password typed into the window: edited in place, never grown (so no
// copy of the text is left behind in freed memory), and overwritten with zeros when cleared,
// replaced or dropped. It holds at most kCapacity - 1 bytes and is always zero-terminated.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace vovere::startup {

class SecretField {
 public:
  static constexpr std::size_t kCapacity = 4096;

  SecretField() { bytes_.fill(0); }
  explicit SecretField(std::string_view text) : SecretField() { assign(text); }
  SecretField(const SecretField& other) : SecretField() { assign(other.view()); }
  SecretField& operator=(const SecretField& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  ~SecretField() { wipe(); }
  SecretField& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  bool operator==(std::string_view text) const { return view() == text; }

  std::string_view view() const {
    return std::string_view(bytes_.data(), std::strlen(bytes_.data()));
  }
  bool empty() const { return bytes_[0] == 0; }
  std::size_t size() const { return std::strlen(bytes_.data()); }
  // The buffer the text field edits in place.
  char* data() { return bytes_.data(); }
  static constexpr std::size_t capacity() { return kCapacity; }

  // Replaces the text (cut at kCapacity - 1 bytes); the old bytes are overwritten first.
  void assign(std::string_view text) {
    wipe();
    const std::size_t n = std::min(text.size(), kCapacity - 1);
    std::copy_n(text.data(), n, bytes_.data());
  }
  // Overwrites the whole buffer with zeros.
  void wipe() {
    volatile char* p = bytes_.data();
    for (std::size_t i = 0; i < kCapacity; ++i) p[i] = 0;
  }

 private:
  std::array<char, kCapacity> bytes_;
};

}  // namespace vovere::startup
