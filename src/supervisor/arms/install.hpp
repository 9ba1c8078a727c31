#pragma once
// Turning a typed arm body into a CommandArm for its tag.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <variant>

#include "supervisor/arms/arms.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

template <typename T, typename V>
struct TagOf;
template <typename T, typename... Ts>
struct TagOf<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
};

template <typename T>
using ArmBody = asio::awaitable<void> (*)(Supervisor&, ArmContext&, T&);

inline asio::awaitable<void> no_arm_work() { co_return; }

// The arm hands on the body's own task (no coroutine frame of its own per command); the
// context lives in the installed callable, as long as the supervisor.
template <typename T>
void install(Supervisor& s, const std::shared_ptr<ArmContext>& context, ArmBody<T> body) {
  s.install_arm(static_cast<std::uint8_t>(TagOf<T, SupervisorCommand::Variant>::value),
                [context, body](Supervisor& sup, SupervisorCommand& command) -> asio::awaitable<void> {
                  if (auto* value = std::get_if<T>(&command.value)) return body(sup, *context, *value);
                  return no_arm_work();
                });
}

}  // namespace vovere::supervisor
