// Blocking TCP sockets for the tests' own raw peers, alike on every system: close-on-exec (the
// children the gateway starts meanwhile do not inherit them), and a send to a peer that has left
// fails with EPIPE instead of ending the test program with SIGPIPE.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace reelkeep::test {

namespace plain_socket_detail {

// Linux sets close-on-exec as the socket is made, and its sends say MSG_NOSIGNAL; elsewhere
// both are set on the socket once it exists.
inline int prepared(int fd) {
#if !defined(__linux__) || defined(REELKEEP_PORTABLE)
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
#endif
  return fd;
}

}  // namespace plain_socket_detail

// An IPv4 stream socket.
inline int tcp_socket() {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  return plain_socket_detail::prepared(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  return plain_socket_detail::prepared(::socket(AF_INET, SOCK_STREAM, 0));
#endif
}

// The next connection on a listening socket (-1 when the accept fails).
inline int tcp_accept(int listener) {
#if defined(__linux__) && !defined(REELKEEP_PORTABLE)
  return plain_socket_detail::prepared(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  return plain_socket_detail::prepared(::accept(listener, nullptr, nullptr));
#endif
}

// send(2) on a socket of the above.
inline ssize_t tcp_send(int fd, const void* data, std::size_t size) {
#if defined(SO_NOSIGPIPE)
  return ::send(fd, data, size, 0);
#else
  return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

// A socket of the above connected to `port` on loopback; -1 when the connection fails.
inline int tcp_connect_loopback(unsigned short port) {
  const int fd = tcp_socket();
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace reelkeep::test
