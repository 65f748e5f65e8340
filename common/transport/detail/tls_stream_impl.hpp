#pragma once
// Internal to common/transport: the concrete TLS types behind tls_stream and
// tls_connector. Included only by the transport's own .cpp files.

#include "common/transport/detail/tls_io.hpp"
#include "common/transport/tls.hpp"

#include <boost/asio/ssl/context.hpp>

namespace qvx {

struct tls_connector::impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  std::size_t roots = 0;
  bool verify = true;
};

struct tls_stream::impl {
  detail::tls_io stream;
  stream_kind kind;
};

}  // namespace qvx
