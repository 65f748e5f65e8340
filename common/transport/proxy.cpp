// HTTP CONNECT and SOCKS5 client handshakes.

#include "common/transport/proxy.hpp"

#include "common/digest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace qvx {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Each awaited Asio operation then yields its error code next to its result instead of throwing,
// so every step can turn a failure into the handshake's own error text.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Decides whether c may appear in a header name of the proxy's reply: printable ASCII other than
// space and the listed separators. For example, 'X' and '-' pass, while ' ', ':' and '/' fail.
bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Space (32), control bytes, DEL and every byte above ASCII are ruled out before the separator
  // search.
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Bytes read from the proxy so far, kept whole so the error can quote them.
std::string quote_bytes(std::string_view bytes) {
  // The bytes are escaped so the error text stays on one printable line. CR and LF become \r and
  // \n, other control or non-ASCII bytes become \x and two hex digits, and the rest stay as they
  // are. For example, bytes 'O', 'K', 0x01 become OK\x01.
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (u < 32 || u >= 127) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out;
}

}  // namespace

// ---- HTTP CONNECT -------------------------------------------------------------

std::string http_connect_request(std::string_view host, std::uint16_t port,
                                 const std::optional<proxy_credentials>& credentials) {
  // {0} and {1} repeat the same host and port in the request line and in the Host header. For
  // example, host "host.test" and port 443 give "CONNECT host.test:443 HTTP/1.1\r\nHost:
  // host.test:443\r\n…".
  std::string req = fmt::format(
      "CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\nProxy-Connection: Keep-Alive\r\n", host, port);
  // Credentials that are present become Basic authorization: base64 of "username:password" exactly
  // as given. An engaged optional with empty fields still adds the header.
  if (credentials)
    req += fmt::format("Proxy-Authorization: Basic {}\r\n",
                       base64_encode(credentials->username + ":" + credentials->password));
  // The empty line ends the header block; the proxy does not answer until it sees it.
  req += "\r\n";
  return req;
}

// The status line and every header line are checked before the code is looked at. A malformed
// reply is reported as a parse error even when its code is not 200.
result<void> check_http_connect_reply(std::string_view header) {
  auto parse_error = [](std::string_view what) {
    return error(fmt::format("HTTP parse error: {}", what));
  };
  // Without any CRLF there is no complete status line to check.
  const auto line_end = header.find("\r\n");
  if (line_end == std::string_view::npos) return parse_error("invalid status");
  const std::string_view status_line = header.substr(0, line_end);
  // The first eight bytes must be exactly "HTTP/1.0" or "HTTP/1.1".
  if (status_line.size() < 8 || status_line.substr(0, 7) != "HTTP/1." ||
      (status_line[7] != '0' && status_line[7] != '1'))
    return parse_error("invalid HTTP version");
  // After the version come a space and three digits, and then a space if anything follows.
  // "HTTP/1.1 200" (12 bytes, no reason phrase) passes; "HTTP/1.1 200OK" fails on byte 12.
  if (status_line.size() < 12 || status_line[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' '))
    return parse_error("invalid status");
  // The reason phrase refuses only control bytes other than tab, and DEL; bytes of 128 and above
  // are accepted.
  for (const char c : status_line.substr(12)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return parse_error("invalid status");
  }
  // The three digit characters are turned into a number. For example, '4', '0', '7' give 4*100 +
  // 0*10 + 7 = 407.
  const int code = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');

  // pos walks the header lines one CRLF at a time, starting just after the status line.
  std::size_t pos = line_end + 2;
  int headers = 0;
  while (pos < header.size()) {
    const auto end = header.find("\r\n", pos);
    // A line without its CRLF means the header stopped before the blank line.
    if (end == std::string_view::npos) return parse_error("invalid header name");
    const std::string_view line = header.substr(pos, end - pos);
    pos = end + 2;
    // The blank line ends the checks; anything after it is not examined.
    if (line.empty()) break;
    // Lines are counted before they are checked, so a 17th header line fails even when it is well
    // formed.
    if (++headers > 16) return parse_error("too many headers");
    const auto colon = line.find(':');
    // A name must be nonempty and end at a colon; everything after the first colon is the value.
    if (colon == 0 || colon == std::string_view::npos) return parse_error("invalid header name");
    for (const char c : line.substr(0, colon))
      if (!is_token_char(c)) return parse_error("invalid header name");
    // Values follow the same byte rule as the reason phrase.
    for (const char c : line.substr(colon + 1)) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 32 && c != '\t') || u == 127) return parse_error("invalid header value");
    }
  }
  // Every well-formed status except 200 is refused, including other 2xx codes.
  if (code != 200) return error(fmt::format("The HTTP code is not equal 200: {}", code));
  return {};
}

