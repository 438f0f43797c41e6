// Fragmented UDP datagrams in the TUN loop's step, IPv4 and IPv6: the run's reassembler
// (packet/fragment_reassembler.h) takes every UDP fragment with a sound header, and the
// whole datagram goes on through the step as if it had been read whole. Internal to the
// library; the loop's thread only.
#pragma once

class FragmentReassembler;

// The run's reassembler, or null (then a fragment goes on as any packet does: an IPv4 one
// fails validation, an IPv6 one is not carried). Set by the loop for its run.
void setTunReassembler(FragmentReassembler* reassembler);

// Takes the packet when it is a UDP fragment and a run reassembles. True when the step ends
// here: the fragment is kept, or it and its datagram are dropped (counted). False when the
// step goes on with *buffer and *n: the whole datagram at its last fragment (valid until the
// next packet), or the packet as it was when it is no UDP fragment. Allocates nothing.
bool reassembleFragment(unsigned char** buffer, int* n);
