/*
 * Exercises loading and saving of the card configuration through real files in a temporary folder,
 * comparing loaded values, saved bytes and error messages exactly. Most tests write JSON text to
 * one file, call load_from_file or save_to_file on it, and check the result or the ConfigError
 * text. Failure cases start from a small valid document and change one thing, so the message can
 * come from that change alone. The later tests cover what a save leaves on disk when it fails, and
 * the mode and link it keeps when it succeeds. A last table checks the netmask bit count, which
 * needs no file.
 */
#include "sdk/config/CardConfig.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using zir::config::CardConfig;
using zir::config::ConfigError;
using Json = nlohmann::ordered_json;

// A file as the card boot program leaves it: keys in an order of its own,
// keys the SDK does not hold, a fractional and a boolean number.
constexpr const char* kBootFile = R"({
  "itb_path": "/opt/hps/custom.itb",
  "mactun": {"server_port": 8080, "ip_addr": "127.0.0.1"},
  "devices": [
    {
      "chip_id": "0x1a2b3c",
      "maceth1": {"vlan_id": 0, "ttl": 64, "tos": 184, "netmask": "255.255.255.0", "ip_addr": "10.0.1.20"},
      "device_id": 0,
      "rp_filter": 2,
      "maceth0": {"ip_addr": "10.0.0.20", "netmask": "255.255.254.0", "tos": 184.9, "ttl": 64, "vlan_id": 12},
      "hps_access": {"ip_addr": "127.0.0.2", "port": 8080, "ifnames": ["maceth0", "maceth1"]}
    },
    {
      "device_id": 1,
      "chip_id": "",
      "force_igmp_version": 3,
      "maceth0": {"ip_addr": "10.0.0.21", "netmask": "255.255.255.0", "tos": 0, "ttl": 1, "vlan_id": 4095},
      "maceth1": {"ip_addr": "10.0.1.21", "netmask": "255.255.255.0", "tos": 0, "ttl": 1, "vlan_id": 0}
    }
  ],
  "ptp": {"unicast_delay_req": true, "logDelayReqInterval": -3, "logAnnounceInterval": -2,
          "domainNumber": 127, "announceReceiptTimeout": 3},
  "version": 2,
  "vendor_note": "kept by other tools"
}
)";

// What the SDK writes back for kBootFile, byte for byte.
constexpr const char* kBootFileSaved = R"({
    "version": 2,
    "ptp": {
        "announceReceiptTimeout": 3,
        "domainNumber": 127,
        "logAnnounceInterval": -2,
        "logDelayReqInterval": -3,
        "unicast_delay_req": 1
    },
    "devices": [
        {
            "device_id": 0,
            "chip_id": "0x1a2b3c",
            "maceth0": {
                "ip_addr": "10.0.0.20",
                "netmask": "255.255.254.0",
                "tos": 184,
                "ttl": 64,
                "vlan_id": 12
            },
            "maceth1": {
                "ip_addr": "10.0.1.20",
                "netmask": "255.255.255.0",
                "tos": 184,
                "ttl": 64,
                "vlan_id": 0
            }
        },
        {
            "device_id": 1,
            "chip_id": "",
            "maceth0": {
                "ip_addr": "10.0.0.21",
                "netmask": "255.255.255.0",
                "tos": 0,
                "ttl": 1,
                "vlan_id": 4095
            },
            "maceth1": {
                "ip_addr": "10.0.1.21",
                "netmask": "255.255.255.0",
                "tos": 0,
                "ttl": 1,
                "vlan_id": 0
            }
        }
    ],
    "mactun": {
        "ip_addr": "127.0.0.1",
        "server_port": 8080
    }
}
)";

// The bytes a default-constructed CardConfig saves. Any change to a default value, the key order,
// the indent or the final newline shows up here and in both tests that compare against this text.
constexpr const char* kEmptySaved = R"({
    "version": 0,
    "ptp": {
        "announceReceiptTimeout": 0,
        "domainNumber": 0,
        "logAnnounceInterval": 0,
        "logDelayReqInterval": 0,
        "unicast_delay_req": 0
    },
    "devices": [],
    "mactun": {
        "ip_addr": "",
        "server_port": 0
    }
}
)";

