/*
 * Turns the stored "address:port" text into an open hpsClient connection, reducing a nonzero
 * result or a std::exception to -1.
 */
#include "sdk/access/RestApiClient.h"

#include <exception>
#include <iostream>

namespace zir::rest {

std::pair<std::string, std::string> split_ip_port(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        std::cerr << "Error: Colon ':' not found in string." << std::endl;
        return {};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

int RestApiClient::open()
{
    // A text without a colon gives two empty strings, which still go to open_config.
    const auto [address, port] = split_ip_port(hpsAddress_);
    try {
        return open_config(address, port, false) == 0 ? 0 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace zir::rest
