// The network adapter address that goes into the machine identifier: chosen from the
// adapter table (preferring a wired adapter on the PCI bus, as the network connection
// entries of the registry tell), or, when the table yields nothing, from the NetBIOS
// status of the LAN adapters.
//
// Every function asks platform::Facts() and absorbs every platform failure: a method
// reports false, a rank becomes 3. Nothing is cached; callers serialise as they need
// (the identifier computation runs once per process). Safe to call from any thread.
#ifndef TARVO_IDENTITY_ADAPTER_ADDRESS_H_
#define TARVO_IDENTITY_ADAPTER_ADDRESS_H_

#include <cstdint>
#include <string>

namespace tarvo {

inline constexpr std::size_t kAdapterAddressBytes = 6;

// Walks the adapter table of GetAdaptersInfo (iphlpapi.dll, loaded by its full path in
// the system directory) in list order. The first record is the starting choice; a
// later Ethernet (6) or PPP (23) record replaces the choice only with a strictly
// better GetAdapterRank. `address` (6 bytes) comes in zero-filled; true when a
// non-zero address was left in it. False when the system directory is unknown, the
// library or its GetAdaptersInfo is missing, or the table does not fit one call of
// 10368 bytes (more than sixteen adapters).
bool GetAdapterAddressFromTable(std::uint8_t* address);

// Rank of the adapter named `adapter_name` from its network connection entry:
// 0 wired on the PCI bus, 1 wireless, 2 wired elsewhere, 3 anything else, including a
// key or value that is missing, unreadable, or a name too long for the entry's key.
int GetAdapterRank(const std::string& adapter_name);

// Asks NetBIOS for the LAN adapters, and then, from the last listed back to the
// first, resets each and asks for its status; the first non-zero address wins.
// `address` (6 bytes) comes in zero-filled; true when a non-zero address was left
// in it. A failing enumeration, or no adapter answering with a non-zero address,
// gives false.
bool GetAdapterAddressFromNetbios(std::uint8_t* address);

}  // namespace tarvo

#endif  // TARVO_IDENTITY_ADAPTER_ADDRESS_H_
