// Host information: hardware addresses, main display scale, a connected peer's address and, on
// this machine, its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// "aa:bb:cc:dd:ee:ff,..." of every non-loopback interface with a non-zero 6-byte link-layer
// address, in system order; newly allocated (caller frees), or null when there is none.
char *zu_get_macs_csv();
// TW_DISPLAY_SCALE when it is a usable positive number, else pixels / points of the main
// display, else 1.0. Always greater than 0.
float zu_primary_scale();
// Dotted IPv4 text of the socket's peer; "unknown" when the peer cannot be named; other
// address families leave the buffer as it was.
void zu_get_peer_addr(int fd, char *buf, size_t size);
// "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6) of the address a socket is bound to, with the port
// it really got; 0, or -1 when the socket cannot be asked.
int zu_format_local_addr(int fd, char *buf, size_t size);
// Hardware address ("aa:bb:cc:dd:ee:ff") that the kernel's neighbour table holds for the IPv4
// address (network order), read from `table` in the form of /proc/net/arp (null: that file).
// Only complete entries count. 0 with `mac` filled (18 bytes), or -1 when there is none.
int zu_neighbour_mac(uint32_t address, char mac[18], const char *table = nullptr);
// The user that owns the other end of a TCP connection made on this machine (a loopback peer),
// from the kernel's socket table (sock_diag): `fd` is the accepted socket. 0 with *uid set, or
// -1 when the table has no such socket (the peer is not local, or already closed).
int zu_local_peer_uid(int fd, uint32_t *uid);
// Whether the connection on `fd` comes from a process of this server's own user on this machine
// (a loopback peer whose socket that user owns). Another local user's is not.
bool zu_peer_is_own_user(int fd);

// One IPv4 address of the host on one interface.
struct zu_host_address_t {
    char interface[16]; // "wlan0"
    char address[16];   // "192.168.1.5"
    uint32_t ipv4;      // network order
};
// The host's IPv4 addresses that another device can reach: interfaces that are up, not
// loopback, in system order.
std::vector<zu_host_address_t> zu_host_addresses();
