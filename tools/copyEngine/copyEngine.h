#pragma once
// copyEngine: boots a card's HPS through the copy engine of the card's
// copy-engine PCI function, and keeps the per-card boot records read from the
// boot configuration file (hps_boot.json).
//
// A boot, in calling order: construct; open_config with the JSON and the
// firmware path; per card set_config_chip_id (or add_config_chip_id), map
// BAR0 of the copy-engine function, set_pci_address, get_memory_size,
// allocate two DMA buffers of those sizes, set_memory_info, is_already_run,
// copy_start, dma_start; then wait on cpeng_get_rsp_shdw; finally
// update_config. The card control program only reads the file; the device
// status program only maps the registers and reads the response register.
//
// Firmware file (hps.hfw): either the bare ITB, or a text header of exactly
// 2^n bytes followed by the ITB. The header's three lines, each ended by a
// line feed: "HPSFirmwareHeader" <format version> ":" <n>; the ITB version
// string; the ITB extra version or note string.
//
// Boot-argument block (at card address 0xB5FF000): with len the length of
// the boot-argument text including its final NUL and L = len rounded up to
// 32, plus 32: "ZIRTAL_BOOTARG_ENV_MAGIC_BG" at 0, L (32-bit little-endian)
// at 28, the text at 32, "ZIRTAL_BOOTARG_ENV_MAGIC_ED" at L, L again at
// L + 28; L + 32 bytes in all. Other bytes are not written.
//
// Errors are logged through the SDK's logging front end (zirLog); the reason
// of the last failure is also kept for the programs to print (last_error).
// The JSON reader and the firmware header parser raise exceptions for what
// they cannot read (malformed JSON, wrong value types, numbers that do not
// fit their field, more than 64 devices, bad header); the reader's own carry
// the file and the key. Callers catch them.
//
// Numbers in hps_boot.json are read the way the SDK's reader (CardConfig)
// reads them: booleans as 0/1, fractions cut toward zero, and a value that
// does not fit its field refused rather than wrapped.
//
// Thread model: single-threaded; one object per program run, used from one
// thread. The SIGINT handler installed by the constructor only sets the
// class-wide flag; the waits of this class read it on every pass and log
// the interruption themselves.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/copyEngine/ofs_cpeng.h"
#include "platform/base/file_stream.h"

// What the boot configuration reader refuses: the message names the file
// and, for a value, its key.
class BootConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One DMA buffer element as the copy engine sees it.
struct write_block_t {
    std::uint64_t host_address = 0;    // where this process sees the element
    std::uint64_t device_address = 0;  // bus address the copy engine reads from
    std::uint64_t size = 0;            // bytes
};

// One network interface of a card.
struct hps_if_t {
    std::string ip_addr;
    std::uint8_t netmask = 0;  // prefix length
    std::uint16_t vlan_id = 0;
    std::uint8_t ttl = 0;
    std::uint8_t tos = 0;
    std::uint16_t server_port = 0;
};

// One card's boot record.
struct device_config {
    std::int32_t device_id = -1;  // -1: not given
    std::string chip_id;          // "0x" + lower-case hex when filled in by the program
    std::uint8_t domainNumber = 0;
    std::int8_t logAnnounceInterval = 0;
    std::uint8_t announceReceiptTimeout = 0;
    std::int8_t unicast_delay_req = 0;
    std::int8_t logDelayReqInterval = 0;
    hps_if_t maceth0;  // primary port
    hps_if_t maceth1;  // secondary port
    hps_if_t mactun;   // host tunnel (the HPS's address in it)
    std::int32_t rp_filter = -1;     // -1: absent
    std::int32_t igmp_version = -1;  // -1: absent
    std::string bootarg;             // boot-argument text; its last character is a NUL
    std::uint64_t pci_address = 0;   // mapped BAR0 base of the copy-engine function; 0 until mapped
    std::shared_ptr<ofs_cpeng_t> regs;  // register table; absent until mapped (never shared between records)
    bool boot_done = false;          // the boot image was copied
};

