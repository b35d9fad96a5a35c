// The boot-argument text built from a record's values and the block built
// around it, read back with the card's reader: the card must find exactly
// the text the tool meant, and the tool must write nothing past the block.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/boot/boot_image.h"
#include "tools/copyEngine/copyEngine.h"

namespace {

// Takes bytes off the front of the input.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte()
    {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::int32_t number()
    {
        const std::uint32_t low = word();
        return static_cast<std::int32_t>(low | (static_cast<std::uint32_t>(word()) << 16));
    }
    // Up to the next newline (or the end).
    std::string text()
    {
        std::string out;
        while (size_ > 0) {
            const char c = static_cast<char>(byte());
            if (c == '\n') {
                break;
            }
            out.push_back(c);
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

void fillPort(Bytes& in, hps_if_t& port)
{
    port.netmask = in.byte();
    port.vlan_id = in.word();
    port.ttl = in.byte();
    port.tos = in.byte();
    port.server_port = in.word();
}

void roundTrip(const std::string& text)
{
    const std::uint64_t size = copyEngine::bootArgBlockSize(text.size());
    std::vector<std::uint8_t> block(size + 64, 0xA5);
    copyEngine::write_bootarg_block(text, block.data());
    for (std::size_t k = size; k < block.size(); ++k) {
        if (block[k] != 0xA5) {
            std::abort();
        }
    }
    std::string error;
    const std::optional<std::string> read = sim::boot::parseBootArgBlock(block.data(), size, &error);
    const std::size_t nul = text.find('\0');
    if (nul == std::string::npos) {
        return;  // the card refuses a text without its NUL; nothing to compare
    }
    if (!read || *read != text.substr(0, nul)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    Bytes in(data, size);
    if ((in.byte() & 1) == 0) {
        // A raw text, as the block writer gets it, with its final NUL.
        std::string text;
        for (std::size_t k = 1; k < size; ++k) {
            text.push_back(static_cast<char>(data[k]));
        }
        text.push_back('\0');
        roundTrip(text);
        return 0;
    }
    device_config record;
    record.domainNumber = in.byte();
    record.logAnnounceInterval = static_cast<std::int8_t>(in.byte());
    record.announceReceiptTimeout = in.byte();
    record.unicast_delay_req = static_cast<std::int8_t>(in.byte());
    record.logDelayReqInterval = static_cast<std::int8_t>(in.byte());
    record.rp_filter = in.number();
    record.igmp_version = in.number();
    fillPort(in, record.maceth0);
    fillPort(in, record.maceth1);
    fillPort(in, record.mactun);
    record.maceth0.ip_addr = in.text();
    record.maceth1.ip_addr = in.text();
    record.mactun.ip_addr = in.text();
    copyEngine engine;
    engine.set_tunnel_zero((in.byte() & 1) != 0);
    engine.dma_config_create(record);
    const std::string& text = record.bootarg;
    if (text.empty() || text.back() != '\0') {
        std::abort();
    }
    roundTrip(text);
    return 0;
}
