#pragma once
// The tasks around a knock: reading knocks off the follow stream, and the pipe dials of the
// knocking side (raced against the knock's publication) and of the answering side.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "crypto/secret.hpp"
#include "establish/cascade.hpp"
#include "establish/knock.hpp"
#include "supervisor/commands.hpp"

namespace vovere::establish {

using namespace supervisor;

// After one follow of the knock stream that lasted `followed`: the failure count (reset by a
// follow of more than 60 s, else one more) and the seconds to wait before following again.
[[nodiscard]] std::uint64_t knock_follow_wait_seconds(std::uint32_t& failures,
                                                      std::chrono::steady_clock::duration followed);

// One line of the knock stream as the AnswerKnock it asks for; none for anything that does
// not open and authenticate.
[[nodiscard]] std::optional<command::AnswerKnock> knock_from_line(std::string_view line,
                                                                  crypto::KeyView own_static_secret,
                                                                  crypto::KeyView own_static_public);

using PublishKnock = std::function<asio::awaitable<std::expected<void, std::string>>(
    std::string server, std::string topic, std::string body)>;
// The pipe dialer: URL, token, whether this side initiates.
using DialPipe = std::function<asio::awaitable<std::expected<LinkPtr, std::string>>(
    std::string url, std::string token, bool initiator)>;

// Publishes the knock while dialling the pipe: the dial's outcome, or "knock: {}" when the
// publication fails first. The loser runs out on its own; its outcome is dropped.
asio::awaitable<PipeResult> knock_publish_task(KnockPlan plan, PublishKnock publish, DialPipe dial);

// The answering side's dial (initiator clear).
asio::awaitable<PipeResult> pipe_answer_task(AnswerPlan plan, DialPipe dial);

}  // namespace vovere::establish