// A minimal valid document, changed per case.
Json validDocument()
{
    // Cases that edit the dumped text search for exact fragments such as "version":1 or
    // "ttl":1,"vlan_id", so changing a value or the key order here also means changing those
    // search strings. Json is the ordered type, so dump() keeps the order written here.
    return Json::parse(R"({
      "version": 1,
      "ptp": {"announceReceiptTimeout": 3, "domainNumber": 0, "logAnnounceInterval": 1,
              "logDelayReqInterval": 0, "unicast_delay_req": 0},
      "devices": [{"device_id": 0, "chip_id": "0x1",
                   "maceth0": {"ip_addr": "10.0.0.2", "netmask": "255.255.255.0", "tos": 0, "ttl": 1, "vlan_id": 0},
                   "maceth1": {"ip_addr": "10.0.1.2", "netmask": "255.255.255.0", "tos": 0, "ttl": 1, "vlan_id": 0}}],
      "mactun": {"ip_addr": "127.0.0.1", "server_port": 8080}
    })");
}

// Loads `text` and returns the message it fails with ("" when it loads).
std::string loadError(const fs::path& file, const std::string& text)
{
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the load opens it. Truncation lets a test reuse one file for
    // several texts.
    std::ofstream(file, std::ios::trunc) << text;
    try {
        // The loaded value is dropped because only the failure matters. An exception other than
        // ConfigError is not caught here and fails the calling test, so callers also check the
        // exception type.
        CardConfig::load_from_file(file);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return {};
}

// Files in `folder` other than `keep`: leftovers of a write.
std::vector<std::string> strayFiles(const fs::path& folder, const fs::path& keep)
{
    // Looks at the direct entries of the folder and compares names only. Subfolders and links
    // count as strays too, so a test has to call this before it creates other entries of its own.
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != keep.filename()) {
            stray.push_back(entry.path().filename().string());
        }
    }
    return stray;
}

// Gives each test its own root folder and a file name inside it. The file does not exist until a
// test writes it, and googletest builds a new fixture per test, so no content carries over from
// one test to the next.
class CardConfigTest : public ::testing::Test {
protected:
    test::TempRoot root_;
    // Declared after root_ because members are initialized in declaration order and this
    // initializer calls root_.path(). Swapping the two would use root_ before it is constructed.
    fs::path file_ = root_.path() / "hps_boot.json";
};

TEST_F(CardConfigTest, PathIsTheFixedPathBelowTheRoot)
{
    EXPECT_EQ(CardConfig::getPath(),
              (root_.path() / "Library/Application Support/Brimlow/config/hps_boot.json").string());
}

TEST_F(CardConfigTest, LoadsEveryValueWhateverTheKeyOrder)
{
    // kBootFile differs from the saved layout in key order, and it carries extra keys, a boolean
    // for unicast_delay_req and the fraction 184.9. One load therefore covers lookup by name and
    // number conversion together.
    std::ofstream(file_) << kBootFile;
    const CardConfig config = CardConfig::load_from_file(file_);

    EXPECT_EQ(config.version, 2);
    EXPECT_EQ(config.ptp.announceReceiptTimeout, 3);
    EXPECT_EQ(config.ptp.domainNumber, 127);
    EXPECT_EQ(config.ptp.logAnnounceInterval, -2);
    EXPECT_EQ(config.ptp.logDelayReqInterval, -3);
    EXPECT_EQ(config.ptp.unicast_delay_req, 1);  // true
    // An ASSERT rather than an EXPECT, because the checks below index devices[0] and devices[1]
    // and would read past the end of a shorter list.
    ASSERT_EQ(config.devices.size(), 2u);
    const auto& first = config.devices[0];
    EXPECT_EQ(first.device_id, 0);
    EXPECT_EQ(first.chip_id, "0x1a2b3c");
    EXPECT_EQ(first.maceth0.ip_addr, "10.0.0.20");
    EXPECT_EQ(first.maceth0.netmask, "255.255.254.0");
    EXPECT_EQ(first.maceth0.tos, 184);  // 184.9 cut toward zero
    EXPECT_EQ(first.maceth0.ttl, 64);
    EXPECT_EQ(first.maceth0.vlan_id, 12);
    EXPECT_EQ(first.maceth1.ip_addr, "10.0.1.20");
    EXPECT_EQ(config.devices[1].device_id, 1);
    EXPECT_EQ(config.devices[1].chip_id, "");
    EXPECT_EQ(config.devices[1].maceth0.vlan_id, 4095);
    EXPECT_EQ(config.mactun.ip_addr, "127.0.0.1");
    EXPECT_EQ(config.mactun.server_port, 8080);

    // Keys the SDK does not hold stay available from the loaded document.
    const Json& source = config.sourceDocument();
    EXPECT_EQ(source.at("itb_path"), "/opt/hps/custom.itb");
    EXPECT_EQ(source.at("vendor_note"), "kept by other tools");
    EXPECT_EQ(source.at("devices")[0].at("hps_access").at("port"), 8080);
    EXPECT_EQ(source.at("devices")[0].at("rp_filter"), 2);
    EXPECT_EQ(source.at("devices")[1].at("force_igmp_version"), 3);
    EXPECT_EQ(source.begin().key(), "itb_path");  // file order kept
}

