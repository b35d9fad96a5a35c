#pragma once
// The set of simulated cards of one driver host (or of one test).
//
// Built from card descriptions (`--simulate N` or a JSON file, see
// description.h); cards keep their order, and `functions()` lists every PCI
// function in PCI bus order (bus, device, function), the order in which a
// host's PCI enumeration finds them.
//
// Thread-safe: the card list is fixed at construction; each card is
// thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/card.h"
#include "sim/card/description.h"

namespace sim {

class Simulator {
public:
    explicit Simulator(const std::vector<CardDescription>& cards);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::size_t cardCount() const { return cards_.size(); }
    // Card `index` (0-based, description order), or nullptr.
    Card* card(std::size_t index) const;
    Card* cardOnBus(std::uint8_t bus) const;

    // Every function of every card, in PCI bus order.
    std::vector<PciFunction*> functions() const;
    // The card a function belongs to, or nullptr.
    Card* cardOf(const PciFunction* function) const;

private:
    std::vector<std::unique_ptr<Card>> cards_;
};

// The cards named by a command-line value: a count ("2": that many default
// cards, 1 to 64) or the path of a JSON card description. Nothing, with
// `error` set, when neither works.
std::optional<std::vector<CardDescription>> cardsFromArgument(const std::string& argument, std::string* error);

}  // namespace sim
