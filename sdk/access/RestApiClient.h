#pragma once
// IRestApiClient bound to an "address:port" text (the HPS tunnel address
// and REST port of the card's device configuration).
//
// Thread model: as hpsClient.

#include <string>
#include <utility>

#include "sdk/access/IRestApiClient.h"

namespace zir::rest {

// Splits `text` at its first ':' into (before, after). Without ':' writes
// "Error: Colon ':' not found in string." to the standard error and returns
// two empty texts.
std::pair<std::string, std::string> split_ip_port(const std::string& text);

class RestApiClient : public IRestApiClient {
public:
    explicit RestApiClient(std::string hpsAddress) : hpsAddress_(std::move(hpsAddress)) {}
    ~RestApiClient() override = default;

    // Opens the hpsClient part on the address and port, without threads; it
    // sends the reachability request. 0 on success, -1 otherwise.
    int open() override;
    // Does nothing; the hpsClient part is torn down by the destructor.
    int close() override { return 0; }

    const std::string& hpsAddress() const { return hpsAddress_; }

private:
    std::string hpsAddress_;
};

}  // namespace zir::rest
