// The IPv6 half of udp/udp_endpoint.h, for the flows whose ipVersion is 6.
#pragma once

#include <cstddef>

#include "udp/udp_endpoint.h"

struct FlowAddresses6;

bool redirectsDns6(const UDPCacheEntry& flow, const FlowAddresses6& addresses);
FlowPeer flowPeer6(const UDPCacheEntry& flow, const FlowAddresses6& addresses);
bool isFlowPeer6(const sockaddr_in6& sender, const sockaddr_in6& peer);
// IPv6 only unless the flow is a redirected DNS query; false with errno set when the kernel
// refuses.
bool setUpSocket6(int fd, const UDPCacheEntry& flow, const FlowAddresses6& addresses);
bool buildAnswerHeaders6(const UDPCacheEntry& flow, const FlowAddresses6& addresses,
                         unsigned char* buffer, unsigned int length);
