#pragma once
// The card routes of the embedded web server: GET "/cards" answers the card
// list as JSON, "/ws/cards" greets a WebSocket client and echoes its text
// messages.
//
// Thread model: built and used on the main thread; the card list is read on
// the main thread when a request is routed; the WebSocket callbacks run on
// the server's I/O thread and touch only their socket.

#include "apps/utility/web/kdv_http_server.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace utility {
class CardManager;
}

namespace utility::web {

class HTTPRequestsHandler {
public:
    // The card list as pretty-printed JSON text, sorted by card id, or
    // nothing when a card cannot be encoded (main thread).
    using CardList = std::function<std::optional<std::string>()>;

    // Registers the routes on `httpServer` and starts it; a start failure
    // leaves the application without its web server and is kept in
    // startError() for the application to show.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards);
    // The card list of `cardManager` (held weakly: an empty list once it
    // is gone). Defined in the zir_utility_web_cards library.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, const std::shared_ptr<utility::CardManager>& cardManager);

    KDVHTTPServer::Response cardsHandler(const KDVHTTPServer::Request& request) const;
    // Why the server did not start; empty when it listens.
    std::error_code startError() const { return startError_; }
    static void cardsSocketOpened(const std::shared_ptr<KDVHTTPServer::WebSocket>& socket);

private:
    static KDVHTTPServer::Response cardsResponse(const CardList& list);

    KDVHTTPServer& httpServer_;
    CardList cards_;
    std::error_code startError_;
};

}  // namespace utility::web
