#pragma once
// sdpoker 0.3.0, an ST 2110 transport-file checker written apart from our
// SDP writer, run on the files our code serves. Found when the build was
// configured (the shared tools tree beside the checkout, else the global
// npm installation that scripts/install-deps.sh makes).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test {

// Where sdpoker is; empty when it was not found.
std::filesystem::path sdpokerDir();
// The script that runs sdpoker's checks on one file: node RUNNER DIR FILE FLAGS...
std::filesystem::path sdpokerRunner();

// sdpoker's findings on `sdp` checked with `flags` ("multicast",
// "audioOnly", ...), followed by the file: empty when it passes; nothing
// when sdpoker cannot run here. The file and the report go into `scratch`.
std::optional<std::string> sdpokerProblems(const std::string& sdp, const std::vector<std::string>& flags,
                                           const std::filesystem::path& scratch);

}  // namespace test
