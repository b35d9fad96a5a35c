#pragma once
// The ST 2110 pipe register files of the media side (BAR 1, window 0x20000
// for send, 0x30000 for receive, block offsets inside the window):
//
//   block                     send     receive   select value (register 0x08)
//   video essence             0x0000   0x0000    pipe
//   audio essence             0x0400   0x0400    pipe
//   ancillary essence         0x0800   0x0800    pipe
//   JPEG XS hitless (receive)   -      0x0C00    pipe
//   IP legs                   0x0C00   0x1000    pipe | 0x100 audio | 0x200
//                                                ancillary | 0x400 second leg
//   leg enable (register 0x08) 0x1400  0x1800    not indexed
//   JPEG XS codec             0x2000   0x2000    pipe
//
// Each indexed block keeps one register file per select value; register
// 0x08 selects it and every other register of the block addresses the
// selected file. Register 0x04 of an essence block (pipe count and feature
// bits) is not indexed and stays with the function's plain storage.
// Registers with behaviour: essence 0x50 reads the pipe's packet count;
// JPEG XS codec 0x14 resets the pipes whose bits are written (the codec is
// ready at once) and 0x1038 reads bit 1 (ready) set; 0x1F04 (not indexed)
// holds the largest bits per pixel in bits 20-24.
//
// Not thread-safe: the media side's mutex guards it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sim {

enum class Essence : std::uint8_t { Video = 0, Audio = 1, Anc = 2 };

class PipeRegisters {
public:
    static constexpr std::uint64_t kSendWindow = 0x20000;
    static constexpr std::uint64_t kReceiveWindow = 0x30000;
    static constexpr std::uint64_t kVideo = 0x0000;
    static constexpr std::uint64_t kAudio = 0x0400;
    static constexpr std::uint64_t kAnc = 0x0800;
    static constexpr std::uint64_t kHitless = 0x0C00;  // receive only
    static constexpr std::uint64_t kSendIp = 0x0C00;
    static constexpr std::uint64_t kReceiveIp = 0x1000;
    static constexpr std::uint64_t kSendLegEnable = 0x1400;
    static constexpr std::uint64_t kReceiveLegEnable = 0x1800;
    static constexpr std::uint64_t kCodec = 0x2000;
    static constexpr std::uint64_t kCodecSize = 0x2000;
    static constexpr std::uint32_t kSecondLeg = 0x400;
    static constexpr std::uint32_t kDefaultMaxBitsPerPixel = 24;

    enum class Block : std::uint8_t { Video, Audio, Anc, Hitless, Ip, Codec };

    struct Location {
        bool receive = false;
        Block block = Block::Video;
        std::uint64_t offset = 0;  // inside the block
        bool legEnable = false;    // the leg-enable word itself
    };
    // The register at `barOffset` when the media side owns it.
    static std::optional<Location> locate(std::uint64_t barOffset);

    std::uint32_t read(const Location& at) const;
    // Returns true when the write changed a pipe's control (for the engine).
    void write(const Location& at, std::uint32_t value);

    // A register of one file (for the engine and the control tool).
    std::uint32_t get(bool receive, Block block, std::uint32_t select, std::uint64_t offset) const;
    void set(bool receive, Block block, std::uint32_t select, std::uint64_t offset, std::uint32_t value);
    std::uint32_t legEnable(bool receive) const { return legEnable_[receive ? 1 : 0]; }
    // Every register file with its non-zero registers (control tool).
    std::map<std::uint64_t, std::uint32_t> file(bool receive, Block block, std::uint32_t select) const;

    static std::uint32_t ipSelect(Essence essence, unsigned pipe, unsigned leg)
    {
        return pipe | (essence == Essence::Audio ? 0x100u : essence == Essence::Anc ? 0x200u : 0u)
               | (leg == 1 ? kSecondLeg : 0u);
    }
    static Block essenceBlock(Essence e)
    {
        return e == Essence::Video ? Block::Video : e == Essence::Audio ? Block::Audio : Block::Anc;
    }

    // Packet counts read through essence register 0x50.
    void setPacketCount(bool receive, Essence essence, unsigned pipe, std::uint32_t count);

    void reset();

private:
    using Key = std::uint64_t;  // receive, block, select, offset
    static Key key(bool receive, Block block, std::uint32_t select, std::uint64_t offset)
    {
        return (static_cast<Key>(receive) << 60) | (static_cast<Key>(block) << 52)
               | (static_cast<Key>(select & 0xFFFFF) << 24) | (offset & 0xFFFFFF);
    }

    std::array<std::array<std::uint32_t, 6>, 2> select_{};  // [receive][block]
    std::array<std::uint32_t, 2> legEnable_{};
    std::array<std::uint32_t, 2> maxBitsPerPixel_{kDefaultMaxBitsPerPixel << 20, kDefaultMaxBitsPerPixel << 20};
    std::map<Key, std::uint32_t> regs_;
};

}  // namespace sim
