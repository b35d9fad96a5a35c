#pragma once
// The main window's selection: a fixed page, or a page of one card keyed by
// the card's serial number.

#include <string>
#include <tuple>

namespace utility::app {

struct Route {
    enum class Kind { overview, nmos, logs, card, cardInputs, cardOutputs };
    Kind kind = Kind::overview;
    std::string serial;  // card routes only

    static Route overview() { return {Kind::overview, {}}; }
    static Route nmos() { return {Kind::nmos, {}}; }
    static Route logs() { return {Kind::logs, {}}; }
    static Route card(std::string s) { return {Kind::card, std::move(s)}; }
    static Route cardInputs(std::string s) { return {Kind::cardInputs, std::move(s)}; }
    static Route cardOutputs(std::string s) { return {Kind::cardOutputs, std::move(s)}; }

    bool isCardRoute() const { return kind == Kind::card || kind == Kind::cardInputs || kind == Kind::cardOutputs; }
    // The pages that edit the stored configuration carry the Apply bar.
    bool hasApplyBar() const { return kind == Kind::cardInputs || kind == Kind::cardOutputs || kind == Kind::nmos; }

    friend bool operator==(const Route& a, const Route& b) {
        return a.kind == b.kind && (!a.isCardRoute() || a.serial == b.serial);
    }
    friend bool operator<(const Route& a, const Route& b) {
        return std::tie(a.kind, a.serial) < std::tie(b.kind, b.serial);
    }
};

}  // namespace utility::app
