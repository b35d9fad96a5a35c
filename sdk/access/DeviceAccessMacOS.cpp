/*
 * Passes register, time, stream-count, link and configuration requests on to one driver client and
 * returns its status unchanged. The client pointer is fixed at construction, so the null check in
 * front of each use needs no lock. Without a client the status calls give -1, while getTunIP
 * reports zeros with status 0 and the yes-or-no queries answer false. Results that come as a
 * record are read into a local one first, and the caller's variables are set only from a
 * successful read.
 */
#include "sdk/access/DeviceAccessMacOS.h"

namespace zir::access {

int DeviceAccessMacOS::open()
{
    return client_ != nullptr ? client_->open(false) : -1;
}

int DeviceAccessMacOS::close()
{
    return client_ != nullptr ? client_->close() : -1;
}

bool DeviceAccessMacOS::isOpen() const
{
    // A connection handle of 0 means that none is held.
    return client_ != nullptr && client_->get_connection() != 0;
}

bool DeviceAccessMacOS::connectionLost()
{
    return client_ != nullptr && client_->connection_lost();
}

int DeviceAccessMacOS::readRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t& value)
{
    return client_ != nullptr ? client_->read_pci32(bar, offset, &value) : -1;
}

int DeviceAccessMacOS::writeRegister32(std::uint8_t bar, std::uint64_t offset, std::uint32_t value)
{
    return client_ != nullptr ? client_->write_pci32(bar, offset, value) : -1;
}

int DeviceAccessMacOS::readRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t& value)
{
    return client_ != nullptr ? client_->read_pci64(bar, offset, &value) : -1;
}

int DeviceAccessMacOS::writeRegister64(std::uint8_t bar, std::uint64_t offset, std::uint64_t value)
{
    return client_ != nullptr ? client_->write_pci64(bar, offset, value) : -1;
}

int DeviceAccessMacOS::getPtpTai(std::uint64_t& ptpNs)
{
    return client_ != nullptr ? client_->get_ptp_epoch_time(&ptpNs) : -1;
}

int DeviceAccessMacOS::getTxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc)
{
    if (client_ == nullptr) {
        return -1;
    }
    zirDriverClient::use_resource counts;
    const int status = client_->get_use_resource_data(counts);
    if (status == 0) {
        // The casts keep the low byte only: a count of 300 is reported as 44, and 256 as 0.
        video = static_cast<std::uint8_t>(counts.tx_video);
        audio = static_cast<std::uint8_t>(counts.tx_audio);
        anc = static_cast<std::uint8_t>(counts.tx_anc);
    }
    return status;
}

int DeviceAccessMacOS::getRxUseResourceData(std::uint8_t& video, std::uint8_t& audio, std::uint8_t& anc)
{
    if (client_ == nullptr) {
        return -1;
    }
    zirDriverClient::use_resource counts;
    // Fetches the same record as the Tx query but with a call of its own, so the two results need
    // not describe the same moment.
    const int status = client_->get_use_resource_data(counts);
    if (status == 0) {
        video = static_cast<std::uint8_t>(counts.rx_video);
        audio = static_cast<std::uint8_t>(counts.rx_audio);
        anc = static_cast<std::uint8_t>(counts.rx_anc);
    }
    return status;
}

int DeviceAccessMacOS::getTunIP(std::uint32_t& ip, std::uint32_t& port)
{
    if (client_ == nullptr) {
        ip = 0;
        port = 0;
        return 0;
    }
    // Takes the record the client already holds, without asking the driver again, unlike
    // selected_ptp_card().
    const zirDriverClient::device_conf& conf = client_->device_config();
    ip = conf.hps_ip;
    port = conf.hps_port;
    return 0;
}

std::uint8_t DeviceAccessMacOS::selected_ptp_card()
{
    if (client_ == nullptr) {
        return 0;
    }
    // A local record: the client's own one is read by other threads.
    zirDriverClient::device_conf fresh = client_->device_config();
    // The status needs no check: fresh began as a copy of the client's record, so a call that
    // stores nothing leaves the earlier flag to be returned.
    client_->get_device_conf(fresh);
    return fresh.ptp_selected;
}

int DeviceAccessMacOS::getEpochAnd2point(std::uint64_t& systemBefore, std::uint64_t& systemAfter,
                                         std::uint64_t& ptpNs)
{
    return client_ != nullptr ? client_->get_ptp_epoch_time_and_system_time(systemBefore, systemAfter, ptpNs)
                              : -1;
}

int DeviceAccessMacOS::getLinkStatus(std::uint8_t& speed, std::uint8_t& width)
{
    if (client_ == nullptr) {
        return -1;
    }
    zirDriverClient::pci_link_info link;
    const int status = client_->get_pci_link_info(link);
    // Speed and width are stored together or not at all.
    if (status == 0) {
        speed = link.speed;
        width = link.width;
    }
    return status;
}

}  // namespace zir::access