class copyEngine {
public:
    static constexpr const char* m_MagicStr = "HPSFirmwareHeader";
    static constexpr const char* kBootArgMagicBegin = "ZIRTAL_BOOTARG_ENV_MAGIC_BG";
    static constexpr const char* kBootArgMagicEnd = "ZIRTAL_BOOTARG_ENV_MAGIC_ED";
    // The boot image lies in card memory from the image address up to the
    // boot-argument block; a larger ITB would overwrite the block.
    static constexpr std::uint64_t kMaxItbSize = cpeng::kBootConfigAddress - cpeng::kBootImageAddress;
    // How long one handshake step and the HPS start may take before the
    // boot is given up (the loader answers within a second; the kernel
    // boot takes tens of seconds on a card).
    static constexpr std::chrono::milliseconds kDefaultResponseTimeout{120000};
    // Set by SIGINT; never cleared.
    static std::atomic<bool> mg_int_signal;

    copyEngine();
    ~copyEngine();
    copyEngine(const copyEngine&) = delete;
    copyEngine& operator=(const copyEngine&) = delete;

    // Reads the boot configuration and opens the firmware file; 0 or -1.
    int open_config(const std::string& json_path, const std::string& firmware_path, const bool& tunnel_zero);
    // Reads the boot configuration only; 0 or -1.
    int open_config(const std::string& json_path);
    // Opens the firmware file (binary), replacing any file opened before.
    int open_file(const std::string& path);

    // Makes the record of this chip current, or claims one without chip id.
    int set_config_chip_id(std::uint64_t chip_id);
    // Appends a record derived from `base` for this chip and makes it current.
    int add_config_chip_id(std::uint64_t chip_id, const device_config& base);
    // Appends an empty record and makes it current.
    int set_empty_config();

    // Stores the mapped BAR0 base in the current record and builds its table.
    ofs_cpeng_t* set_pci_address(std::uint64_t address);
    // Builds the current record's table from the base already stored.
    ofs_cpeng_t* cpeng_init();

    // DMA buffer sizes in bytes (outputs left alone when not known).
    void get_memory_size(std::uint64_t& image_size, std::uint64_t& config_size);
    void set_memory_info(write_block_t& image, write_block_t& config);
    // The HPS already runs; also true when the registers are not mapped.
    bool is_already_run();
    // Fills the two buffers: the ITB and the boot-argument block.
    int copy_start();
    // The boot handshake: 0; -1 when a copy failed, the boot loader refused
    // the image or the boot arguments, the response did not come in time or
    // SIGINT was seen (last_error says which).
    int dma_start();
    // Chunked copy of `block` to card address `card_address`.
    int dma_execute(std::uint64_t card_address, const write_block_t& block);
    // One transfer of `size` bytes from bus address `source` to card address `destination`.
    int dma_reg_ctrl(std::uint64_t destination, std::uint64_t source, std::uint64_t size);

    std::uint64_t cpeng_get_rsp_shdw();
    std::uint64_t cpeng_get_rsp_shdw(const ofs_cpeng_t* table);
    void cpeng_set_img_xfr(const std::uint8_t& value);
    // Transfer chunk in bytes (64, 128, 512 or 1024); 0 without a table.
    std::uint32_t cpeng_get_transfer_size();
    void cpeng_soft_reset();

    // Writes the booted cards back into the file (atomically); 0 or -1.
    int update_config(const std::string& json_path);

    // Parses the firmware header of the open file; the ITB size in bytes.
    std::uint64_t parse_firmware_file_header();
    // Builds the boot-argument text of `config` into it.
    void dma_config_create(device_config& config);

    // Writes the boot-argument block of `text` at `out` (which must hold
    // bootArgBlockSize(text.size()) bytes). Bytes not part of the block are
    // left alone.
    static void write_bootarg_block(const std::string& text, std::uint8_t* out);
    // Block size for a boot-argument text of `length` bytes (its NUL included).
    static std::uint64_t bootArgBlockSize(std::uint64_t length);

    static void siganlHandler(int signal);

