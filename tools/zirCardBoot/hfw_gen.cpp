// zirHfwGen: writes an HPS firmware file (hps.hfw) for the simulated card.
//
//   zirHfwGen OUTPUT [--payload BYTES] [--version TEXT] [--note TEXT] [--header-exp N] [--bare]
//
// The file is a text header of 2^N bytes (default N = 12) followed by the
// ITB: a flattened device tree (FIT) whose node /images/kernel carries the
// payload as "data" and a "hash-1" node with algo "crc32" and its value, the
// way a FIT image describes its images. The payload is deterministic
// pseudo-random bytes, so that a wrong byte anywhere fails the check the
// simulated boot loader makes. --bare writes the ITB without the header.
//
// A build step, not a deliverable: single-threaded, exits 0 on success and
// 2 with a message on bad arguments or a write failure.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/file_stream.h"

namespace {

// Marker and tokens of the flattened device tree format. All of its 32-bit numbers are stored
// big-endian, whatever the host's byte order.
constexpr std::uint32_t kFdtMagic = 0xD00DFEED;
constexpr std::uint32_t kFdtBeginNode = 1;
constexpr std::uint32_t kFdtEndNode = 2;
constexpr std::uint32_t kFdtProp = 3;
constexpr std::uint32_t kFdtEnd = 9;

// The common reflected CRC-32, as in zlib: it starts with all ones and inverts the result. Empty
// data gives 0.
std::uint32_t crc32(const std::vector<std::uint8_t>& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - 1 is a mask of all ones and 0 - 0 is zero, so the polynomial is applied only
            // when the bit shifted out is 1.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Overwrites four bytes in place; `at` + 4 must not exceed the size of `out`.
void setBe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

void pad4(std::vector<std::uint8_t>& out)
{
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// Builds the tree in two buffers, one for nodes and properties and one for property names. Calls
// follow the tree: each beginNode() needs its endNode(), and a node's properties come before its
// child nodes. finish() appends the end token to the structure, so it is called once, after the
// root is closed.
class FdtWriter {
public:
    void beginNode(const std::string& name)
    {
        putBe32(structure_, kFdtBeginNode);
        structure_.insert(structure_.end(), name.begin(), name.end());
        // The name is stored in place with its NUL. The root's empty name thus takes one NUL and
        // three padding bytes.
        structure_.push_back(0);
        pad4(structure_);
    }
    void endNode() { putBe32(structure_, kFdtEndNode); }
    void prop(const std::string& name, const std::vector<std::uint8_t>& value)
    {
        putBe32(structure_, kFdtProp);
        // The length is that of the value alone. A 6-byte value records 6 and occupies 8 bytes, so
        // readers must round up to find the next token.
        putBe32(structure_, static_cast<std::uint32_t>(value.size()));
        putBe32(structure_, nameOffset(name));
        structure_.insert(structure_.end(), value.begin(), value.end());
        pad4(structure_);
    }
    void prop(const std::string& name, const std::string& text)
    {
        std::vector<std::uint8_t> value(text.begin(), text.end());
        // The NUL counts as part of a string property: "crc32" is stored with length 6.
        value.push_back(0);
        prop(name, value);
    }
    void propU32(const std::string& name, std::uint32_t number)
    {
        std::vector<std::uint8_t> value;
        putBe32(value, number);
        prop(name, value);
    }

    std::vector<std::uint8_t> finish()
    {
        putBe32(structure_, kFdtEnd);
        const std::uint32_t headerSize = 40;
        const std::uint32_t reserveMapSize = 16;  // one all-zero terminator entry
        // 40 + 16 = 56. This is a multiple of 4, so tokens padded within the structure buffer stay
        // aligned in the finished file.
        const std::uint32_t structOffset = headerSize + reserveMapSize;
        const std::uint32_t stringsOffset = structOffset + static_cast<std::uint32_t>(structure_.size());
        const std::uint32_t total = stringsOffset + static_cast<std::uint32_t>(strings_.size());
        std::vector<std::uint8_t> out;
        putBe32(out, kFdtMagic);
        putBe32(out, total);
        putBe32(out, structOffset);
        putBe32(out, stringsOffset);
        // The reservation map follows the header directly, so its offset equals the header size.
        putBe32(out, headerSize);  // memory reservation map
        putBe32(out, 17);          // version
        putBe32(out, 16);          // last compatible version
        putBe32(out, 0);           // boot CPU
        putBe32(out, static_cast<std::uint32_t>(strings_.size()));
        putBe32(out, static_cast<std::uint32_t>(structure_.size()));
        out.resize(out.size() + reserveMapSize, 0);
        out.insert(out.end(), structure_.begin(), structure_.end());
        out.insert(out.end(), strings_.begin(), strings_.end());
        // Offset 4 holds the total size, right behind the magic number. It is taken from the
        // finished buffer and equals `total`.
        setBe32(out, 4, static_cast<std::uint32_t>(out.size()));
        return out;
    }

private:
    // Names are shared: the second "description" gets offset 0 again instead of a new entry. The
    // key includes the NUL, so a longer name that only starts alike does not match. The byte
    // before the match must be a NUL too, so the tail of a longer name is not reused.
    std::uint32_t nameOffset(const std::string& name)
    {
        const std::string all(strings_.begin(), strings_.end());
        const std::string key = name + std::string(1, '\0');
        const std::size_t found = all.find(key);
        if (found != std::string::npos && (found == 0 || all[found - 1] == '\0')) {
            return static_cast<std::uint32_t>(found);
        }
        const auto offset = static_cast<std::uint32_t>(strings_.size());
        strings_.insert(strings_.end(), name.begin(), name.end());
        strings_.push_back(0);
        return offset;
    }

    std::vector<std::uint8_t> structure_;
    std::vector<std::uint8_t> strings_;
};

int usage(const char* why)
{
    std::fprintf(stderr,
                 "zirHfwGen: %s\n"
                 "Usage: zirHfwGen OUTPUT [--payload BYTES] [--version TEXT] [--note TEXT] [--header-exp N] "
                 "[--bare]\n",
                 why);
    return 2;
}

// Base 0 also accepts hexadecimal and octal text. Overflow and "-1" both give ULONG_MAX, which is
// above the limits used here. On failure `out` keeps its value.
bool parseNumber(const char* text, unsigned long min, unsigned long max, unsigned long& out)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    // strtoul() takes an empty text as 0 with `end` at the terminator, so it has to be refused
    // separately.
    if (*text == '\0' || *end != '\0' || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage("no output file");
    }
    const std::string output = argv[1];
    unsigned long payloadSize = 200 * 1024;
    unsigned long headerExp = 12;
    std::string version = "sim-hps-1.0.0";
    std::string note = "simulated card HPS image";
    bool bare = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option at the end without its value matches no branch below and is reported as
        // incomplete.
        const bool hasValue = i + 1 < argc;
        if (arg == "--payload" && hasValue) {
            if (!parseNumber(argv[++i], 1, 64ul << 20, payloadSize)) {
                return usage("--payload wants 1 to 64 MiB");
            }
        } else if (arg == "--header-exp" && hasValue) {
            if (!parseNumber(argv[++i], 6, 20, headerExp)) {
                return usage("--header-exp wants 6 to 20");
            }
        } else if (arg == "--version" && hasValue) {
            version = argv[++i];
        } else if (arg == "--note" && hasValue) {
            note = argv[++i];
        } else if (arg == "--bare") {
            bare = true;
        } else {
            return usage(("unknown or incomplete option " + arg).c_str());
        }
    }

    std::vector<std::uint8_t> payload(payloadSize);
    // The xorshift state must not be 0, because it would then stay 0 and every byte with it. The
    // fixed start gives the same payload in each run, and a shorter payload is the beginning of a
    // longer one.
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : payload) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }

    FdtWriter fdt;
    fdt.beginNode("");
    fdt.prop("description", "zir simulated HPS image " + version);
    fdt.propU32("#address-cells", 1);
    fdt.beginNode("images");
    fdt.beginNode("kernel");
    fdt.prop("description", "HPS kernel");
    fdt.prop("type", "kernel");
    fdt.prop("data", payload);
    // The hash node sits inside `kernel`, whose `data` it covers. The CRC is taken over the
    // payload alone, without the padding that follows it in the tree.
    fdt.beginNode("hash-1");
    fdt.prop("algo", "crc32");
    fdt.propU32("value", crc32(payload));
    fdt.endNode();
    fdt.endNode();
    fdt.endNode();
    fdt.endNode();
    const std::vector<std::uint8_t> itb = fdt.finish();

    std::vector<std::uint8_t> file;
    if (!bare) {
        const std::string header = "HPSFirmwareHeader1.0:" + std::to_string(headerExp) + "\n" + version + "\n" + note + "\n";
        // An exponent from 6 to 20 gives a header of 64 bytes to 1 MiB.
        const std::size_t headerSize = std::size_t{1} << headerExp;
        // Checked before the resize below, which would silently cut longer lines. With
        // --header-exp 6 the default texts take 23 + 14 + 25 = 62 of 64 bytes and just fit.
        if (header.size() > headerSize) {
            return usage("the header lines do not fit the header size");
        }
        file.assign(header.begin(), header.end());
        // The fill makes the ITB start exactly at 2^N, the offset that the first header line
        // announces.
        file.resize(headerSize, 0);
    }
    file.insert(file.end(), itb.begin(), itb.end());

    // Written under a temporary name beside the target and renamed at the end, so a failed write
    // does not leave a partial file under the output name.
    const std::string temp = output + ".tmp";
    {
        // The inner block closes the stream before the rename, so buffered bytes are written out
        // first.
        platform::base::OutputFile out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) {
            std::fprintf(stderr, "zirHfwGen: cannot write %s\n", temp.c_str());
            return 2;
        }
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "zirHfwGen: cannot rename %s to %s\n", temp.c_str(), output.c_str());
        return 2;
    }
    return 0;
}
