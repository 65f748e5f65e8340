// The least two relaying processes can cost a request: the reference of the
// tunnel's wrk -c1 row. A "server" process accepts a client, reads its request
// and hands it over one link to an "agent" process, which connects the service,
// writes the request, reads the answer to its end and hands it back; the server
// writes it to the client and closes. Blocking calls, one request at a time, no
// protocol beyond a length in front of each hand-over: whatever the tunnel adds
// above this is its own.
//
//   relay_floor server LISTEN_PORT LINK_PORT    (start first; prints nothing)
//   relay_floor agent LINK_PORT SERVICE_PORT

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto a = loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    std::perror("relay_floor: listen");
    std::exit(1);
  }
  return fd;
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const auto a = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

// All `n` bytes through `call` (::read or ::write), however many calls it takes.
template <class Call>
bool all(Call call, int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = call(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One hand-over on the link: a 4-byte length (host order; both ends are here)
// and the bytes, written with one call.
bool send_piece(int link, std::vector<std::uint8_t>& buf, std::uint32_t n) {
  std::memcpy(buf.data(), &n, sizeof n);
  return all(::write, link, buf.data(), sizeof n + n);
}

bool receive_piece(int link, std::vector<std::uint8_t>& buf, std::uint32_t& n) {
  return all(::read, link, reinterpret_cast<std::uint8_t*>(&n), sizeof n) && n <= buf.size() - sizeof n &&
         all(::read, link, buf.data() + sizeof n, n);
}

int run_server(int listen_port, int link_port) {
  const int clients = listen_on(listen_port);
  const int links = listen_on(link_port);
  const int link = accept(links, nullptr, nullptr);
  no_delay(link);
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const int c = accept(clients, nullptr, nullptr);
    if (c < 0) continue;
    no_delay(c);
    // A request comes in one piece (wrk writes it with one call).
    const ssize_t r = read(c, buf.data() + 4, buf.size() - 4);
    if (r > 0) {
      std::uint32_t n = 0;
      if (!send_piece(link, buf, static_cast<std::uint32_t>(r)) || !receive_piece(link, buf, n)) return 1;
      all(::write, c, buf.data() + 4, n);
    }
    shutdown(c, SHUT_WR);
    close(c);
  }
}

int run_agent(int link_port, int service_port) {
  int link = connect_to(link_port);
  for (int i = 0; link < 0 && i < 100; ++i) {  // the server may not listen yet
    usleep(50'000);
    link = connect_to(link_port);
  }
  if (link < 0) {
    std::perror("relay_floor: link");
    return 1;
  }
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    std::uint32_t n = 0;
    if (!receive_piece(link, buf, n)) return 0;
    const int s = connect_to(service_port);
    std::size_t got = 0;
    if (s >= 0) {
      if (all(::write, s, buf.data() + 4, n)) {
        ssize_t r;
        while (got < buf.size() - 4 && (r = read(s, buf.data() + 4 + got, buf.size() - 4 - got)) > 0)
          got += static_cast<std::size_t>(r);
      }
      close(s);
    }
    if (!send_piece(link, buf, static_cast<std::uint32_t>(got))) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "server") == 0) return run_server(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "agent") == 0) return run_agent(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s server LISTEN_PORT LINK_PORT | agent LINK_PORT SERVICE_PORT\n", argv[0]);
  return 2;
}
