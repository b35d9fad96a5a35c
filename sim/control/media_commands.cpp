/*
 * Four control commands show the ST 2110 media state of a simulated card and put faults on its
 * send legs and DMA channels. A handler looks up the card, turns the request's text into typed
 * arguments, calls the card's media object and shapes the outcome into JSON. The argument helpers
 * throw CommandError on a bad value, so a refused request ends before a fault is set. No state is
 * kept here between calls: what a fault command changes lives in the media object, where the two
 * viewing commands read it.
 */
#include "sim/control/media_commands.h"

#include <string>

#include "sim/card/card.h"
#include "sim/card/simulator.h"
#include "sim/card/st2110_media.h"

namespace sim::control {

namespace {

// Returns true for receive and false for send, the form in which view(), channel() and
// setChannelFault() take the direction. The comparison is exact: "rx" works, "RX" is refused.
bool directionArgument(const Json& request)
{
    const std::string d = textArgument(request, "direction");
    if (d == "send" || d == "tx") {
        return false;
    }
    if (d == "receive" || d == "rx") {
        return true;
    }
    throw CommandError("\"direction\" must be send or receive");
}

// With allowAnc false, "anc" falls through to the error. dma_fault needs this because it passes
// the essence on as audio or not audio, and anc would then pass for video.
Essence essenceArgument(const Json& request, bool allowAnc = true)
{
    const std::string e = textArgument(request, "essence");
    if (e == "video") {
        return Essence::Video;
    }
    if (e == "audio") {
        return Essence::Audio;
    }
    if (e == "anc" && allowAnc) {
        return Essence::Anc;
    }
    throw CommandError(allowAnc ? "\"essence\" must be video, audio or anc" : "\"essence\" must be video or audio");
}

// The reverse of essenceArgument. Whatever is neither Video nor Audio is reported as anc, so a
// further essence would need a branch of its own here.
const char* essenceText(Essence e)
{
    return e == Essence::Video ? "video" : e == Essence::Audio ? "audio" : "anc";
}

Json registersJson(const std::map<std::uint64_t, std::uint32_t>& registers)
{
    // JSON object keys have to be text, so the offset becomes hex text like the value.
    Json out = Json::object();
    for (const auto& [offset, value] : registers) {
        out[hex(offset)] = hex(value);
    }
    return out;
}

Json countersJson(const St2110Media::PipeCounters& c)
{
    // The legs' own figures go out beside the pipe's totals. Nothing is summed here: the two
    // levels are copied from separate counters.
    Json legs = Json::array();
    for (const auto& leg : c.legs) {
        legs.push_back({{"packets", leg.packets}, {"lost", leg.lost}, {"dropped", leg.dropped}});
    }
    return {{"legs", legs},       {"packets", c.packets}, {"lost", c.lost},
            {"duplicates", c.duplicates}, {"frames", c.frames}, {"no_desc", c.noDesc},
            {"unsupported", c.unsupported}, {"late", c.late}, {"incomplete", c.incomplete},
            {"resyncs", c.resyncs}, {"held", c.held}, {"excess", c.excess}};
}

// The full picture of one pipe for media_pipe. media_pipes builds a shorter object with the same
// key names, so a renamed key has to change in both places.
Json viewJson(const St2110Media::PipeView& v)
{
    Json legs = Json::array();
    for (const auto& leg : v.legRegisters) {
        legs.push_back(registersJson(leg));
    }
    Json channel = Json::object();
    for (const auto& [name, value] : v.channel) {
        channel[name] = value;
    }
    return {{"direction", v.receive ? "receive" : "send"},
            {"essence", essenceText(v.essence)},
            {"pipe", v.pipe},
            {"enabled", v.enabled},
            {"registers", registersJson(v.essenceRegisters)},
            {"legs", legs},
            {"dma", channel},
            {"counters", countersJson(v.counters)}};
}

}  // namespace

void addMediaCommands(CommandTable& table)
{
    table.add("media_pipes", "card=N: the pipes with programmed registers, their state and counters",
              [](Simulator& simulator, const Json& request) {
                  // Made an array up front, so a card without programmed pipes answers with an
                  // empty list and not with null.
                  Json pipes = Json::array();
                  for (const auto& v : cardArgument(simulator, request).st2110().media().pipes()) {
                      pipes.push_back({{"direction", v.receive ? "receive" : "send"},
                                       {"essence", essenceText(v.essence)},
                                       {"pipe", v.pipe},
                                       {"enabled", v.enabled},
                                       {"counters", countersJson(v.counters)}});
                  }
                  return Json{{"pipes", pipes}};
              });
    table.add("media_pipe",
              "card=N direction=send|receive essence=video|audio|anc pipe=P: programmed registers of the pipe and "
              "its two legs, its DMA channel, packet and loss counts per leg",
              [](Simulator& simulator, const Json& request) {
                  auto& media = cardArgument(simulator, request).st2110().media();
                  const bool receive = directionArgument(request);
                  const Essence essence = essenceArgument(request);
                  // The last argument is the largest value accepted, so kPipes itself is already
                  // refused and the cast to unsigned loses nothing.
                  const auto pipe = static_cast<unsigned>(numberArgument(request, "pipe", St2110Media::kPipes - 1));
                  return viewJson(media.view(receive, essence, pipe));
              });
    table.add("media_fault",
              "card=N essence=video|audio|anc pipe=P leg=0|1 [drop=PERCENT] [reorder=true|false] "
              "[delay_us=N] [duplicate=true|false]: faults on one send leg (none given: cleared)",
              [](Simulator& simulator, const Json& request) {
                  // The command hands over a complete LegFault built from this request alone, not
                  // a change to the previous one. After drop=10, a second call with just
                  // delay_us=50 passes a drop of 0 again, and a call with no options passes no
                  // fault at all.
                  auto& media = cardArgument(simulator, request).st2110().media();
                  const Essence essence = essenceArgument(request);
                  const auto pipe = static_cast<unsigned>(numberArgument(request, "pipe", St2110Media::kPipes - 1));
                  const auto leg = static_cast<unsigned>(numberArgument(request, "leg", 1));
                  St2110Media::LegFault fault;
                  fault.dropPercent = static_cast<double>(optionalNumber(request, "drop", 100).value_or(0));
                  fault.reorder = optionalBool(request, "reorder").value_or(false);
                  // The limit of 10000000 microseconds is 10 seconds and fits in 32 bits, so the
                  // cast keeps the value.
                  fault.delayUs = static_cast<std::uint32_t>(optionalNumber(request, "delay_us", 10000000).value_or(0));
                  fault.duplicate = optionalBool(request, "duplicate").value_or(false);
                  media.setLegFault(essence, pipe, leg, fault);
                  // Echoes the values parsed above, with the defaults filled in; unlike dma_fault
                  // it does not read them back from the media side.
                  return Json{{"drop", fault.dropPercent},
                              {"reorder", fault.reorder},
                              {"delay_us", fault.delayUs},
                              {"duplicate", fault.duplicate}};
              });
    table.add("dma_fault",
              "card=N direction=send|receive essence=video|audio channel=C [stall=true|false] "
              "[writebacks=true|false] [hold_dry=true|false]: stall a DMA channel (it also ignores stop "
              "requests), stop its write-backs, or hold a send engine that ran out of descriptors running "
              "(false: it runs dry right after the host's next status read)",
              [](Simulator& simulator, const Json& request) {
                  auto& media = cardArgument(simulator, request).st2110().media();
                  const bool receive = directionArgument(request);
                  const Essence essence = essenceArgument(request, false);
                  const auto channel =
                      static_cast<unsigned>(numberArgument(request, "channel", St2110Media::kPipes - 1));
                  // These stay optionals, without a default, so that "not given" remains distinct
                  // from "false" when they reach setChannelFault().
                  const auto stall = optionalBool(request, "stall");
                  const auto writebacks = optionalBool(request, "writebacks");
                  const auto holdDry = optionalBool(request, "hold_dry");
                  // Tests whether the options are present, not their values: stall=false is a
                  // valid request that ends a stall, while a request naming none of the three is
                  // refused.
                  if (!stall && !writebacks && !holdDry) {
                      throw CommandError(
                          "give stall=true|false, writebacks=true|false or hold_dry=true|false");
                  }
                  // Presence counts here too, so hold_dry=false is refused on a receive channel
                  // just as hold_dry=true is.
                  if (holdDry && receive) {
                      throw CommandError("hold_dry is for send channels");
                  }
                  media.setChannelFault(receive, essence == Essence::Audio, channel, stall, writebacks,
                                        holdDry);
                  // The reply is read from the channel after the change, so it also shows the
                  // settings this request left out, and dry_due, which cannot be set here.
                  const DmaChannel& ch = media.channel(receive, essence == Essence::Audio, channel);
                  return Json{{"stalled", ch.stalled()},
                              {"writebacks", ch.writebacks()},
                              {"hold_dry", ch.holdDry()},
                              {"dry_due", ch.dryDue()}};
              });
}

}  // namespace sim::control