    // What the boot loader answers in HPS2HOST_RSP while it is waited for.
    enum class Answer { Pending, Accepted, Rejected };
    // Image step: SSBL verify failed (bits 0-1 = 2) is a refusal.
    static Answer imageAnswer(std::uint64_t response);
    // Boot-argument step and HPS start: kernel verify failed (bits 2-3 = 2)
    // is a refusal; `ready` asks for the HPS-ready condition, else the
    // configuration-accepted one.
    static Answer configAnswer(std::uint64_t response, bool ready);
    // Text of a refusal for the messages.
    static std::string refusalText(std::uint64_t response);

    // The longest wait for one answer of the card (tests shorten it).
    void set_response_timeout(std::chrono::milliseconds timeout) { responseTimeout_ = timeout; }
    std::chrono::milliseconds response_timeout() const { return responseTimeout_; }
    // The reason of the last failure, for the programs' messages; empty
    // when none was recorded.
    const std::string& last_error() const { return lastError_; }

    // Accessors for the programs and tests.
    std::vector<device_config>& configs() { return configs_; }
    bool has_current() const { return hasCurrent_; }
    device_config& current() { return configs_[current_]; }
    std::uint64_t itb_size() const { return itbSize_; }
    std::uint64_t itb_offset() const { return itbOffset_; }
    bool tunnel_zero() const { return tunnelZero_; }
    void set_tunnel_zero(bool on) { tunnelZero_ = on; }

private:
    int readJson(const std::string& path);
    // Records and logs the reason of a failure; -1.
    int fail(const std::string& reason);
    // The current record's table, or null after logging the mapping error.
    ofs_cpeng_t* table();
    std::uint64_t readReg(std::uint64_t offset);
    void writeReg(std::uint64_t offset, std::uint64_t value);
    // Writes bits 0-31 of a register, keeping bits 32-63.
    void writeLow32(std::uint64_t offset, std::uint64_t value);
    void setBit0(std::uint64_t offset);
    // Polls HPS2HOST_RSP every 100 ms until `answer` accepts or refuses,
    // the response time-out passes or SIGINT; 0 when accepted, else -1
    // with the reason recorded. `step` names the step in messages.
    template <class AnswerOf>
    int waitResponse(AnswerOf answer, const char* step);
    // Logs the SIGINT once, from an ordinary thread context.
    void noteInterrupt();

    write_block_t image_;
    std::uint64_t itbSize_ = 0;
    std::uint64_t itbOffset_ = 0;
    write_block_t config_;
    platform::base::InputFile firmware_;
    std::string firmwarePath_;
    std::string lastError_;
    std::chrono::milliseconds responseTimeout_ = kDefaultResponseTimeout;
    bool tunnelZero_ = false;
    std::vector<device_config> configs_;
    std::size_t current_ = 0;
    bool hasCurrent_ = false;
    bool interruptLogged_ = false;
};

// "(\d{1,3}\.){3}\d{1,3}" with every number at most 255, and a local address:
// exactly 127.0.0.1, 10/8, 172.16/12 or 192.168/16.
bool isValidLocalAddress(const std::string& address);
// Reads the interface object `key` of `parent` into `out` (nothing when
// absent or not an object). A value of the wrong type, a number that does
// not fit its field or a netmask that is not dotted numbers raises
// BootConfigError naming the key and `file`.
void json_parse_if(const nlohmann::ordered_json& parent, const std::string& key, hps_if_t& out,
                   const std::string& file = "");

// One number of hps_boot.json for a field of `min`..`max`, read as the SDK's
// reader reads numbers; BootConfigError naming `key`, the value, the range
// (`range`) and `file` when it is not a number or does not fit.
std::int64_t readBootNumber(const nlohmann::ordered_json& object, const std::string& key, std::int64_t min,
                            std::int64_t max, const char* range, const std::string& file);
// The address with its fourth octet replaced by `value` (0..255).
std::string replaceFourthOctet(const std::string& address, int value);
// The address with its last octet plus one.
std::string incrementLastOctet(const std::string& address);
// Prefix length of a dotted netmask: the set bits of the low 8 bits of each part.
std::uint8_t netmaskPrefix(const std::string& netmask);
// "0x" and lower-case hex digits without leading zeros.
std::string formatChipId(std::uint64_t chip_id);
