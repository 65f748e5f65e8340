/*
 * Maps the command-line words of four enumerations to their values, and protocols back to words.
 * Each enumeration has one constant table of word and value pairs, scanned in order by a shared
 * template.
 */
#include "common/protocol/words.hpp"

#include <array>
#include <utility>

namespace qvx::proto {
namespace {

// Returns the value of the first word equal to `text`, compared byte for byte, so "HTTP" or "
// http" fails. On a miss, the error is `what` followed by the text, for example "Invalid auth:
// digest".
template <class E, std::size_t N>
result<E> parse_word(const std::array<std::pair<std::string_view, E>, N>& words,
                     std::string_view text, std::string_view what) {
  for (const auto& [word, value] : words) {
    if (word == text) return value;
  }
  std::string message(what);
  message += text;
  return qvx::error(std::move(message));
}

// display_protocol reads this same table backwards, so a protocol is shown with the word that
// parses to it.
constexpr std::array<std::pair<std::string_view, protocol>, 11> protocol_words{{
    {"http", protocol::http},
    {"https", protocol::https},
    {"tcp", protocol::tcp},
    {"udp", protocol::udp},
    {"1c", protocol::one_c},
    {"minecraft", protocol::minecraft},
    {"webdav", protocol::webdav},
    {"rtsp", protocol::rtsp},
    {"rdp", protocol::rdp},
    {"vnc", protocol::vnc},
    {"ssh", protocol::ssh},
}};

constexpr std::array<std::pair<std::string_view, auth>, 3> auth_words{{
    {"none", auth::none},
    {"basic", auth::basic},
    {"form", auth::form},
}};

// The word "none" yields role::nobody.
constexpr std::array<std::pair<std::string_view, role>, 4> role_words{{
    {"none", role::nobody},
    {"admin", role::admin},
    {"reader", role::reader},
    {"writer", role::writer},
}};

constexpr std::array<std::pair<std::string_view, filter_action>, 4> filter_action_words{{
    {"allow", filter_action::filter_allow},
    {"deny", filter_action::filter_deny},
    {"redirect", filter_action::filter_redirect},
    {"log", filter_action::filter_log},
}};

}  // namespace

result<protocol> parse_protocol(std::string_view text) {
  return parse_word(protocol_words, text, "Invalid protocol: ");
}

result<auth> parse_auth(std::string_view text) {
  return parse_word(auth_words, text, "Invalid auth: ");
}

result<role> parse_role(std::string_view text) {
  return parse_word(role_words, text, "Invalid access: ");
}

result<filter_action> parse_filter_action(std::string_view text) {
  return parse_word(filter_action_words, text, "Invalid filter action: ");
}

std::string display_protocol(protocol p) {
  for (const auto& [word, value] : protocol_words) {
    if (value == p) return std::string(word);
  }
  // For a value missing from the table, the cast gives its underlying number, so a protocol value
  // 42 would show as "42".
  return std::to_string(static_cast<std::int32_t>(p));
}

}  // namespace qvx::proto