// The request goes out in one write. The reply is read by peeking and then consuming, so the
// socket is left just after the header's blank line, with any tunnel bytes still unread.
awaitable<result<void>> http_connect_handshake(unix_tcp_stream& stream, std::string host,
                                               std::uint16_t port,
                                               std::optional<proxy_credentials> credentials) {
  auto& socket = stream.socket();
  const std::string request = http_connect_request(host, port, credentials);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  // A failed write ends the handshake before anything is read.
  if (wec) co_return error(fmt::format("IO Error: {}", describe(wec)));

  // Peek, then take only bytes up to the end of the header: whatever follows belongs
  // to the tunnel. At most one byte more than the limit is ever read.
  constexpr std::size_t cap = max_proxy_reply_header + 1;
  std::string header;
  std::array<char, cap> buf{};
  for (;;) {
    // No peek asks for more than would bring the header to cap bytes, so the read limit holds over
    // all rounds of the loop together.
    const std::size_t want = cap - header.size();
    auto [pec, peeked] = co_await socket.async_receive(asio::buffer(buf.data(), want),
                                                       asio::socket_base::message_peek, use_tuple);
    // A peek that returns zero bytes without an error counts as end of file, the same as eof.
    if (pec == asio::error::eof || (!pec && peeked == 0))
      co_return error("The end of file is reached");
    if (pec) co_return error(fmt::format("IO Error: {}", describe(pec)));
    // Find the end of the header across what we hold and what was peeked.
    const std::size_t before = header.size();
    header.append(buf.data(), peeked);
    // The terminator may straddle the bytes already held and the new ones, so the search restarts
    // three bytes back. For example, a header of 40 bytes ending in "\r\n\r" plus a peek starting
    // with "\n" finds the end at 37, and take = 37 + 4 - 40 = 1.
    const std::size_t search_from = before >= 3 ? before - 3 : 0;
    const auto end = header.find("\r\n\r\n", search_from);
    // With no terminator in sight, every peeked byte is consumed. With one, bytes are consumed
    // only up to and including it.
    const std::size_t take = end == std::string::npos ? peeked : end + 4 - before;
    // Peeked bytes past take are cut off again, so header holds exactly what is about to be
    // consumed.
    header.resize(before + take);
    // Consumes exactly take bytes, which the peek showed are already waiting.
    auto [rec, got] = co_await asio::async_read(socket, asio::buffer(buf.data(), take), use_tuple);
    if (rec) co_return error(fmt::format("IO Error: {}", describe(rec)));
    // A header longer than max_proxy_reply_header fails here, terminator or not. header.size() can
    // reach cap only on this path, so want never drops to zero in a later round.
    if (header.size() > max_proxy_reply_header)
      co_return error(fmt::format("The maximum response header length is exceeded: {}",
                                  quote_bytes(header)));
    // The loop ends only after the terminator itself has been consumed.
    if (end != std::string::npos) break;
  }
  co_return check_http_connect_reply(header);
}

// ---- SOCKS5 -------------------------------------------------------------------

namespace {

// Texts for the SOCKS5 reply codes 1 to 8; any other value is shown as its number.
std::string socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown reply code {}", code);
  }
}

}  // namespace

