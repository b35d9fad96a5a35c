// The firmware file header: what is read, what is printed, what is refused.
#include "tools/copyEngine/copyEngine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tools/copyEngine/tests/engine_fixture.h"

namespace {

using cpeng_test::TempDir;

// Outcome of one parse. `out` and `itbOffset` are filled after a refusal too, so tests can check
// that a refused header printed nothing.
struct Parsed {
    bool ok = false;
    std::string error;
    std::string out;
    std::uint64_t itbSize = 0;
    std::uint64_t itbOffset = 0;
};

// Writes `content` to a fixed name in `dir` and parses it with a new engine. Repeated calls with
// one folder overwrite the file, so no state passes from one case to the next.
Parsed parse(const TempDir& dir, const std::string& content)
{
    const std::string path = dir.file("hps.hfw").string();
    cpeng_test::writeAll(path, content);
    copyEngine engine;
    Parsed result;
    // Leaves before the capture starts; a capture begun here would still be running at the next
    // parse().
    if (engine.open_file(path) != 0) {
        result.error = "not opened";
        return result;
    }
    testing::internal::CaptureStdout();
    // The refusal is caught inside the capture, so GetCapturedStdout() ends it on both paths.
    try {
        result.itbSize = engine.parse_firmware_file_header();
        result.ok = true;
    } catch (const std::runtime_error& e) {
        result.error = e.what();
    }
    result.out = testing::internal::GetCapturedStdout();
    result.itbOffset = engine.itb_offset();
    return result;
}

// Three header lines filled with NUL bytes to `size`. With "HPSFirmwareHeader1.0:12", "a" and "b"
// the lines take 24 + 2 + 2 = 28 bytes, and 4068 NULs follow for a size of 4096. A `size` below
// the text length would cut the lines.
std::string header(const std::string& line1, const std::string& line2, const std::string& line3, std::size_t size)
{
    std::string text = line1 + "\n" + line2 + "\n" + line3 + "\n";
    text.resize(size, '\0');
    return text;
}

// The second text has 16 of the 17 magic characters plus 100 bytes: 116 bytes that all count as
// ITB. The one-byte file also pins the singular "byte" in the report.
TEST(FirmwareHeader, WithoutHeaderTheWholeFileIsTheItb)
{
    TempDir dir;
    const Parsed one = parse(dir, "X");
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.itbSize, 1u);
    EXPECT_EQ(one.itbOffset, 0u);
    EXPECT_EQ(one.out, "HPS firmware\n        ITB size                     : 1 byte\n\n");

    const Parsed almost = parse(dir, "HPSFirmwareHeade" + std::string(100, 'x'));
    ASSERT_TRUE(almost.ok);
    EXPECT_EQ(almost.itbSize, 116u);
    EXPECT_EQ(almost.out, "HPS firmware\n        ITB size                     : 116 bytes\n\n");
}

// The header takes 1 << 12 = 4096 bytes, which leaves 2097152 - 4096 = 2093056 for the ITB. The
// carriage return stays part of the note, because only the newline ends a line.
TEST(FirmwareHeader, HeaderOf4096BytesIn2MiB)
{
    TempDir dir;
    const std::size_t fileSize = 2 * 1024 * 1024;
    std::string content = header("HPSFirmwareHeader1.0:12", "v2.3", "note\r", 4096);
    content.resize(fileSize, 'I');
    const Parsed parsed = parse(dir, content);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.itbOffset, 4096u);
    EXPECT_EQ(parsed.itbSize, fileSize - 4096);
    EXPECT_EQ(parsed.out,
              "HPS firmware\n"
              "        header format version        : \"1.0\"\n"
              "        header size                  : 4096 bytes (1 << \"12\")\n"
              "        ITB version string           : \"v2.3\"\n"
              "        ITB extra version/note string: \"note\r\"\n"
              "        ITB size                     : 2093056 bytes\n"
              "\n");
    // Automatic base for n: hexadecimal and octal.
    std::string hex = header("HPSFirmwareHeaderX:0xC", "", "", 4096);
    hex.resize(8192, 'I');
    // 0xC and 014 both mean 12, so the ITB starts at 1 << 12 = 4096 in either file.
    EXPECT_EQ(parse(dir, hex).itbOffset, 4096u);
    std::string octal = header("HPSFirmwareHeaderX:014", "", "", 4096);
    octal.resize(8192, 'I');
    EXPECT_EQ(parse(dir, octal).itbOffset, 4096u);
}