TEST_F(CardConfigTest, SaveWritesOnlyTheSdkKeysInFixedOrder)
{
    // Loads and saves through the same path, so the boot file is replaced by its reduced form. The
    // original text has to be written again below, to a second file, for the comparison.
    std::ofstream(file_) << kBootFile;
    CardConfig::load_from_file(file_).save_to_file(file_);

    // hps_access, rp_filter, force_igmp_version, itb_path and unknown keys are
    // gone; the rest keep their values, in the fixed order, 4-space indent
    // and one line end.
    EXPECT_EQ(test::readFile(file_), kBootFileSaved);

    // And what was written reads back to the same values.
    std::ofstream(root_.path() / "again.json") << kBootFile;
    // The two source documents differ, since one file lost its extra keys in the save. Equality
    // can hold here only if it compares the configuration values and not the documents they were
    // loaded from.
    EXPECT_EQ(CardConfig::load_from_file(file_), CardConfig::load_from_file(root_.path() / "again.json"));
}

TEST_F(CardConfigTest, EmptyConfigurationSavesExactBytes)
{
    // What a save after a failed load writes.
    CardConfig().save_to_file(file_);
    EXPECT_EQ(test::readFile(file_), kEmptySaved);
    EXPECT_TRUE(CardConfig().sourceDocument().is_null());
}

TEST_F(CardConfigTest, EmptyDevicesLoadsAndSavesAsEmptyArray)
{
    Json document = validDocument();
    document["devices"] = Json::array();
    std::ofstream(file_) << document.dump();

    const CardConfig config = CardConfig::load_from_file(file_);
    EXPECT_TRUE(config.devices.empty());
    config.save_to_file(file_);
    const Json saved = Json::parse(test::readFile(file_));
    EXPECT_TRUE(saved.at("devices").is_array());
    EXPECT_TRUE(saved.at("devices").empty());
    // Parsing cannot tell how an empty array was laid out, so this also checks the raw text: the
    // brackets stay together on one line and the next key follows after a comma.
    EXPECT_NE(test::readFile(file_).find("\"devices\": [],\n"), std::string::npos);
}

TEST_F(CardConfigTest, NumbersReadAs32BitSignedWhereTheFieldIs32Bits)
{
    struct Case {
        Json value;
        int32_t expected;
    };
    // The last value tests the lower edge: -2147483648.9 is below the 32-bit minimum, but cutting
    // it toward zero gives -2147483648, which fits. The expected value is written as -2147483647 -
    // 1 because the digits 2147483648 alone do not fit in an int.
    const Case cases[] = {
        {184.9, 184},  {-1.7, -1},  {true, 1},        {false, 0},
        {4095, 4095},  {-128, -128}, {2147483647, 2147483647}, {-2147483648.9, -2147483647 - 1},
    };
    for (const Case& c : cases) {
        Json document = validDocument();
        document["version"] = c.value;
        // Dumping and loading again sends each value through the file text, so the parser decides
        // whether it becomes an integer, a double or a boolean, as it would for a real file.
        std::ofstream(file_, std::ios::trunc) << document.dump();
        EXPECT_EQ(CardConfig::load_from_file(file_).version, c.expected) << c.value.dump();
    }
}

