/*
 * Turns requests from the control socket into calls on the boot model of one card's HPS.
 * addBootCommands() puts five handlers into the command table; each finds its card from the
 * request, checks the arguments it uses and answers in JSON. A refused argument leaves as a
 * CommandError, which CommandTable::execute() turns into a reply with "ok" false. The handlers
 * keep nothing between calls: what one changes is held by the card, where the next request finds
 * it.
 */
#include "sim/control/boot_commands.h"

#include <chrono>
#include <string>

#include "sim/card/boot/hps_boot.h"
#include "sim/card/card.h"
#include "sim/card/simulator.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

namespace sim::control {

namespace {

// Throws CommandError through cardArgument() when "card" is missing or names no card. The
// reference points into that card's copy engine, so nothing is copied and changes act on the card
// itself.
boot::HpsBoot& bootOf(Simulator& simulator, const Json& request)
{
    return cardArgument(simulator, request).copyEngine().boot();
}

Json describeHps(const hps::HpsServer& server)
{
    // One snapshot feeds all the state fields below, so interfaces, PTP settings and counters come
    // from the same moment. Asking the server again for each field could mix two states.
    const hps::HpsState state = server.snapshot();
    Json out;
    out["address"] = server.address();
    out["port"] = server.port();
    out["chip_id"] = state.chipId;
    out["tunnel_addr"] = state.tunnelAddr;
    out["tunnel_prefix"] = state.tunnelPrefix;
    out["reconfig_commands"] = state.reconfigCommands;
    Json interfaces = Json::array();
    for (const hps::Interface& item : state.interfaces) {
        interfaces.push_back({{"name", item.name},
                              {"ip_addr", item.ipAddr},
                              {"netmask", item.netmask},
                              {"hw_addr", item.hwAddr},
                              {"vlan_id", item.vlanId},
                              {"ttl", item.ttl},
                              {"tos", item.tos}});
    }
    out["interfaces"] = interfaces;
    out["ptp"] = {{"domainNumber", state.ptp.domainNumber},
                  {"logAnnounceInterval", state.ptp.logAnnounceInterval},
                  {"announceReceiptTimeout", state.ptp.announceReceiptTimeout},
                  {"unicast_delay_req", state.ptp.unicastDelayReq},
                  {"logDelayReqInterval", state.ptp.logDelayReqInterval}};
    // An unset option is written as JSON null, so the key is there either way and a client can
    // tell "not set" from a value of 0.
    out["rp_filter"] = state.rpFilter ? Json(*state.rpFilter) : Json();
    out["igmp_version"] = state.igmpVersion ? Json(*state.igmpVersion) : Json();
    out["firmware_writes"] = state.firmware.writesDone;
    // Only the number of captures goes into the reply, not the captures themselves.
    out["tcpdumps"] = state.tcpdumps.size();
    return out;
}

}  // namespace

void addBootCommands(CommandTable& table)
{
    table.add("boot_state", "card=N: copy engine and HPS boot state",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  Json out = card.copyEngine().boot().describe();
                  out["response"] = card.copyEngine().response();
                  out["response_hex"] = hex(card.copyEngine().response());
                  return out;
              });
    table.add("boot_mode",
              "card=N mode=normal|reject_image|running|power_cycle [address=A]: how the HPS boot loader behaves",
              [](Simulator& simulator, const Json& request) {
                  boot::HpsBoot& boot = bootOf(simulator, request);
                  const std::string mode = textArgument(request, "mode");
                  if (mode == "normal") {
                      boot.setMode(boot::HpsBoot::Mode::Normal);
                  } else if (mode == "reject_image") {
                      boot.setMode(boot::HpsBoot::Mode::RejectImage);
                  } else if (mode == "running") {
                      // The address is optional: only non-empty text is checked as IPv4, before
                      // runNow() changes anything.
                      const std::string address = request.contains("address") ? textArgument(request, "address") : "";
                      if (!address.empty() && !hps::isIpv4(address)) {
                          throw CommandError("\"address\" must be a dotted IPv4 address");
                      }
                      std::string error;
                      if (!boot.runNow(address, &error)) {
                          throw CommandError("HPS REST server: " + error);
                      }
                  } else if (mode == "power_cycle") {
                      boot.powerCycle();
                  } else {
                      throw CommandError("\"mode\" must be normal, reject_image, running or power_cycle");
                  }
                  // Read after the mode took effect, so the reply shows the phase the request led
                  // to.
                  return Json{{"phase", boot::HpsBoot::phaseName(boot.phase())}};
              });
    table.add("dma_error", "card=N [count=K]: the next K copy-engine transfers fail (-1: all, 0: none)",
              [](Simulator& simulator, const Json& request) {
                  boot::HpsBoot& boot = bootOf(simulator, request);
                  std::int64_t count = 1;
                  if (request.contains("count")) {
                      // Read as a signed number because -1 is a valid count, which
                      // numberArgument() would refuse as negative.
                      count = signedArgument(request, "count");
                  }
                  // Checked before the cast to int below, which therefore can't lose bits: the
                  // largest count let through is 1000000.
                  if (count < -1 || count > 1000000) {
                      throw CommandError("\"count\" must be -1 to 1000000");
                  }
                  boot.injectDmaErrors(static_cast<int>(count));
                  return Json::object();
              });
    table.add("hps_port", "card=N port=P [kernel_boot_ms=T]: port of the HPS REST server after boot (wins over "
              "the port of the device configuration)",
              [](Simulator& simulator, const Json& request) {
                  boot::HpsBoot& boot = bootOf(simulator, request);
                  // "port" is required even when the caller only wants to change the boot time.
                  // The limit of 65535 makes the cast to 16 bits exact.
                  boot.setHpsPort(static_cast<std::uint16_t>(numberArgument(request, "port", 65535)));
                  // Without "kernel_boot_ms" the boot time set earlier stays as it is.
                  if (auto ms = optionalNumber(request, "kernel_boot_ms", 60000)) {
                      boot.setKernelBootTime(std::chrono::milliseconds(*ms));
                  }
                  return Json{{"port", boot.hpsPort()}};
              });
    table.add("hps_state", "card=N: the running HPS's REST address and state",
              [](Simulator& simulator, const Json& request) {
                  auto server = bootOf(simulator, request).hpsServer();
                  // There is no server until the HPS runs, so this is an ordinary answer to a
                  // request that comes too early.
                  if (!server) {
                      throw CommandError("the HPS of this card serves no REST API (not booted)");
                  }
                  return describeHps(*server);
              });
}

}  // namespace sim::control