TEST(FirmwareHeader, RefusalsAndTheirTexts)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // The file ends where its header ends. A header must be strictly smaller than the file, or no
    // ITB is left.
    std::string exact = header("HPSFirmwareHeader1.0:12", "a", "b", 4096);
    // The lines take 23 + 21 + 2 = 46 bytes, but n = 4 declares only 1 << 4 = 16.
    std::string bigHeader = "HPSFirmwareHeader1.0:4\n" + std::string(20, 'v') + "\nn\n";
    bigHeader.resize(64, 'I');
    std::string noVersion = header("HPSFirmwareHeader:12", "a", "b", 4096);
    noVersion.resize(5000, 'I');
    // The number after '<' is the file size when the header is too large (4096, 100) and the
    // length of the three lines when it is too small (46). An n of 64 cannot be shifted in 64
    // bits, so the message shows the expression instead of a result.
    const Case cases[] = {
        {"empty file", "", "firmware file is empty"},
        {"header as large as the file", exact,
         "HPS firmware version header: invalid header size(= \"12\"(4096)), < 4096"},
        {"header smaller than its lines", bigHeader,
         "HPS firmware version header: invalid header size(= \"4\"(16)), < 46"},
        {"no format version", noVersion, "HPS firmware version header: no header format version"},
        {"no colon", "HPSFirmwareHeader1.0 12\n" + std::string(100, 'I'),
         "HPS firmware version header: no magic string"},
        {"colon last", "HPSFirmwareHeader1.0:\n" + std::string(100, 'I'),
         "HPS firmware version header: no header size"},
        {"no second line", "HPSFirmwareHeader1.0:4", "HPS firmware version header: no ITB version string"},
        {"no third line", "HPSFirmwareHeader1.0:4\nv", "HPS firmware version header: no ITB extra version/note string"},
        {"n of 64", header("HPSFirmwareHeader1.0:64", "", "", 100),
         "HPS firmware version header: invalid header size(= \"64\"(1 << 64)), < 100"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(dir, c.content);
        EXPECT_FALSE(parsed.ok) << c.name;
        EXPECT_EQ(parsed.error, c.error) << c.name;
        EXPECT_EQ(parsed.out, "") << c.name;
    }
}

// Covers text that is no number, one beyond 64 bits, a negative one and a blank. The C conversion
// functions would take "-1" by wrapping it, so it needs a refusal of its own.
TEST(FirmwareHeader, HeaderSizesThatAreNoNumberAreNamed)
{
    TempDir dir;
    const std::string path = dir.file("hps.hfw").string();
    for (const std::string size : {"x", "99999999999999999999999", "-1", " "}) {
        cpeng_test::writeAll(path, "HPSFirmwareHeader1.0:" + size + "\nb\nc\n" + std::string(100, 'I'));
        copyEngine engine;
        ASSERT_EQ(engine.open_file(path), 0);
        try {
            engine.parse_firmware_file_header();
            FAIL() << size << " was read as a header size";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "HPS firmware version header: invalid header size(= \"" + size + "\"): not a number");
        }
    }
    copyEngine engine;
    // An empty path and a missing file are reported by the return value, not by an exception.
    EXPECT_EQ(engine.open_file(""), -1);
    EXPECT_EQ(engine.open_file(dir.file("none").string()), -1);
}

}  // namespace
