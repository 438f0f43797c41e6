#include "tun/local_udp_port.h"

std::atomic<uint16_t> g_tunLocalUdpPort{0};
