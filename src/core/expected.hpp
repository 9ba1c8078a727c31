#pragma once
// Propagation helpers for std::expected results.

#include <expected>
#include <utility>

#define VOVERE_CONCAT_INNER(a, b) a##b
#define VOVERE_CONCAT(a, b) VOVERE_CONCAT_INNER(a, b)

// VOVERE_TRY(auto x, expr): binds the value of expr, or returns its error.
#define VOVERE_TRY(lhs, expr)                                            \
  auto VOVERE_CONCAT(vovere_try_, __LINE__) = (expr);                    \
  if (!VOVERE_CONCAT(vovere_try_, __LINE__))                             \
    return std::unexpected(std::move(VOVERE_CONCAT(vovere_try_, __LINE__).error())); \
  lhs = std::move(*VOVERE_CONCAT(vovere_try_, __LINE__))

// VOVERE_TRY_VOID(expr): returns the error of an expected<void, E>.
#define VOVERE_TRY_VOID(expr)                                            \
  do {                                                                   \
    auto vovere_try_void = (expr);                                       \
    if (!vovere_try_void) return std::unexpected(std::move(vovere_try_void.error())); \
  } while (false)
