#include "common/url.hpp"

#include "common/debug_format.hpp"
#include "common/lazy_library.hpp"

#include <fmt/format.h>

#include <idn2.h>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace qvx {

namespace {

namespace urls = boost::urls;

struct special_scheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

constexpr std::array<special_scheme, 6> special_schemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const special_scheme* find_special(std::string_view scheme) {
  for (const auto& s : special_schemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes that a browser's parser would percent-encode but RFC 3986 forbids outright:
// encoding them first lets the strict parser accept what users type.
bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '\\': case '^':
      return true;
    default:
      return false;
  }
}

void append_pct(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

std::string encode_loose(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (needs_encoding(static_cast<unsigned char>(c)))
      append_pct(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Tabs and newlines anywhere, and C0 controls and spaces at either end, are not part
// of a URL that someone pasted.
std::string clean_input(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// One part of a dotted IPv4 text as browsers read it: decimal, 0x hex or 0 octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffull * 256) value = 0xffffffffull * 256;  // saturate; too large anyway
  }
  return value;
}

// A host whose last label is a number is an IPv4 address ("127.1" is 127.0.0.1).
// Returns nullopt when the host is a domain, an error when it is a bad address.
result<std::optional<std::string>> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  bool ends_in_number = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!ends_in_number && parse_ipv4_number(last)) ends_in_number = true;
  if (!ends_in_number) return std::optional<std::string>{};

  if (parts.size() > 4) return error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return error("invalid IPv4 address");
  std::size_t rest_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest_bytes))) return error("invalid IPv4 address");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::optional<std::string>(std::to_string((ipv4 >> 24) & 255) + "." +
                                    std::to_string((ipv4 >> 16) & 255) + "." +
                                    std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255));
}

// Browsers print IPv6 in lower-case hex, the first longest run of two or more
// zero pieces as "::", and never in the dotted IPv4 form.
std::string ipv6_text(const urls::ipv6_address& a) {
  auto bytes = a.to_bytes();
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f || c == '%') return true;
  switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Removes "." and ".." segments (also written as %2e) the way browsers do; the
// result always starts with "/" when the input did.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t pos = 1;  // path starts with "/"
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string lower;
    for (char c : seg) lower += ascii_lower(c);
    bool single = lower == "." || lower == "%2e";
    bool dbl = lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
    bool last = slash == std::string_view::npos;
    if (dbl) {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else if (single) {
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing || result.empty()) result += '/';
  return result;
}


// A user name or password as browsers write it: "@", ":" and the other delimiters
// percent-encoded, "%" kept as typed.
std::string encode_userinfo(std::string_view raw) {
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    bool encode = c < 0x20 || c > 0x7e;
    switch (c) {
      case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
      case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
        encode = true;
        break;
      default:
        break;
    }
    if (encode)
      append_pct(out, c);
    else
      out += ch;
  }
  return out;
}

result<std::string> host_text(std::string text) {
  return result<std::string>(boost::system::in_place_value, std::move(text));
}

// The host of a scheme without a known default port is kept as written, with
// control and non-ASCII bytes percent-encoded.
result<std::string> opaque_host(std::string_view raw) {
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    bool forbidden = c == 0 || c == ' ' || (c > 0x20 && c != '%' && c != 0x7f && forbidden_domain_char(c));
    if (forbidden) return error("invalid domain character");
    if (c < 0x20 || c > 0x7e)
      append_pct(out, c);
    else
      out += ch;
  }
  return host_text(std::move(out));
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// libidn2 and the libunistring under it are opened when the first international
// name is met: most agents never see one, and every start would pay to load them.
struct idn2_api {
  decltype(&idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&idn2_strerror) strerror = nullptr;
};

const idn2_api* load_idn2() {
  static constinit lazy_library libidn2{"libidn2.so.0"};
  static const idn2_api* const api = []() -> const idn2_api* {
    auto to_ascii = libidn2.find("idn2_to_ascii_8z");
    auto strerror = libidn2.find("idn2_strerror");
    if (!to_ascii || !strerror) return nullptr;
    static idn2_api loaded{reinterpret_cast<decltype(&idn2_to_ascii_8z)>(*to_ascii),
                           reinterpret_cast<decltype(&idn2_strerror)>(*strerror)};
    return &loaded;
  }();
  return api;
}