TEST_F(CardConfigTest, NumbersBeyond32BitsAreRefusedNotWrapped)
{
    // 4294967480 is 2^32 + 184, so keeping just the low 32 bits would give a believable tos of
    // 184. The next two lie one step outside the signed 32-bit limits, and 1e20 does not fit in 64
    // bits either.
    for (const Json& value : {Json(4294967480ULL), Json(2147483648LL), Json(-2147483649LL), Json(1e20)}) {
        Json document = validDocument();
        document["devices"][0]["maceth0"]["tos"] = value;
        const std::string message = loadError(file_, document.dump());
        // rfind with start position 0 can match only at the beginning of the string, so this is a
        // starts-with test. The rest of the message is left open apart from the key name.
        EXPECT_EQ(message.rfind("Error during JSON deserialization: ", 0), 0u) << message;
        EXPECT_NE(message.find("'tos'"), std::string::npos) << message;
    }
}

TEST_F(CardConfigTest, OutOfRangeMessagesNameKeyValueAndFile)
{
    // The expected value text depends on where the number is refused. A number no double can hold
    // is quoted as it stood in the file, such as 2E+999, while one that parses is printed back
    // from the double, so 1e300 appears as 1e+300.
    struct Case {
        const char* from;  // text of the compact valid document to replace
        const char* to;
        std::string key;
        std::string value;
        std::string range;
    };
    const Case cases[] = {
        // Beyond a double: the parser itself stops at the number.
        {R"("version":1)", R"("version":1e400)", "version", "1e400", "32-bit signed integer"},
        {R"("ttl":1,"vlan_id")", R"("ttl":-1e400,"vlan_id")", "ttl", "-1e400", "8-bit unsigned integer"},
        {R"("server_port":8080)", R"("server_port":2E+999)", "server_port", "2E+999", "16-bit unsigned integer"},
        // A double, but beyond the field.
        {R"("domainNumber":0)", R"("domainNumber":1e300)", "domainNumber", "1e+300", "8-bit unsigned integer"},
        {R"("version":1)", R"("version":1e300)", "version", "1e+300", "32-bit signed integer"},
    };
    for (const Case& c : cases) {
        // The number is changed in the text rather than in the Json object, because 1e400 is
        // larger than the largest double, about 1.8e308, and could not be stored in the object and
        // dumped.
        std::string text = validDocument().dump();
        const auto at = text.find(c.from);
        // Stops the test if the fragment is not in the dump. Otherwise replace would be called
        // with npos, which throws instead of showing which case no longer matches.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, std::string(c.from).size(), c.to);
        const std::string message = loadError(file_, text);
        EXPECT_EQ(message, "Error during JSON deserialization: value of key '" + c.key + "' (" + c.value +
                               ") is out of the " + c.range + " range in " + file_.string())
            << text;
    }
}

TEST_F(CardConfigTest, DeeplyNestedDocumentIsAParseError)
{
    // The brackets balance, so the text is well-formed JSON and nesting depth is the one reason to
    // refuse it. The error has to arrive as an ordinary ConfigError naming the file.
    const std::string text = std::string(50000, '[') + std::string(50000, ']');
    const std::string message = loadError(file_, text);
    EXPECT_EQ(message.rfind("Error: JSON parsing failed in " + file_.string(), 0), 0u) << message;
    EXPECT_NE(message.find("nested deeper"), std::string::npos) << message;
}

TEST_F(CardConfigTest, MissingKeyMessageNamesTheKey)
{
    // Every key the SDK requires, as a path of object keys / array indices.
    const std::vector<std::vector<std::string>> required = {
        {"version"},
        {"ptp"},
        {"ptp", "announceReceiptTimeout"},
        {"ptp", "domainNumber"},
        {"ptp", "logAnnounceInterval"},
        {"ptp", "logDelayReqInterval"},
        {"ptp", "unicast_delay_req"},
        {"devices"},
        {"devices", "0", "device_id"},
        {"devices", "0", "chip_id"},
        {"devices", "0", "maceth0"},
        {"devices", "0", "maceth1"},
        {"devices", "0", "maceth0", "ip_addr"},
        {"devices", "0", "maceth0", "netmask"},
        {"devices", "0", "maceth1", "tos"},
        {"devices", "0", "maceth1", "ttl"},
        {"devices", "0", "maceth1", "vlan_id"},
        {"mactun"},
        {"mactun", "ip_addr"},
        {"mactun", "server_port"},
    };
    // Each path removes one key from a new document. For devices, 0, maceth0, ip_addr the walk
    // stops at the maceth0 object and ip_addr is erased there; for a path of one part the loop
    // does not run and the key is erased from the document itself.
    for (const auto& keyPath : required) {
        Json document = validDocument();
        Json* parent = &document;
        for (size_t i = 0; i + 1 < keyPath.size(); ++i) {
            // An array takes a numeric index, so the text part is converted with stoul. The last
            // part of a path must be an object key, because it is passed to erase as a string.
            parent = parent->is_array() ? &(*parent)[std::stoul(keyPath[i])] : &(*parent)[keyPath[i]];
        }
        parent->erase(keyPath.back());
        // The tail is the JSON library's own text for at() on an absent key, passed on unchanged.
        // It names only the last key, so the same message results for ip_addr under maceth0 and
        // under mactun.
        EXPECT_EQ(loadError(file_, document.dump()),
                  "Error during JSON deserialization: [json.exception.out_of_range.403] key '" +
                      keyPath.back() + "' not found");
    }
}

