/*
 * Answers two network questions with the system resolver: whether a host name resolves, and
 * whether some address of host:port takes a TCP connection. Both ask getaddrinfo for stream
 * addresses of any family. The port check then tries each address in the order returned until one
 * connects, bounding each pending connect with a poll.
 */
#include "platform/network.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace va {

bool HostResolves(const std::string& host) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup leaves found unset, so freeaddrinfo runs only after a successful one.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    ::freeaddrinfo(found);
    return true;
}

bool PortAccepts(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool accepts = false;
    for (addrinfo* a = found; a && !accepts; a = a->ai_next) {
        // Non-blocking so that connect returns at once with EINPROGRESS and the wait is bounded by
        // the poll below; CLOEXEC keeps the socket out of children.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            accepts = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            // Writability alone does not prove a connection, since a refused connect also ends the
            // poll, so SO_ERROR must be 0 as well. With 3000 ms per address, two unanswering
            // addresses can take up to 6 s.
            accepts = ::poll(&p, 1, 3000) == 1 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return accepts;
}

}  // namespace va
