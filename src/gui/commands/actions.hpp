#pragma once
// Every window action and the slash-command interpreter.
#include "gui/commands/action_result.hpp"
#include "gui/commands/channel_admin.hpp"
#include "gui/commands/hub_admin.hpp"
#include "gui/commands/identity_actions.hpp"
#include "gui/commands/interpreter.hpp"
#include "gui/commands/invite_text.hpp"
#include "gui/commands/invites.hpp"
#include "gui/commands/listings.hpp"
#include "gui/commands/message_actions.hpp"
#include "gui/commands/permission_spec.hpp"
#include "gui/commands/profile_text.hpp"
#include "gui/commands/retention_text.hpp"