TEST_F(CardConfigTest, WrongTypeMessagesNameTheType)
{
    // The change is a function rather than a key and a value, because one case replaces the whole
    // document and the others reach different depths.
    struct Case {
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::string prefix = "Error during JSON deserialization: [json.exception.type_error.";
    // Two library errors appear here. 302 comes from converting a value of the wrong type, and 304
    // from calling at() with a key on something that is not an object, which is how an array in
    // place of ptp or of the root shows itself.
    const Case cases[] = {
        {[](Json& d) { d["devices"][0]["chip_id"] = 5; }, prefix + "302] type must be string, but is number"},
        {[](Json& d) { d["mactun"]["ip_addr"] = nullptr; }, prefix + "302] type must be string, but is null"},
        {[](Json& d) { d["devices"][0]["maceth0"]["tos"] = "184"; }, prefix + "302] type must be number, but is string"},
        {[](Json& d) { d["version"] = Json::array(); }, prefix + "302] type must be number, but is array"},
        {[](Json& d) { d["devices"] = Json::object(); }, prefix + "302] type must be array, but is object"},
        {[](Json& d) { d["ptp"] = Json::array(); }, prefix + "304] cannot use at() with array"},
        {[](Json& d) { d = Json::array(); }, prefix + "304] cannot use at() with array"},
    };
    for (const Case& c : cases) {
        Json document = validDocument();
        c.change(document);
        EXPECT_EQ(loadError(file_, document.dump()), c.message) << document.dump();
    }
}

TEST_F(CardConfigTest, ReadFailures)
{
    const fs::path missing = root_.path() / "missing.json";
    try {
        CardConfig::load_from_file(missing);
        // Reached only if the load returned normally. Without this line a load that wrongly
        // succeeded would pass the test, since the check sits in the catch block.
        ADD_FAILURE() << "a missing file loaded";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Could not open JSON file for reading: " + missing.string());
    }

    // A folder opens but cannot be read as a file.
    try {
        CardConfig::load_from_file(root_.path());
        ADD_FAILURE() << "a folder loaded";
    } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Could not open JSON file for reading: " + root_.path().string());
    }

    // Covers an empty file, a document cut off after a comma, single quotes and plain words. Only
    // the message up to the line number is compared, because the position differs from text to
    // text.
    for (const char* text : {"", "{\"version\": 1,", "{'version': 1}", "not json"}) {
        const std::string message = loadError(file_, text);
        EXPECT_EQ(message.rfind("Error: JSON parsing failed in " + file_.string() +
                                    " - [json.exception.parse_error.101] parse error at line ",
                                0),
                  0u)
            << message;
    }
}

TEST_F(CardConfigTest, WriteFailuresNameThePath)
{
    const fs::path regular = root_.path() / "plain";
    std::ofstream(regular) << "not a folder";
    const fs::path cases[] = {
        regular / "hps_boot.json",              // parent is a regular file
        root_.path() / "no" / "such" / "hps_boot.json",  // folder missing
        root_.path(),                           // a folder where the file goes
    };
    // The message must name the path the caller passed in, not some other file used during the
    // save. The default configuration is enough, as none of these saves gets as far as a finished
    // file.
    for (const fs::path& target : cases) {
        try {
            CardConfig().save_to_file(target);
            ADD_FAILURE() << "saved to " << target;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), "Error: Could not open JSON file for writing: " + target.string());
        }
    }
    // A failed save must have no side effects: the regular file standing in for a folder keeps its
    // content, and the missing folders are not created.
    EXPECT_EQ(test::readFile(regular), "not a folder");
    EXPECT_FALSE(fs::exists(root_.path() / "no"));
}

