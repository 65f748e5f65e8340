/*
 * Builds libcurl-backed HTTP clients from the configuration and turns failures into readable text.
 * create_http_client loads libcurl, derives the verification switch and, when a TLS table exists,
 * a PEM bundle of its root store, then probes each candidate client on a throwaway handle, falling
 * back to one without the bundle. configure sets up each real handle with the same limits that
 * failure_text later reads to say which one ended a timed-out transfer.
 */
#include "client/download/http_client.hpp"

#include "client/download/curl_lib.hpp"
#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/transport/tls.hpp"

#include <fmt/format.h>

namespace qvx::client {
namespace {

// Wraps each DER certificate in PEM armour, with base64 lines made from 48 input bytes, which
// gives 64 characters per line. A 1000-byte certificate gives 20 full lines, then a last line from
// its final 40 bytes. An empty list yields an empty string.
std::string der_to_pem(const std::vector<der_certificate>& certs) {
  std::string out;
  for (const auto& der : certs) {
    out += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t pos = 0; pos < der.size(); pos += 48) {
      out += base64_encode(std::span(der).subspan(pos, std::min<std::size_t>(48, der.size() - pos)));
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

// A probe handle: libcurl refuses settings it was built without (a PEM blob needs
// an OpenSSL build) only when they are set.
bool client_usable(const http_client& c) {
  // The probe applies the settings a real transfer gets, without forced verification, and frees
  // the handle either way. A handle that cannot be created counts as unusable.
  CURL* h = c.curl().easy_init();
  if (!h) return false;
  const bool ok = c.configure(h);
  c.curl().easy_cleanup(h);
  return ok;
}

}  // namespace

bool http_client::configure(void* curl_easy, bool force_verify) const {
  CURL* h = static_cast<CURL*>(curl_easy);
  const curl_lib& c = *curl_;
  const bool verify = verify_ || force_verify;
  bool ok = true;
  // Every setting is still applied after a refusal; ok only records whether all were accepted. The
  // low-speed pair below ends a transfer moving under 1 byte/s for the stall seconds, and the
  // connect limit is passed in milliseconds.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(c.set_long(h, CURLOPT_NOSIGNAL, 1L));
  set(c.set_text(h, CURLOPT_PROTOCOLS_STR, force_verify ? "https" : "http,https"));
  set(c.set_text(h, CURLOPT_REDIR_PROTOCOLS_STR, force_verify ? "https" : "http,https"));
  set(c.set_long(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(c.set_long(h, CURLOPT_MAXREDIRS, 10L));
  set(c.set_long(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L));
  set(c.set_long(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L));
  set(c.set_long(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count())));
  set(c.set_long(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(c.set_long(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall.count())));
  // CURL_BLOB_COPY makes libcurl keep its own copy, so the const_cast never leads to a write into
  // ca_pem_ and the local blob may go out of scope.
  if (ca_pem_) {
    curl_blob blob{const_cast<char*>(ca_pem_->data()), ca_pem_->size(), CURL_BLOB_COPY};
    set(c.set_blob(h, CURLOPT_CAINFO_BLOB, &blob));
  }
  return ok;
}

// A timeout is told apart by whether the request was ever sent. Other failures use the text
// libcurl left in errbuf, else its generic text for the code.
std::string http_client::failure_text(void* curl_easy, int curl_code, const char* errbuf) const {
  const auto code = static_cast<CURLcode>(curl_code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Until the request could be sent (TCP, proxy and TLS done) only the connect
    // limit runs.
    curl_off_t pretransfer = 0;
    curl_->get_size(static_cast<CURL*>(curl_easy), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const auto ms = limits_.connect.count();
    // Zero pre-transfer time means the connection phase never finished. A 30000 ms limit reads "No
    // connection within 30 s" and a 2500 ms limit "No connection within 2500 ms"; otherwise the
    // stall limit is named.
    if (pretransfer == 0)
      return ms % 1000 == 0 ? fmt::format("No connection within {} s", ms / 1000)
                            : fmt::format("No connection within {} ms", ms);
    return fmt::format("The transfer stalled: less than 1 byte/s for {} s", limits_.stall.count());
  }
  if (errbuf && *errbuf) return errbuf;
  return curl_->easy_strerror(code);
}

result<http_client> create_http_client(const shared_config& config, http_limits limits) {
  auto curl = load_curl();
  if (!curl) return std::move(curl.error());
  // The transfer's TLS errors are worded by the library.
  load_tls_error_texts();
  auto tls = config.read([](const client_config& c) { return c.transport.tls; });
  // Verification stays on unless a tls table exists and sets the danger switch to true. Without a
  // tls table no bundle is built and libcurl's default store is used.
  const bool verify = !(tls && tls->danger_ignore_certificate_verification.value_or(false));
  std::shared_ptr<const std::string> pem;
  if (tls) {
    auto roots = build_root_store(*tls);
    if (!roots) return std::move(roots.error()).context("Failed to load client config");
    pem = std::make_shared<const std::string>(der_to_pem(*roots));
  }
  // The bundle is shared by copies of the client. When it is refused, a client with the same
  // switch and limits but no bundle is tried, and creation fails only if that one is refused too.
  http_client client(**curl, verify, std::move(pem), limits);
  if (client_usable(client)) return client;
  QVX_LOG(log::level::error, shell_log_target,
          "Failed to create the HTTP client with the system certificates:  the TLS library refused the root "
          "store");
  QVX_LOG(log::level::warn, shell_log_target, "Using the default HTTP client instead");
  http_client fallback(**curl, verify, nullptr, limits);
  if (client_usable(fallback)) return fallback;
  return error("the TLS library refused the client settings").context("Failed to create the default HTTP client");
}

// Codes without a listed phrase, such as 306, give an empty view. The phrases are literals, so the
// view stays valid.
std::string_view http_reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 gives "404 Not Found"; 299, with no phrase, gives just "299".
std::string http_status_text(long status) {
  std::string text = std::to_string(status);
  if (auto phrase = http_reason_phrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

}  // namespace qvx::client
