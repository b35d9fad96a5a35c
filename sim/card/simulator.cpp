/*
 * Builds one card per description and finds cards by index, bus or function, scanning the owned
 * list for the last two. Card pointers handed out do not own and end with the simulator. A
 * command-line value becomes the descriptions it is built from, by count or by path.
 */
#include "sim/card/simulator.h"

#include <algorithm>

namespace sim {

Simulator::Simulator(const std::vector<CardDescription>& cards)
{
    cards_.reserve(cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // The number a card is given is its position here, so card(i) returns the one built with
        // i.
        cards_.push_back(std::make_unique<Card>(cards[i], static_cast<unsigned>(i)));
    }
}

Simulator::~Simulator() = default;

Card* Simulator::card(std::size_t index) const
{
    return index < cards_.size() ? cards_[index].get() : nullptr;
}

Card* Simulator::cardOnBus(std::uint8_t bus) const
{
    for (const auto& card : cards_) {
        // If two cards share a bus number, the first in description order is returned.
        if (card->description().bus == bus) {
            return card.get();
        }
    }
    return nullptr;
}

std::vector<PciFunction*> Simulator::functions() const
{
    std::vector<PciFunction*> result;
    for (const auto& card : cards_) {
        for (PciFunction* f : card->functions()) {
            result.push_back(f);
        }
    }
    // Descriptions may name buses in any order, so the joined lists need sorting by address.
    std::sort(result.begin(), result.end(), [](const PciFunction* a, const PciFunction* b) {
        return a->address() < b->address();
    });
    return result;
}

Card* Simulator::cardOf(const PciFunction* function) const
{
    for (const auto& card : cards_) {
        for (PciFunction* f : card->functions()) {
            if (f == function) {
                return card.get();
            }
        }
    }
    return nullptr;
}

std::optional<std::vector<CardDescription>> cardsFromArgument(const std::string& argument, std::string* error)
{
    // all_of holds for an empty range, so the empty string is excluded first and goes to
    // loadCards.
    const bool digits = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (digits) {
        std::uint64_t count = 0;
        // A value of digits alone is not tried as a path: "0" and "65" both fail here.
        if (!parseNumber(argument, count) || count < 1 || count > 64) {
            if (error != nullptr) {
                *error = "the number of simulated cards must be 1 to 64, not " + argument;
            }
            return std::nullopt;
        }
        return defaultCards(static_cast<unsigned>(count));
    }
    return loadCards(argument, error);
}

}  // namespace sim
