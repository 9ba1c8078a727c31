/*
 * Holds a set of permissions as one 64-bit mask, in a type whose explicit constructor keeps plain
 * integers from passing as permissions. Masks are combined with the bitwise operators and tested
 * with contains(). Two tables map text to the named constants, so the number behind a name is
 * written once. A new bit touches several places that must agree: its constant, admin,
 * kAllPermissions, kPermissionLimit, and the keyword table with its size. The default role's mask
 * equals writer, voice and create_invite together.
 */
#pragma once
// Permission masks of roles and channel overwrites: 21 defined bits, their keywords and the
// presets users pick from.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vovere::hub_rules {

class Permissions {
 public:
  constexpr Permissions() = default;
  // Takes any 64-bit value unchecked; testing a raw mask against kPermissionLimit is left to the
  // code that reads it.
  constexpr explicit Permissions(std::uint64_t bits) : bits_(bits) {}

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  // Every bit of `wanted` is set here.
  constexpr bool contains(Permissions wanted) const { return (wanted.bits_ & ~bits_) == 0; }

  friend constexpr Permissions operator|(Permissions a, Permissions b) {
    return Permissions(a.bits_ | b.bits_);
  }
  friend constexpr Permissions operator&(Permissions a, Permissions b) {
    return Permissions(a.bits_ & b.bits_);
  }
  // Flips all 64 bits, so the result lies above kPermissionLimit for any mask of defined bits:
  // ~viewer is 0xfffffffffffffffe. Use it as `a & ~b` to remove bits, or cut it back with `&
  // kAllPermissions`.
  friend constexpr Permissions operator~(Permissions a) { return Permissions(~a.bits_); }
  constexpr Permissions& operator|=(Permissions other) {
    bits_ |= other.bits_;
    return *this;
  }

  // Orders masks by their number and also supplies ==. The order says nothing about inclusion:
  // voice (0xc01) sorts below writer (0x70003) though writer lacks connect_voice. Use contains()
  // to ask whether one mask covers another.
  constexpr auto operator<=>(const Permissions&) const = default;

  // Only declared here, because the class is incomplete until its closing brace and cannot yet
  // hold constexpr values of itself; the inline definitions below supply the bits.
  static const Permissions view_channel;
  static const Permissions send_messages;
  static const Permissions manage_messages;
  static const Permissions manage_channels;
  static const Permissions manage_roles;
  static const Permissions kick_members;
  static const Permissions ban_members;
  static const Permissions create_invite;
  static const Permissions manage_hub;
  static const Permissions administrator;
  static const Permissions connect_voice;
  static const Permissions speak;
  static const Permissions mute_members;
  static const Permissions deafen_members;
  static const Permissions move_members;
  static const Permissions manage_invites;
  static const Permissions attach_files;
  static const Permissions embed_links;
  static const Permissions use_reactions;
  static const Permissions pin_messages;
  static const Permissions manage_scripts;

  // Presets.
  static const Permissions none;
  static const Permissions viewer;
  static const Permissions writer;
  static const Permissions voice;
  static const Permissions moderator;
  static const Permissions admin;

 private:
  std::uint64_t bits_ = 0;
};

