#pragma once
// The model of the NMOS settings page: the chosen registry and network
// interface, and the names of the NMOS library's result codes. Main thread
// only. No NMOS manager runs in this application; the type exists for the
// places that can be given one.

#include "apps/utility/model/model_support.h"
#include "apps/utility/model/nmos_settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace utility::app {

class NMOSManager : public apps::common::Observable {
public:
    BRIMLOW_MODEL_PROPERTY(std::shared_ptr<brimlow::NMOSRegistry>, registry, setRegistry)
    BRIMLOW_MODEL_PROPERTY(std::string, interface, setInterface)

    // "BRIMLOW_NMOS_NO_ERROR", the name of a code of the NMOS library
    // (0xA1 in the top byte, the index in bits 15 to 8), or an
    // "UNKNOWN_..." text with the code.
    static std::string brimlowErrorName(std::uint32_t code);

private:
    std::shared_ptr<brimlow::NMOSRegistry> registry_;
    std::string interface_;
};

}  // namespace utility::app