TEST_F(CardConfigTest, ReadOnlyFolderLeavesOldFileUntouched)
{
    // Permission bits do not stop a process with effective user id 0, so the save below would
    // succeed and the test would fail for a reason unrelated to the code.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders; covered by the failed-write case";
    }
    const fs::path folder = root_.path() / "ro";
    fs::create_directory(folder);
    const fs::path target = folder / "hps_boot.json";
    std::ofstream(target) << kBootFile;
    // Write permission is taken from the folder and not from the file. The old file could still be
    // opened for writing, so the expected error shows that a save needs to create an entry in the
    // folder. Execute permission stays so that the path can still be reached.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    std::string message;
    try {
        CardConfig().save_to_file(target);
    } catch (const ConfigError& e) {
        message = e.what();
    }
    // Restored before the checks, whatever the save did, because entries of a folder can be
    // removed only while the folder is writable.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(message, "Error: Could not open JSON file for writing: " + target.string());
    EXPECT_EQ(test::readFile(target), kBootFile);
}

TEST_F(CardConfigTest, FailedWriteLeavesOldFileIntactAndNoTemporary)
{
    std::ofstream(file_) << kBootFile;

    // A file size limit makes the write fail half way, as a full disk would.
    // The limit applies to the whole process, so the save runs in a child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write returns an error instead, and that is the path under test. The child
    // leaves through _exit so it does not run the parent's destructors or exit handlers, or go on
    // as a second test runner.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit are 64 bytes. Even the empty configuration saves to
        // more than that, so the write cannot finish.
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            CardConfig config;
            // Four default devices make the output several times longer than the limit.
            config.devices.resize(4);
            config.save_to_file(file_);
        } catch (const ConfigError& e) {
            ::_exit(std::string(e.what()) == "Error: Could not write JSON file: " + file_.string() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Separates a child that chose its exit code from one killed by a signal, for which
    // WEXITSTATUS has no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong message, 2: other exception, 3: no failure";

    // The old content must survive whole, and the folder must hold nothing else, so a partly
    // written file may neither replace the target nor stay behind.
    EXPECT_EQ(test::readFile(file_), kBootFile);
    EXPECT_TRUE(strayFiles(root_.path(), file_).empty());
}

TEST_F(CardConfigTest, SaveReplacesAtomicallyKeepingModeAndLinks)
{
    // The old file is over 10000 bytes and the new one a few hundred, so writing over it without
    // shortening it would leave old text at the end and break the byte comparison.
    std::ofstream(file_) << std::string(10000, ' ') << kBootFile;  // longer than what follows
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    CardConfig().save_to_file(file_);
    EXPECT_EQ(test::readFile(file_), kEmptySaved);
    // The mode set above is 0640. A replacement file created with default permissions would
    // usually differ from it, so this shows that the mode is carried over. The mask leaves only
    // permission bits in the comparison.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Checked before the folder and the link below are created, since both would count as strays.
    EXPECT_TRUE(strayFiles(root_.path(), file_).empty());

    // A link keeps pointing at the file it named, which gets the new content.
    const fs::path real = root_.path() / "real" / "boot.json";
    fs::create_directory(real.parent_path());
    std::ofstream(real) << kBootFile;
    const fs::path link = root_.path() / "link.json";
    fs::create_symlink(real, link);
    // Both calls go through the link. Replacing the path itself would turn the link into a regular
    // file and leave the old content in the real one; the two checks below rule out both.
    CardConfig::load_from_file(link).save_to_file(link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::readFile(real), kBootFileSaved);
}

TEST(NetmaskPrefixLength, CountsSetBits)
{
    struct Case {
        const char* netmask;
        std::optional<int> prefix;
    };
    const Case cases[] = {
        {"255.255.254.0", 23}, {"255.255.255.0", 24},   {"255.255.255.252", 30}, {"0.0.0.0", 0},
        {"255.255.255.255", 32}, {"255.0.255.0", 16},  {"255.255.255", std::nullopt},
        {"", std::nullopt},      {"mask", std::nullopt}, {"255.255.256.0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zir::config::netmaskPrefixLength(c.netmask), c.prefix) << c.netmask;
    }
}

}  // namespace
