/*
 * Maps envelope field numbers to the kind names the protocol writes, in the same order as the
 * alternatives of message_variant.
 */
#include "common/protocol/messages.hpp"

namespace qvx::proto {

const char* kind_name(int field_number) noexcept {
  static constexpr const char* names[] = {
      "AgentHello", "AgentAck", "EndpointStart", "EndpointAck", "EndpointStop", "DataChannelHello",
      "CreateDataChannel", "HeartBeat", "StartForwardTcp", "StartForwardUdp", "Error",
      "UpgradeAvailable", "Redirect", "EndpointRemove", "Break", "Stop", "ConnectState", "Progress",
      "EndpointList", "EndpointListAck", "EndpointClear", "EndpointClearAck", "EndpointStartAll",
      "EndpointStopAck", "EndpointRemoveAck", "DataChannelData", "DataChannelDataUdp",
      "DataChannelEof", "CreateDataChannelWithId", "PerformUpgrade", "DataChannelAck",
      "EndpointStopAll", "EndpointGuidStart", "EndpointStatus", "EndpointStatusAck"};
  // Any number outside 1..35, including 0 and negatives, gives "Unknown"; otherwise the name is
  // names[n - 1], so 26 gives "DataChannelData".
  if (field_number < 1 || field_number > 35) return "Unknown";
  return names[field_number - 1];
}

const char* kind_name(const message& m) noexcept { return kind_name(m.field_number()); }

}  // namespace qvx::proto