// UTS 46 processing, non-transitional (so "ß" stays itself and becomes punycode),
// label by label. A label of plain ASCII that is not already punycode is only
// lower-cased, as the URL standard does; that keeps names such as "r3---sn-x" or
// "_srv", which the IDNA2008 rules in libidn2 would refuse, working as before.
result<std::string> domain_to_ascii(std::string_view domain) {
  // The ideographic and full-width full stops separate labels as "." does.
  std::string text;
  text.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const std::string_view rest = domain.substr(i);
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
        rest.starts_with("\xEF\xBD\xA1")) {
      text += '.';
      i += 2;
    } else {
      text += domain[i];
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const bool ascii = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !starts_with_ace_prefix(label)) {
      for (char c : label) out += ascii_lower(c);
    } else if (label.find('\0') != std::string::npos) {
      return error("invalid domain character");
    } else {
      const idn2_api* idn2 = load_idn2();
      if (idn2 == nullptr) return error("invalid international domain name: libidn2 cannot be loaded");
      char* converted = nullptr;
      const int rc = idn2->to_ascii_8z(label.c_str(), &converted, IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) {
        std::free(converted);
        return error(fmt::format("invalid international domain name: {}", idn2->strerror(rc)));
      }
      out += converted;
      std::free(converted);
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return result<std::string>(boost::system::in_place_value, std::move(out));
}

// A bracketed IPv6 address for every scheme; for the special schemes a domain
// (international names in their punycode form, lower-cased) or an IPv4 address in
// any of its browser forms.
result<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    auto a = urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!a) return error("invalid IPv6 address");
    return host_text(ipv6_text(*a));
  }
  if (!special) return opaque_host(raw);
  auto ascii = domain_to_ascii(percent_decode(raw));
  if (!ascii) return ascii.error();
  std::string decoded = std::move(*ascii);
  for (char c : decoded) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return error("invalid domain character");
  }
  if (!decoded.empty()) {
    auto v4 = parse_ipv4_host(decoded);
    if (!v4) return v4.error();
    if (*v4) decoded = **v4;
  }
  return host_text(std::move(decoded));
}

}  // namespace

result<url> url::parse(std::string_view text) {
  std::string input = clean_input(text);

  auto colon = input.find(':');
  if (colon == std::string::npos || !valid_scheme(std::string_view(input).substr(0, colon)))
    return error("relative URL without a base");
  std::string scheme;
  for (char c : std::string_view(input).substr(0, colon)) scheme += ascii_lower(c);
  const special_scheme* special = find_special(scheme);
  std::string rest = input.substr(colon + 1);

  if (special) {
    // "\" counts as "/" before the query, and any run of slashes introduces the
    // authority ("http:example.net" and "http:\\\\example.net" both work).
    auto end = rest.find_first_of("?#");
    for (std::size_t i = 0; i < rest.size() && i < end; ++i)
      if (rest[i] == '\\') rest[i] = '/';
    if (scheme != "file") {
      std::size_t n = 0;
      while (n < rest.size() && rest[n] == '/') ++n;
      rest = "//" + rest.substr(n);
    }
  }

  // The authority is split here rather than by Boost 1.81, which reads a host that
  // starts like an IPv4 address ("192.168.1.1.example.net") as that address and the
  // rest as path, and stops the user name at the first "@" instead of the last.
  const bool has_authority = rest.rfind("//", 0) == 0;
  std::string user, pass, host;
  std::optional<std::uint16_t> port;
  std::string tail = rest;
  if (has_authority) {
    auto end = rest.find_first_of("/?#", 2);
    std::string_view authority =
        std::string_view(rest).substr(2, end == std::string::npos ? std::string::npos : end - 2);
    tail = end == std::string::npos ? std::string() : rest.substr(end);
    std::string_view hostport = authority;
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      auto sep = info.find(':');
      user = encode_userinfo(info.substr(0, sep));
      if (sep != std::string_view::npos) pass = encode_userinfo(info.substr(sep + 1));
    }
    std::size_t host_end = 0;
    if (!hostport.empty() && hostport.front() == '[') {
      host_end = hostport.find(']');
      if (host_end == std::string_view::npos) return error("invalid IPv6 address");
      ++host_end;
      if (host_end < hostport.size() && hostport[host_end] != ':') return error("invalid IPv6 address");
    } else {
      host_end = std::min(hostport.find(':'), hostport.size());
    }
    auto parsed_host = parse_host(hostport.substr(0, host_end), special != nullptr);
    if (!parsed_host) return parsed_host.error();
    host = std::move(*parsed_host);
    if (host_end < hostport.size()) {
      std::uint64_t value = 0;
      std::string_view digits = hostport.substr(host_end + 1);
      for (char c : digits) {
        if (c < '0' || c > '9') return error("invalid port number");
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 65536);
      }
      if (value > 65535) return error("invalid port number");
      if (!digits.empty() && !(special && special->port == value)) port = static_cast<std::uint16_t>(value);
    }
    if (special && scheme != "file" && host.empty()) return error("empty host");
    if (scheme == "file" && (port || at != std::string_view::npos)) return error("invalid file URL");
  }

  // Boost checks and splits what follows the authority; the host it sees is a stand-in.
  std::string encoded = scheme + (has_authority ? "://h" : ":") + encode_loose(tail);
  auto parsed = urls::parse_uri(encoded);
  if (!parsed) return error("invalid URL");
  const urls::url_view& u = *parsed;

  url out;
  std::string& href = out.href_;
  auto mark = [&](span& s, std::string_view value) {
    s.pos = static_cast<std::uint32_t>(href.size());
    s.len = static_cast<std::uint32_t>(value.size());
    s.present = true;
    href += value;
  };

  mark(out.scheme_, scheme);
  href += ':';

  if (has_authority) {
    href += "//";
    if (!user.empty() || !pass.empty()) {
      mark(out.username_, user);
      if (!pass.empty()) {
        href += ':';
        mark(out.password_, pass);
      }
      href += '@';
    }
    mark(out.host_, host);
    if (port) {
      href += ':';
      href += std::to_string(*port);
      out.port_ = port;
    }
  }

  std::string path(std::string_view(u.encoded_path()));
  if (has_authority || special) {
    if (path.empty()) {
      if (special) path = "/";
    } else if (path.front() == '/') {
      path = normalize_path(path);
    }
  }
  mark(out.path_, path);

  if (u.has_query()) {
    href += '?';
    mark(out.query_, std::string_view(u.encoded_query()));
  }
  if (u.has_fragment()) {
    href += '#';
    mark(out.fragment_, std::string_view(u.encoded_fragment()));
  }
  return out;
}

