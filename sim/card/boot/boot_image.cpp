/*
 * Decodes two binary formats held in plain byte buffers: a flattened device tree whose images
 * carry CRC-32 hashes, and a framed block of text. checkBootImage settles the header sizes first,
 * because walkTree reads header fields and offsets without checking the buffer itself. walkTree
 * then turns the structure block into a flat vector of nodes linked by index, which checkBootImage
 * searches for images and their hashes. Property values stay pointers into the caller's buffer, so
 * the node list lives no longer than the call. Failures pass their reason through fail, and the
 * public parsers then return nullopt.
 */
#include "sim/card/boot/boot_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim::boot {

namespace {

constexpr std::uint32_t kFdtMagic = 0xD00DFEED;
// Tokens of the structure block, each a big-endian 32-bit word on a 4-byte boundary.
constexpr std::uint32_t kFdtBeginNode = 1;
constexpr std::uint32_t kFdtEndNode = 2;
constexpr std::uint32_t kFdtProp = 3;
constexpr std::uint32_t kFdtNop = 4;
constexpr std::uint32_t kFdtEnd = 9;
// Ten 32-bit header fields; walkTree reads as far as the one at offset 36.
constexpr std::size_t kFdtHeaderSize = 40;

std::uint32_t be32(const std::uint8_t* p)
{
    // The cast comes before the shift: a plain byte promotes to int, and shifting one of 0x80 or
    // more by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16
           | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16
           | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

bool fail(std::string* error, const std::string& text)
{
    // A null error means the caller wants no reason. The constant false result lets walkTree fail
    // in a single return statement.
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

struct Property {
    std::string name;
    // Points into the image buffer and is not a copy, so it is valid only while that buffer is.
    const std::uint8_t* value = nullptr;
    std::uint32_t length = 0;
};

// Nodes keep their parent and children instead of a path text: a hostile
// tree of deep or long names would otherwise cost memory and time
// quadratic in its size.
struct Node {
    std::string name;
    std::size_t depth = 0;
    std::size_t parent = 0;  // index; the root is its own parent
    // Indices rather than pointers, since the node vector reallocates while the walk appends to
    // it.
    std::vector<std::size_t> children;
    std::vector<Property> properties;
};

// Walks the structure block into a node list (the root first); false on a
// malformed tree or one without a node. Offsets, never pointers, move past
// the block, so no read leaves it.
bool walkTree(const std::uint8_t* tree, std::uint32_t total, std::vector<Node>& nodes, std::string* error)
{
    // The caller must have made sure that total is at least the header size and that the buffer
    // holds total bytes.
    const std::uint32_t structOffset = be32(tree + 8);
    const std::uint32_t stringsOffset = be32(tree + 12);
    const std::uint32_t stringsSize = be32(tree + 32);
    const std::uint32_t structSize = be32(tree + 36);
    // Each size is compared with the room left after its offset. Adding offset and size instead
    // could wrap in 32 bits and let a huge size through.
    if (structOffset < kFdtHeaderSize || structOffset > total || structSize > total - structOffset
        || stringsOffset > total || stringsSize > total - stringsOffset) {
        return fail(error, "device tree blocks lie outside the image");
    }
    const std::uint8_t* block = tree + structOffset;
    const std::size_t size = structSize;
    std::size_t at = 0;
    std::vector<std::size_t> open;
    // Holds at <= size throughout, thanks to the clamps below, so this unsigned subtraction cannot
    // wrap.
    while (size - at >= 4) {
        const std::uint32_t token = be32(block + at);
        at += 4;
        if (token == kFdtBeginNode) {
            // Nothing open while nodes exist means the root was already closed.
            if (open.empty() && !nodes.empty()) {
                return fail(error, "device tree has more than one root node");
            }
            const void* nul = std::memchr(block + at, 0, size - at);
            if (nul == nullptr) {
                return fail(error, "unterminated node name");
            }
            const std::size_t length = static_cast<const std::uint8_t*>(nul) - (block + at);
            Node node;
            node.name.assign(reinterpret_cast<const char*>(block + at), length);
            node.depth = open.size();
            node.parent = open.empty() ? 0 : open.back();
            // Skips the name, its NUL and the padding to 4 bytes: "images" takes 6 + 1 bytes, so 8
            // are skipped. The clamp covers a block that stops inside the padding.
            at = std::min(size, at + (length + 1 + 3) / 4 * 4);
            nodes.push_back(std::move(node));
            if (!open.empty()) {
                nodes[open.back()].children.push_back(nodes.size() - 1);
            }
            // The stack of open nodes gives later nodes their depth and parent, and properties
            // their owner.
            open.push_back(nodes.size() - 1);
        } else if (token == kFdtEndNode) {
            if (open.empty()) {
                return fail(error, "unbalanced end of node");
            }
            open.pop_back();
        } else if (token == kFdtProp) {
            // Eight bytes are the value length and the name offset that follow the token.
            if (size - at < 8 || open.empty()) {
                return fail(error, "property outside a node");
            }
            const std::uint32_t length = be32(block + at);
            const std::uint32_t nameOffset = be32(block + at + 4);
            at += 8;
            if (length > size - at || nameOffset >= stringsSize) {
                return fail(error, "property runs past the structure block");
            }
            const char* name = reinterpret_cast<const char*>(tree + stringsOffset + nameOffset);
            const void* nul = std::memchr(name, 0, stringsSize - nameOffset);
            if (nul == nullptr) {
                return fail(error, "unterminated property name");
            }
            nodes[open.back()].properties.push_back(
                Property{std::string(name, static_cast<const char*>(nul) - name), block + at, length});
            // A value has no added NUL, so 5 bytes advance by 8 and 0 bytes by 0. Widening to
            // size_t first keeps a length near the 32-bit limit from wrapping where size_t is 64
            // bits.
            at = std::min(size, at + (std::size_t{length} + 3) / 4 * 4);
        } else if (token == kFdtNop) {
            continue;
        } else if (token == kFdtEnd) {
            if (!open.empty()) {
                return fail(error, "device tree ends inside a node");
            }
            if (nodes.empty()) {
                return fail(error, "device tree holds no node");
            }
            // Bytes after the end token are ignored.
            return true;
        } else {
            return fail(error, "unknown device tree token " + std::to_string(token));
        }
    }
    return fail(error, "device tree has no end token");
}

const Property* find(const Node& node, const std::string& name)
{
    // The first match wins when a name occurs twice.
    for (const Property& property : node.properties) {
        if (property.name == name) {
            return &property;
        }
    }
    return nullptr;
}

std::string text(const Property* property)
{
    // A missing property and an empty one both give an empty string, so callers can chain this
    // with find.
    if (property == nullptr || property->length == 0) {
        return {};
    }
    // strnlen stops at the property's end, so a value without a NUL is taken whole.
    return std::string(reinterpret_cast<const char*>(property->value),
                       ::strnlen(reinterpret_cast<const char*>(property->value), property->length));
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives a mask of all ones when the low bit is set and zero otherwise,
            // which applies the polynomial without a branch. Empty input yields 0.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::optional<ImageInfo> checkBootImage(const std::uint8_t* data, std::size_t size, std::string* error)
{
    if (size < kFdtHeaderSize) {
        fail(error, "image shorter than a device tree header");
        return std::nullopt;
    }
    if (be32(data) != kFdtMagic) {
        fail(error, "no device tree magic at the start of the image");
        return std::nullopt;
    }
    ImageInfo info;
    info.totalSize = be32(data + 4);
    // The declared size may be smaller than the buffer; what follows the tree is not looked at.
    if (info.totalSize < kFdtHeaderSize || info.totalSize > size) {
        fail(error, "device tree size " + std::to_string(info.totalSize) + " does not fit the image received");
        return std::nullopt;
    }
    // Offset 24 holds the oldest version the tree is compatible with, so a newer tree still passes
    // if it declares compatibility with 17 or below.
    if (be32(data + 24) > 17) {
        fail(error, "device tree version not supported");
        return std::nullopt;
    }
    std::vector<Node> nodes;
    if (!walkTree(data, info.totalSize, nodes, error)) {
        return std::nullopt;
    }
    // front() is valid because walkTree succeeds only with at least one node.
    info.description = text(find(nodes.front(), "description"));
    bool kernel = false;
    // Kernel images are the children of a node "images" directly under the root.
    for (const Node& images : nodes) {
        if (images.depth != 1 || images.name != "images") {
            continue;
        }
        for (const std::size_t index : images.children) {
            const Node& node = nodes[index];
            const std::string path = "/images/" + node.name;
            const Property* payload = find(node, "data");
            if (payload == nullptr) {
                fail(error, path + " has no data");
                return std::nullopt;
            }
            std::optional<std::uint32_t> payloadCrc;
            bool hashed = false;
            for (const std::size_t hashIndex : node.children) {
                const Node& hash = nodes[hashIndex];
                // Matches names that begin with "hash", such as "hash-1".
                if (hash.name.rfind("hash", 0) != 0) {
                    continue;
                }
                const Property* value = find(hash, "value");
                // Hashes of another algorithm or value length are passed over, not treated as
                // errors; an image with no other hash then fails below.
                if (text(find(hash, "algo")) != "crc32" || value == nullptr || value->length != 4) {
                    continue;
                }
                // Computed at the first usable hash and reused for further ones of the same image.
                if (!payloadCrc) {
                    payloadCrc = crc32(payload->value, payload->length);
                }
                if (be32(value->value) != *payloadCrc) {
                    fail(error, path + " fails its crc32 check");
                    return std::nullopt;
                }
                hashed = true;
            }
            if (!hashed) {
                fail(error, path + " carries no crc32 hash");
                return std::nullopt;
            }
            kernel = true;
            // With several images the last one's size is reported.
            info.dataSize = payload->length;
        }
    }
    // Also reached when "images" exists but has no children.
    if (!kernel) {
        fail(error, "image holds no /images node");
        return std::nullopt;
    }
    return info;
}

std::optional<std::string> parseBootArgBlock(const std::uint8_t* data, std::size_t size, std::string* error)
{
    static const char kBegin[] = "ZIRTAL_BOOTARG_ENV_MAGIC_BG";
    static const char kEnd[] = "ZIRTAL_BOOTARG_ENV_MAGIC_ED";
    constexpr std::size_t kMagic = sizeof(kBegin) - 1;
    // 64 bytes are two 32-byte frames, the least a block can take. Testing size first also keeps
    // memcmp inside the buffer and size - 32 below from wrapping.
    if (size < 64 || std::memcmp(data, kBegin, kMagic) != 0) {
        fail(error, "no opening boot-argument magic");
        return std::nullopt;
    }
    const std::uint32_t blockEnd = le32(data + 28);
    // blockEnd is where the closing frame starts, and that frame needs 32 bytes: in a 65536-byte
    // buffer the largest accepted value is 65504.
    if (blockEnd < 64 || blockEnd % 32 != 0 || blockEnd > size - 32) {
        fail(error, "boot-argument block length " + std::to_string(blockEnd) + " is not valid");
        return std::nullopt;
    }
    // The closing frame must repeat the same length, so the two frames have to agree.
    if (std::memcmp(data + blockEnd, kEnd, kMagic) != 0 || le32(data + blockEnd + 28) != blockEnd) {
        fail(error, "no closing boot-argument magic at " + std::to_string(blockEnd));
        return std::nullopt;
    }
    const std::uint8_t* text = data + 32;
    // The search stops at the closing frame: a blockEnd of 96 leaves 64 bytes, hence at most 63
    // characters. A NUL in first place is valid and gives an empty string, not nullopt.
    const void* nul = std::memchr(text, 0, blockEnd - 32);
    if (nul == nullptr) {
        fail(error, "boot-argument text is not terminated");
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<const std::uint8_t*>(nul) - text);
}

}  // namespace sim::boot
