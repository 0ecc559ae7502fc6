#include "support/network.hpp"

#include <cstring>
#include <fstream>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace chancela::test {

bool isolate_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    // Outgoing connections take their source port from this namespace's ephemeral range, which
    // by default holds the service's port 60320: a client given it could meet itself, or hold
    // the port the service is about to bind. The range ends below it.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "32768 60000\n";
    range.close();
    return up && range.good();
}

} // namespace chancela::test
