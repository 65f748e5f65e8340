#pragma once
// The words of the protocol enumerations, as the command line and the endpoint
// texts write them. Parsing is exact: no trimming, no case folding, no prefixes.

#include "common/error.hpp"
#include "common/protocol/messages.hpp"

#include <string>
#include <string_view>

namespace qvx::proto {

// Errors: "Invalid protocol: <text>", "Invalid auth: <text>", "Invalid access: <text>",
// "Invalid filter action: <text>", the text shown exactly as given.
result<protocol> parse_protocol(std::string_view text);
result<auth> parse_auth(std::string_view text);
result<role> parse_role(std::string_view text);
// `filter_rate_limit` has no word and cannot be parsed.
result<filter_action> parse_filter_action(std::string_view text);

// The protocol's word; a value the agent does not know shows as its decimal number.
std::string display_protocol(protocol p);

}  // namespace qvx::proto
