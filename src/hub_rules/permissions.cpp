/*
 * Finds a permission mask by exact, case-sensitive name, scanning the keyword or preset table from
 * the front; an unknown name gives nullopt.
 */
#include "hub_rules/permissions.hpp"

namespace vovere::hub_rules {

namespace {

template <std::size_t N>
std::optional<Permissions> find(const std::array<PermissionName, N>& table, std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

}  // namespace

std::optional<Permissions> permission_by_keyword(std::string_view keyword) {
  return find(kPermissionKeywords, keyword);
}

// The name "none" gives an engaged optional with an empty mask, unlike an unknown name.
std::optional<Permissions> permission_preset(std::string_view name) {
  return find(kPermissionPresets, name);
}

}  // namespace vovere::hub_rules
