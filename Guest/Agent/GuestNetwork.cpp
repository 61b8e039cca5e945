/*
 * Configures IPv4 interfaces through ioctls on a datagram socket, which the kernel accepts as a
 * handle for interface and routing requests. configureGuestNetwork sets the address, then the
 * netmask, then brings the interface up, and adds the default route last, because a route through
 * a gateway needs the interface up and its subnet known. ControlSocket owns the descriptor and
 * turns each failed ioctl into an exception that names the step.
 */
#include "GuestNetwork.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "GuestSystemError.hpp"

namespace nz {

namespace {

// Not copyable, so the descriptor is closed exactly once, by the destructor.
class ControlSocket {
public:
    ControlSocket() : descriptor_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (descriptor_ < 0) throw guestSystemError("socket");
    }
    ~ControlSocket() { ::close(descriptor_); }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    void control(unsigned long request, void* argument, const std::string& step) const {
        if (::ioctl(descriptor_, request, argument) != 0) throw guestSystemError(step);
    }

private:
    int descriptor_;
};

// Parses dotted IPv4 text into a sockaddr_in and copies it into the generic sockaddr that the
// ifreq and rtentry fields hold.
sockaddr ipv4Address(const std::string& text, const std::string& what) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error(what + " \"" + text + "\" is not an IPv4 address");
    }
    sockaddr generic{};
    std::memcpy(&generic, &address, sizeof address);
    return generic;
}

ifreq request(const std::string& interfaceName) {
    ifreq value{};
    // The struct is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated; decodeNetwork already limits names to 15 characters.
    std::strncpy(value.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    return value;
}

// Reads the flags and writes them back with the up bits added, so the interface's other flags are
// kept.
void bringUp(const ControlSocket& socket, const std::string& interfaceName) {
    auto flags = request(interfaceName);
    socket.control(SIOCGIFFLAGS, &flags, "read the flags of " + interfaceName);
    flags.ifr_flags |= IFF_UP | IFF_RUNNING;
    socket.control(SIOCSIFFLAGS, &flags, "bring " + interfaceName + " up");
}

}  // namespace

void bringLoopbackUp() { bringUp(ControlSocket(), "lo"); }

void configureGuestNetwork(const AgentNetwork& network) {
    const ControlSocket socket;
    const auto& name = network.interfaceName;

    auto address = request(name);
    address.ifr_addr = ipv4Address(network.address, "address");
    socket.control(SIOCSIFADDR, &address, "set the address of " + name);

    auto mask = request(name);
    sockaddr_in maskAddress{};
    maskAddress.sin_family = AF_INET;
    // The shift by 32 is undefined, so a prefix of 0 is handled apart. For a prefix of 24, the
    // shift of 8 gives 0xFFFFFF00, which is 255.255.255.0.
    maskAddress.sin_addr.s_addr =
        htonl(network.prefixLength == 0 ? 0 : ~std::uint32_t(0) << (32 - network.prefixLength));
    std::memcpy(&mask.ifr_netmask, &maskAddress, sizeof maskAddress);
    socket.control(SIOCSIFNETMASK, &mask, "set the netmask of " + name);

    bringUp(socket, name);

    if (network.gateway) {
        rtentry route{};
        route.rt_gateway = ipv4Address(*network.gateway, "gateway");
        // A zero destination with a zero mask makes this the default route.
        route.rt_dst = ipv4Address("0.0.0.0", "destination");
        route.rt_genmask = ipv4Address("0.0.0.0", "mask");
        route.rt_flags = RTF_UP | RTF_GATEWAY;
        // rt_dev takes a mutable pointer; the copy lives until the ioctl returns.
        std::string device = name;
        route.rt_dev = device.data();
        socket.control(SIOCADDRT, &route, "add the default route through " + *network.gateway);
    }
}

}  // namespace nz
