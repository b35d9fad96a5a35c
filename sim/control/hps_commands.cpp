/*
 * Adds three control-socket commands that change or show the state of a card's running HPS server.
 * Each handler first looks the server up from the request's card and reads its arguments, so a
 * refused argument ends the command before anything is changed. From there the paths differ: one
 * edits the sensor list inside the server's state callback, one hands over a newly built set of
 * faults, and one reports from a snapshot. The handlers capture nothing and keep no state between
 * requests; what lasts lives in the server.
 */
#include "sim/control/hps_commands.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "sim/card/boot/hps_boot.h"
#include "sim/card/card.h"
#include "sim/card/simulator.h"
#include "sim/hps/HpsServer.h"
#include "sim/hps/HpsState.h"

namespace sim::control {

namespace {

// The hardware-monitor labels in the order of the card SDK's sensor numbers.
constexpr const char* kSensorLabels[] = {
    "FPGA FABRIC Digital Temperature #5", "Board Top Near FPGA Temperature", "Board Bottom Near CVL Temperature",
    "Board Rear Side Temperature",        "Board Front Side Temperature",    "QSFP1 Case Temperature",
    "QSFP2 Case Temperature"};

// Looked up anew for each request, as a card may have no server at that moment; a null result
// becomes a refused request here, so callers can use the pointer unchecked. The shared pointer
// keeps the server object alive until the handler is done with it.
std::shared_ptr<hps::HpsServer> runningHps(Simulator& simulator, const Json& request)
{
    auto server = cardArgument(simulator, request).copyEngine().boot().hpsServer();
    if (!server) {
        throw CommandError("the HPS of this card serves no REST API (not booted)");
    }
    return server;
}

Json sensorsJson(const hps::HpsState& state)
{
    // Starts as an explicit array: a default-constructed Json is null, so an empty sensor list
    // would otherwise be reported as null instead of [].
    Json sensors = Json::array();
    for (const hps::Sensor& sensor : state.sensors) {
        sensors.push_back(
            {{"label", sensor.label}, {"input", sensor.input}, {"max", sensor.max}, {"critical", sensor.critical}});
    }
    return sensors;
}

// Checks the range while the value still has 64 bits, because the cast would lose the excess:
// 2147483648 is refused, 2147483647 and -2147483648 pass.
int signedValue(const Json& request, const char* name)
{
    const std::int64_t value = signedArgument(request, name);
    if (value < INT32_MIN || value > INT32_MAX) {
        throw CommandError(std::string("\"") + name + "\" must fit 32 bits");
    }
    return static_cast<int>(value);
}

}  // namespace

void addHpsCommands(CommandTable& table)
{
    table.add("temperature",
              "card=N (sensor=0..6 | label=TEXT) [input=V] [max=M] [critical=C]: a hardware-monitor sensor of "
              "the running HPS (millidegrees Celsius)",
              [](Simulator& simulator, const Json& request) {
                  auto server = runningHps(simulator, request);
                  std::string label;
                  // A label wins over a sensor number, which is then not even read. It may be any
                  // text, also one outside the label table.
                  if (request.contains("label")) {
                      label = textArgument(request, "label");
                  } else {
                      // The limit 6 is the last index of the seven labels and has to change
                      // together with that table; sensor=5 picks "QSFP1 Case Temperature".
                      label = kSensorLabels[numberArgument(request, "sensor", 6)];
                  }
                  // Optionals keep "not given" apart from a given 0: an absent value leaves the
                  // sensor's field as it is, while max=0 sets it to 0.
                  std::optional<int> input;
                  std::optional<int> max;
                  std::optional<int> critical;
                  if (request.contains("input")) {
                      input = signedValue(request, "input");
                  }
                  if (request.contains("max")) {
                      max = signedValue(request, "max");
                  }
                  if (request.contains("critical")) {
                      critical = signedValue(request, "critical");
                  }
                  return server->withState([&](hps::HpsState& state) {
                      hps::Sensor* found = nullptr;
                      for (hps::Sensor& sensor : state.sensors) {
                          if (sensor.label == label) {
                              found = &sensor;
                              break;
                          }
                      }
                      if (found == nullptr) {
                          // An unknown label creates a sensor, even when no values are given. With
                          // only input=45000 it ends up as 45000, 0, 0. The pointer is taken after
                          // the push, since growing the list may move its elements.
                          state.sensors.push_back(hps::Sensor{label, 0, 0, 0});
                          found = &state.sensors.back();
                      }
                      found->input = input.value_or(found->input);
                      found->max = max.value_or(found->max);
                      found->critical = critical.value_or(found->critical);
                      return Json{{"sensors", sensorsJson(state)}};
                  });
              });
    table.add("hps_fault",
              "card=N [down=true|false] [error_status=S] [non_json=true|false] [close_connection=true|false] "
              "[missing_keys=K1,K2,...] [delay_ms=T] [path=P] [count=K]: "
              "faults of the running HPS's REST server (none given: cleared)",
              [](Simulator& simulator, const Json& request) {
                  auto server = runningHps(simulator, request);
                  // Built from defaults on each request, never from the faults in force, so
                  // earlier ones don't carry over: down=true followed by a request with only
                  // delay_ms=50 leaves down false.
                  hps::Faults faults;
                  faults.down = optionalBool(request, "down").value_or(false);
                  faults.errorStatus = static_cast<int>(optionalNumber(request, "error_status", 599).value_or(0));
                  faults.nonJson = optionalBool(request, "non_json").value_or(false);
                  faults.closeConnection = optionalBool(request, "close_connection").value_or(false);
                  if (request.contains("missing_keys")) {
                      const std::string keys = textArgument(request, "missing_keys");
                      // Splits at commas and skips empty parts. For "a,,b" start goes 0, 2, 3,
                      // inserting "a" and "b"; the last search finds no comma, is clamped to the
                      // size 4, and start becomes 5, which ends the loop. An empty text inserts
                      // nothing.
                      for (std::size_t start = 0; start <= keys.size();) {
                          const std::size_t comma = std::min(keys.find(',', start), keys.size());
                          if (comma > start) {
                              faults.missingKeys.insert(keys.substr(start, comma - start));
                          }
                          start = comma + 1;
                      }
                  }
                  faults.delay = std::chrono::milliseconds(optionalNumber(request, "delay_ms", 600000).value_or(0));
                  if (request.contains("path")) {
                      faults.pathPrefix = textArgument(request, "path");
                  }
                  if (request.contains("count")) {
                      faults.count = signedValue(request, "count");
                  }
                  server->setFaults(faults);
                  return Json{{"down", faults.down}};
              });
    table.add("hps_detail",
              "card=N: sensors, PTP master data, firmware slots and writes, reconfiguration commands and the "
              "number of requests of the running HPS",
              [](Simulator& simulator, const Json& request) {
                  auto server = runningHps(simulator, request);
                  // The state sections below come from this one local snapshot and so belong
                  // together; the request count is asked of the server separately and may already
                  // be newer.
                  const hps::HpsState state = server->snapshot();
                  Json out;
                  out["address"] = server->address();
                  out["port"] = server->port();
                  out["sensors"] = sensorsJson(state);
                  out["master"] = {{"currentUtcOffset", state.master.currentUtcOffset},
                                   {"currentUtcOffsetValid", state.master.currentUtcOffsetValid},
                                   {"grandmasterIdentity", state.master.grandmasterIdentity}};
                  out["firmware"] = {{"slots", state.firmware.slotMd5},
                                     {"next_boot", state.firmware.nextBoot},
                                     {"writing", state.firmware.writing},
                                     {"writes_done", state.firmware.writesDone}};
                  out["reconfig_commands"] = state.reconfigCommands;
                  out["requests"] = server->requests().size();
                  return out;
              });
}

}  // namespace sim::control