namespace {
std::string_view slice(const std::string& s, std::uint32_t pos, std::uint32_t len) {
  return std::string_view(s).substr(pos, len);
}
}  // namespace

std::string_view url::scheme() const noexcept { return slice(href_, scheme_.pos, scheme_.len); }
std::string_view url::username() const noexcept { return slice(href_, username_.pos, username_.len); }
std::string_view url::password() const noexcept { return slice(href_, password_.pos, password_.len); }
std::string_view url::host() const noexcept { return slice(href_, host_.pos, host_.len); }
std::string_view url::path() const noexcept { return slice(href_, path_.pos, path_.len); }

std::optional<std::uint16_t> url::port() const noexcept { return port_; }

std::optional<std::uint16_t> url::port_or_known_default() const noexcept {
  if (port_) return port_;
  if (const auto* s = find_special(scheme())) return s->port;
  return std::nullopt;
}

std::optional<std::string_view> url::query() const noexcept {
  if (!query_.present) return std::nullopt;
  return slice(href_, query_.pos, query_.len);
}

std::optional<std::string_view> url::fragment() const noexcept {
  if (!fragment_.present) return std::nullopt;
  return slice(href_, fragment_.pos, fragment_.len);
}

std::string debug_url(const url& u) {
  const bool hide_rest = u.host().empty() && u.href().find('@') != std::string::npos;
  auto opt = [hide_rest](std::optional<std::string_view> v) {
    if (v && hide_rest) v = "MASKED";
    return v ? "Some(" + debug_str(*v) + ")" : std::string("None");
  };
  std::optional<std::string_view> host;
  if (!u.host().empty()) host = u.host();
  return fmt::format("Url {{ scheme: {}, username: {}, password: {}, host: {}, port: {}, path: {}, query: {}, fragment: {} }}",
                     debug_str(u.scheme()), debug_str(u.username()),
                     u.password().empty() ? "None" : "Some(MASKED)", opt(host),
                     u.port() ? fmt::format("Some({})", *u.port()) : "None",
                     debug_str(hide_rest ? std::string_view("MASKED") : u.path()), opt(u.query()), opt(u.fragment()));
}

masked_url_text mask_url_secrets(std::string_view text, std::string_view mask) {
  auto parsed = url::parse(text);
  if (parsed && !parsed->host().empty()) {
    const auto password = parsed->password();
    if (password.empty()) return {std::string(text), false};
    std::string out = parsed->href();
    out.replace(static_cast<std::size_t>(password.data() - parsed->href().data()), password.size(), mask);
    return {std::move(out), true};
  }
  if (text.find('@') != std::string_view::npos) return {std::string(mask), true};
  return {std::string(text), false};
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace qvx
