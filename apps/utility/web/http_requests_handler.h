#pragma once
// The card routes of the embedded web server: GET "/cards" answers the card
// list as JSON, "/ws/cards" greets a WebSocket client and echoes its text
// messages.
//
// Thread model: built and used on the main thread; the card list is read on
// the main thread when a request is routed; the WebSocket callbacks run on
// the server's I/O thread and touch only their socket.

#include "apps/utility/web/kdv_http_server.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace utility::web {

class HTTPRequestsHandler {
public:
    // The JSON array of the cards, sorted by card id (main thread).
    using CardList = std::function<nlohmann::json()>;

    // Registers the routes on `httpServer` and starts it; a start failure
    // leaves the application without its web server, silently.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards);

    KDVHTTPServer::Response cardsHandler(const KDVHTTPServer::Request& request) const;
    static void cardsSocketOpened(const std::shared_ptr<KDVHTTPServer::WebSocket>& socket);

private:
    static KDVHTTPServer::Response cardsResponse(const CardList& list);

    KDVHTTPServer& httpServer_;
    CardList cards_;
};

}  // namespace utility::web