// Three exchanges run in order: method negotiation, the username/password subnegotiation when that
// method is chosen, then CONNECT. Each is a write of out followed by reads of an exact length into
// in.
awaitable<result<void>> socks5_handshake(unix_tcp_stream& stream, std::string host,
                                         std::uint16_t port,
                                         std::optional<proxy_credentials> credentials) {
  auto& socket = stream.socket();
  // These lengths go into one-byte fields. Anything over 255 is refused before a byte is sent,
  // rather than being cut by the uint8_t casts below.
  if (host.size() > 255) co_return error("Domain name length is more than 255 bytes");
  if (credentials) {
    if (credentials->username.size() > 255) co_return error("Username length is more than 255 bytes");
    if (credentials->password.size() > 255) co_return error("Password length is more than 255 bytes");
  }
  std::vector<std::uint8_t> out;
  // 262 bytes is enough for every read below; the largest is a domain-name bound address of up to
  // 255 bytes plus the 2-byte port.
  std::array<std::uint8_t, 262> in{};

  // Both lambdas capture by reference, so each send writes whatever out holds at that moment and
  // each recv fills in from its start.
  auto send = [&]() { return asio::async_write(socket, asio::buffer(out), use_tuple); };
  auto recv = [&](std::size_t n) {
    return asio::async_read(socket, asio::buffer(in.data(), n), use_tuple);
  };

  // Method negotiation.
  if (credentials) out = {0x05, 0x02, 0x00, 0x02};
  else out = {0x05, 0x01, 0x00};
  // Without credentials only method 0 (no authentication) is offered; with them, method 2
  // (username/password) is offered as well.
  if (auto [ec, n] = co_await send(); ec) co_return error(ec);
  if (auto [ec, n] = co_await recv(2); ec) co_return error(ec);
  if (in[0] != 0x05) co_return error(fmt::format("SOCKS version is {} when 5 is expected", in[0]));
  const std::uint8_t method = in[1];
  // 0xFF means the proxy accepted none of the offered methods.
  if (method == 0xFF) co_return error("No acceptable methods");
  // The subnegotiation is version 1, then the username and the password, each after its length
  // byte. If method 2 comes back although it was never offered, the next branch refuses it as an
  // unknown method.
  if (method == 0x02 && credentials) {
    out.clear();
    out.push_back(0x01);
    out.push_back(static_cast<std::uint8_t>(credentials->username.size()));
    out.insert(out.end(), credentials->username.begin(), credentials->username.end());
    out.push_back(static_cast<std::uint8_t>(credentials->password.size()));
    out.insert(out.end(), credentials->password.begin(), credentials->password.end());
    if (auto [ec, n] = co_await send(); ec) co_return error(ec);
    if (auto [ec, n] = co_await recv(2); ec) co_return error(ec);
    if (in[0] != 0x01) co_return error(fmt::format("Invalid authentication version: {}", in[0]));
    // Any nonzero status means the proxy refused the credentials.
    if (in[1] != 0x00) co_return error(fmt::format("Invalid authentication status: {}", in[1]));
  } else if (method != 0x00) {
    co_return error(fmt::format("Unknown authentication method: {}", method));
  }

  // CONNECT with the destination as a domain name.
  out = {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  // out is version 5, command CONNECT (1), reserved 0, address type 3 and the host length; the
  // host bytes follow, then the port high byte first. For example, port 8443 = 0x20FB is sent as
  // 0x20, 0xFB.
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto [ec, n] = co_await send(); ec) co_return error(ec);
  // The first four reply bytes are version, reply code, reserved and address type; the length of
  // the bound address that follows depends on the type.
  if (auto [ec, n] = co_await recv(4); ec) co_return error(ec);
  if (in[0] != 0x05) co_return error(fmt::format("SOCKS version is {} when 5 is expected", in[0]));
  if (in[1] != 0x00) co_return error(fmt::format("Unsuccessful reply: {}", socks_reply_text(in[1])));
  std::size_t rest = 0;
  // rest is the address plus the 2-byte port: 4 for IPv4, 16 for IPv6, and for a domain name one
  // length byte read first and then that many bytes. For example, a length byte of 9 gives rest =
  // 11.
  switch (in[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      if (auto [ec, n] = co_await recv(1); ec) co_return error(ec);
      // in[0] now holds the length byte just read, replacing the version byte checked earlier.
      rest = std::size_t{in[0]} + 2;
      break;
    }
    default: co_return error(fmt::format("Unknown address type: {}", in[3]));
  }
  // The bound address is read so the tunnel starts clean; it is not used.
  if (auto [ec, n] = co_await recv(rest); ec) co_return error(ec);
  co_return result<void>{};
}

}  // namespace qvx
