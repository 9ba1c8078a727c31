/*
 * Turns the numeric tags of commands and events into names for logs. Two constant tables hold the
 * names in the order of the variants' alternatives, and the lookups use the tag as an index into
 * them. The order is kept by hand, so a kind added to a variant needs its name at the same
 * position here.
 */
#include "supervisor/commands.hpp"

#include <array>

namespace vovere::supervisor {

namespace {

// The size comes from the variant, so one name too many fails to compile, but a missing one leaves
// an empty name at the end. Position is the tag: "EditMessage" stands at index 38, as it does in
// the variant.
constexpr std::array<std::string_view, SupervisorCommand::kVariantCount> kCommandNames = {
    "PublicAddressDiscovered",
    "UpnpPortMapped",
    "JoinWithInviteCode",
    "ConnectToAddress",
    "ReconnectHubMember",
    "DisconnectPeer",
    "SendChannelMessage",
    "SendAttachment",
    "JoinHub",
    "JoinViaInviteLink",
    "StartInviteSignaling",
    "AnswerKnock",
    "Knock",
    "StartNatPunch",
    "PublishEvent",
    "JoinVoice",
    "AnnounceVoiceJoin",
    "LeaveVoice",
    "SendVoiceFrame",
    "StartVideo",
    "StopVideo",
    "SendVideoFragment",
    "RequestVideoKeyframe",
    "StartScreenShare",
    "StopScreenShare",
    "SendScreenShareFragment",
    "RequestScreenShareKeyframe",
    "SendDirectMessage",
    "StoreDirectMessage",
    "LoadDirectMessages",
    "RecordDirectCall",
    "LoadDirectCalls",
    "LoadFileTransfers",
    "LoadChannelHistoryPage",
    "SearchChannelArchive",
    "LoadMessageContext",
    "LoadAppPreferences",
    "SaveAppPreferences",
    "EditMessage",
    "DeleteMessage",
    "AddReaction",
    "RemoveReaction",
    "SendTyping",
    "SendReadReceipt",
    "SetPresence",
    "KickMember",
    "BanMember",
    "UnbanMember",
    "MuteMember",
    "UnmuteMember",
    "DeafenMember",
    "UndeafenMember",
    "CreateHub",
    "CreateChannel",
    "DeleteChannel",
    "RenameChannel",
    "UpsertRole",
    "ListHubs",
    "HubStats",
    "IdentityKeysArrived",
};

// Same rule as the table above: "DirectMessage" stands at index 16, the seventeenth alternative.
constexpr std::array<std::string_view, NodeEvent::kVariantCount> kEventNames = {
    "AdvertisedAddressChanged",
    "ChannelMessage",
    "ChannelHistoryPage",
    "ArchiveSearchResults",
    "MessageContext",
    "PeerConnected",
    "PeerDisconnected",
    "RelayStats",
    "HubJoined",
    "HubJoinRejected",
    "StatusText",
    "InviteCodeResolved",
    "InviteCodeUnanswered",
    "NatPunchNeeded",
    "HubsChanged",
    "IdentityUpdated",
    "DirectMessage",
    "DirectCall",
    "FileTransfer",
    "AppPreferences",
    "PresenceChanged",
    "TypingIndicator",
    "ReadReceipt",
    "MessageEdited",
    "MessageDeleted",
    "ReactionAdded",
    "ReactionRemoved",
    "VoiceJoined",
    "VoiceLeft",
    "VoiceFrame",
    "VideoStarted",
    "VideoStopped",
    "VideoFrame",
    "VideoKeyframeRequested",
    "ScreenShareStarted",
    "ScreenShareStopped",
    "ScreenShareFrame",
    "ScreenShareKeyframeRequested",
    "AttachmentDownloaded",
};

}  // namespace

// The bounds check makes the lookup total: 59 gives "IdentityKeysArrived", 60 and above give
// "unknown".
std::string_view SupervisorCommand::tag_name(std::uint8_t tag) {
  return tag < kCommandNames.size() ? kCommandNames[tag] : std::string_view("unknown");
}

// Tags 0 to 38 have names; 39 and above give "unknown".
std::string_view NodeEvent::tag_name(std::uint8_t tag) {
  return tag < kEventNames.size() ? kEventNames[tag] : std::string_view("unknown");
}

}  // namespace vovere::supervisor