inline constexpr Permissions Permissions::view_channel{0x1};
inline constexpr Permissions Permissions::send_messages{0x2};
inline constexpr Permissions Permissions::manage_messages{0x4};
inline constexpr Permissions Permissions::manage_channels{0x8};
inline constexpr Permissions Permissions::manage_roles{0x10};
inline constexpr Permissions Permissions::kick_members{0x20};
inline constexpr Permissions Permissions::ban_members{0x40};
inline constexpr Permissions Permissions::create_invite{0x80};
inline constexpr Permissions Permissions::manage_hub{0x100};
// contains() gives this bit no special weight: administrator.contains(view_channel) is false,
// since 0x1 & ~0x200 leaves 0x1. Code that wants it to imply other bits has to test for it
// separately.
inline constexpr Permissions Permissions::administrator{0x200};
inline constexpr Permissions Permissions::connect_voice{0x400};
inline constexpr Permissions Permissions::speak{0x800};
inline constexpr Permissions Permissions::mute_members{0x1000};
inline constexpr Permissions Permissions::deafen_members{0x2000};
inline constexpr Permissions Permissions::move_members{0x4000};
inline constexpr Permissions Permissions::manage_invites{0x8000};
inline constexpr Permissions Permissions::attach_files{0x10000};
inline constexpr Permissions Permissions::embed_links{0x20000};
inline constexpr Permissions Permissions::use_reactions{0x40000};
inline constexpr Permissions Permissions::pin_messages{0x80000};
inline constexpr Permissions Permissions::manage_scripts{0x100000};

inline constexpr Permissions Permissions::none{0};
inline constexpr Permissions Permissions::viewer{0x1};
// view_channel, send_messages, attach_files, embed_links and use_reactions.
inline constexpr Permissions Permissions::writer{0x70003};
// view_channel, connect_voice and speak.
inline constexpr Permissions Permissions::voice{0xc01};
// Message, kick, ban, invite, attachment, reaction and pin bits, but neither embed_links nor the
// voice bits, so it does not contain writer or voice.
inline constexpr Permissions Permissions::moderator{0xd00e7};
inline constexpr Permissions Permissions::admin{0x1fffff};

// All defined bits; a mask read from a body must lie below kPermissionLimit.
inline constexpr Permissions kAllPermissions{0x1fffff};
// One above the highest mask, 1 << 21, so `bits < kPermissionLimit` holds exactly when no
// undefined bit is set.
inline constexpr std::uint64_t kPermissionLimit = 0x200000;

// What the default role "everyone" holds.
inline constexpr Permissions kDefaultRolePermissions{0x70c83};

struct PermissionName {
  // A view that owns nothing; the tables point it at string literals, which live as long as the
  // program.
  std::string_view name;
  Permissions value;
};

// The bits by keyword, lowest bit first.
inline constexpr std::array<PermissionName, 21> kPermissionKeywords{{
    {"view_channel", Permissions::view_channel},
    {"send_messages", Permissions::send_messages},
    {"manage_messages", Permissions::manage_messages},
    {"manage_channels", Permissions::manage_channels},
    {"manage_roles", Permissions::manage_roles},
    {"kick_members", Permissions::kick_members},
    {"ban_members", Permissions::ban_members},
    {"create_invite", Permissions::create_invite},
    {"manage_hub", Permissions::manage_hub},
    {"administrator", Permissions::administrator},
    {"connect_voice", Permissions::connect_voice},
    {"speak", Permissions::speak},
    {"mute_members", Permissions::mute_members},
    {"deafen_members", Permissions::deafen_members},
    {"move_members", Permissions::move_members},
    {"manage_invites", Permissions::manage_invites},
    {"attach_files", Permissions::attach_files},
    {"embed_links", Permissions::embed_links},
    {"use_reactions", Permissions::use_reactions},
    {"pin_messages", Permissions::pin_messages},
    {"manage_scripts", Permissions::manage_scripts},
}};

// The size is spelled out: an extra entry fails to compile, but a missing one would leave an entry
// with an empty name and an empty mask, which a lookup of "" would then match.
inline constexpr std::array<PermissionName, 6> kPermissionPresets{{
    {"none", Permissions::none},
    {"viewer", Permissions::viewer},
    {"writer", Permissions::writer},
    {"voice", Permissions::voice},
    {"moderator", Permissions::moderator},
    {"admin", Permissions::admin},
}};

// The bit a keyword names, exact spelling.
std::optional<Permissions> permission_by_keyword(std::string_view keyword);
// The mask a preset names, exact spelling.
std::optional<Permissions> permission_preset(std::string_view name);

}  // namespace vovere::hub_rules
