/*
 * Starts, stops and reports the HPS end of a card's pass-through. The three commands share one
 * registry, guarded by its mutex and keyed by the card's slot memory, which allows one running end
 * per slot memory. Start checks its arguments first, then builds the end and enters it under the
 * lock. Stop takes the entry out under the lock but shuts the end down after releasing it. Status
 * describes the end while the lock is held, so the end cannot be removed meanwhile.
 */
#include "sim/control/passthrough_commands.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/card/boot/hps_boot.h"
#include "sim/card/card.h"
#include "sim/card/passthrough_hps.h"
#include "sim/card/simulator.h"
#include "sim/card/slot_memory_region.h"
#include "sim/hps/HpsServer.h"

namespace sim::control {

namespace {

// The running HPS ends, by the slot memory they serve. Kept for the life of
// the process (never destroyed), so that a pass-through still running at
// exit is not torn down while other static objects it uses go away; its
// slot memory is kept alive by the end itself.
struct Registry {
    std::mutex mutex;
    // The key is compared and not dereferenced. Because an end keeps its slot memory alive, the
    // address cannot pass to another region while the entry exists.
    std::map<const SlotMemoryRegion*, std::unique_ptr<PassThroughHps>> ends;
};

Registry& registry()
{
    // Initialised once on first use, which the language makes thread-safe. What is static is just
    // the pointer, so no destructor runs for the Registry at exit.
    static Registry* instance = new Registry;
    return *instance;
}

// The common reply of the commands: settings fixed at the start next to live state and counts. The
// caller must keep the end from going away meanwhile, by holding the registry's mutex or by owning
// the end.
Json describe(const PassThroughHps& end)
{
    const PassThroughHpsSettings& settings = end.settings();
    Json out;
    out["running"] = end.running();
    out["address"] = settings.address;
    out["netns"] = settings.netns;
    out["tun"] = end.tunName();
    out["sleep_us"] = settings.sleepUs;
    out["mem_offset"] = settings.memOffset;
    out["in_mem_size"] = settings.inMemSize;
    out["out_mem_size"] = settings.outMemSize;
    out["rest_port"] = end.restPort();
    out["packets_to_tun"] = end.packetsToTun();
    out["packets_from_tun"] = end.packetsFromTun();
    out["error"] = end.lastError();
    return out;
}

// A missing argument becomes empty text, which the start command treats as "not given".
std::string optionalText(const Json& request, const char* name)
{
    return request.contains(name) ? textArgument(request, name) : std::string();
}

}  // namespace

void addPassThroughCommands(CommandTable& table)
{
    table.add("passthrough_start",
              "card=N [address=A] [netns=PATH] [tun=NAME] [sleep_us=100] [mem_offset=0] [in_mem_size=15200] "
              "[out_mem_size=15200] [rest_port=P]: runs the HPS end of the card's pass-through slot memory, "
              "relayed to a TUN interface of its own (in the network namespace file PATH) with the tunnel "
              "address A (default: the running HPS's); with rest_port the HPS REST API is served there too",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  PassThroughHpsSettings settings;
                  settings.address = optionalText(request, "address");
                  std::shared_ptr<hps::SharedHpsState> state;
                  // The running HPS supplies two things: its shared state, taken even when the
                  // request names an address, and its own address as the fallback. Without a
                  // server the state stays null and is passed on like that.
                  if (auto server = card.copyEngine().boot().hpsServer()) {
                      state = server->shared();
                      if (settings.address.empty()) {
                          settings.address = server->address();
                      }
                  }
                  if (settings.address.empty()) {
                      throw CommandError("no \"address\" given and the HPS of this card has none");
                  }
                  settings.netns = optionalText(request, "netns");
                  settings.tunName = optionalText(request, "tun");
                  // Linux interface names hold 16 bytes including the ending zero, which leaves 15
                  // characters.
                  if (settings.tunName.size() > 15) {
                      throw CommandError("\"tun\" is longer than 15 characters");
                  }
                  settings.sleepUs = static_cast<long long>(optionalNumber(request, "sleep_us", 1000000).value_or(100));
                  settings.memOffset = optionalNumber(request, "mem_offset", 0x8000).value_or(0);
                  // For example 15200 passes (1900 times 8), while 15204 leaves 4 and is refused.
                  if (settings.memOffset % 8 != 0) {
                      throw CommandError("\"mem_offset\" must be a multiple of 8");
                  }
                  settings.inMemSize = optionalNumber(request, "in_mem_size", 0x4000).value_or(15200);
                  settings.outMemSize = optionalNumber(request, "out_mem_size", 0x4000).value_or(15200);
                  if (auto port = optionalNumber(request, "rest_port", 65535)) {
                      settings.restPort = static_cast<int>(*port);
                  }
                  const std::shared_ptr<SlotMemoryRegion> region = card.st2110().slotMemory();
                  Registry& ends = registry();
                  // Held from the check for a running end to the insertion, so two starts for the
                  // same card cannot both find the place free.
                  std::lock_guard lock(ends.mutex);
                  if (ends.ends.count(region.get()) != 0) {
                      throw CommandError("the pass-through of this card runs already");
                  }
                  std::unique_ptr<PassThroughHps> end;
                  try {
                      // The end is built before the map is touched. If its constructor throws, the
                      // registry is unchanged and the start can be tried again; the exception's
                      // text reaches the client through the CommandError.
                      end = std::make_unique<PassThroughHps>(region, settings, state, card.index());
                  } catch (const std::exception& e) {
                      throw CommandError(std::string("cannot start the pass-through: ") + e.what());
                  }
                  // Has to come before the move, which leaves `end` null.
                  Json out = describe(*end);
                  ends.ends[region.get()] = std::move(end);
                  return out;
              });
    table.add("passthrough_stop", "card=N: stops the HPS end of the card's pass-through (the card stops consuming)",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  Registry& ends = registry();
                  // Declared outside the locked block so that the end outlives the lock: stop()
                  // and the destructor then run without blocking the other commands on the mutex.
                  std::unique_ptr<PassThroughHps> end;
                  {
                      std::lock_guard lock(ends.mutex);
                      auto found = ends.ends.find(card.st2110().slotMemory().get());
                      if (found == ends.ends.end()) {
                          throw CommandError("the pass-through of this card does not run");
                      }
                      end = std::move(found->second);
                      // With the entry gone, a later start for this card is accepted again.
                      ends.ends.erase(found);
                  }
                  end->stop();
                  // Described after stop(), so the reply shows the state and packet counts the end
                  // is left with.
                  Json out = describe(*end);
                  return out;
              });
    table.add("passthrough_status", "card=N: the HPS end of the card's pass-through and its packet counts",
              [](Simulator& simulator, const Json& request) {
                  Card& card = cardArgument(simulator, request);
                  Registry& ends = registry();
                  std::lock_guard lock(ends.mutex);
                  auto found = ends.ends.find(card.st2110().slotMemory().get());
                  if (found == ends.ends.end()) {
                      // Not running is an ordinary answer here, whereas passthrough_stop reports
                      // it as an error.
                      return Json{{"running", false}};
                  }
                  return describe(*found->second);
              });
}

}  // namespace sim::control
