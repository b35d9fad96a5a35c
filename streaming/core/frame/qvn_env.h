#pragma once
// The environment that connects the library to the cards, and the
// process-wide state of the library frame.
//
// Thread model: opening and closing are done by one thread while no other
// call of the library runs; the state below is plain process-wide data.

#include <cstdint>
#include <functional>
#include <memory>

class qvn_env_if {
public:
    virtual ~qvn_env_if() = default;
    // Throws qvn_exception QVN_ERR_NOT_OPEN when the cards cannot be opened.
    virtual void init(int core, unsigned int ptp_clock_ip) = 0;
    virtual void deinit() = 0;
};

// Opens the card plug-in through the platform layer and puts the library on
// the card's TAI clock.
class qvn_env_zir : public qvn_env_if {
public:
    void init(int core, unsigned int ptp_clock_ip) override;
    void deinit() override;
};

namespace qvn {

bool isOpen();
int internalBindCore();
std::uint32_t ptpClockAddress();
std::uint32_t gpuDevice();
bool dumpMbitInfo();

// Replaces the environment that the next opens create (a test opens the
// library over an environment of its own, without cards); an empty
// function restores the card environment. Called while the library is
// closed and no other call of it runs.
void setEnvironmentFactory(std::function<std::unique_ptr<qvn_env_if>()> factory);

}  // namespace qvn
