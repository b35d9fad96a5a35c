#pragma once
// The card routes of the embedded web server: GET "/cards" answers the card
// list as JSON, "/ws/cards" greets a WebSocket client and echoes its text
// messages.
//
// Thread model: built and used on the main thread. The card list's text is
// kept ready: built on the main thread at start and again whenever a value
// the last build read changes (the models are observable), and handed to
// the server's I/O thread under a lock, so that GET "/cards" never waits
// for the main thread. The WebSocket callbacks run on the I/O thread and
// touch only their socket.

#include "apps/utility/web/kdv_http_server.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace utility {
class CardManager;
}

namespace utility::web {

class HTTPRequestsHandler {
public:
    // The card list as pretty-printed JSON text, sorted by card id, or
    // nothing when a card cannot be encoded (main thread). The observable
    // properties it reads are watched: a change of one builds the text
    // again.
    using CardList = std::function<std::optional<std::string>()>;

    // Registers the routes on `httpServer` and starts it; a start failure
    // leaves the application without its web server and is kept in
    // startError() for the application to show.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards);
    // As above; once `sourceGone` (any thread) is true the list is empty.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards, std::function<bool()> sourceGone);
    // The card list of `cardManager` (held weakly: an empty list once it
    // is gone). Defined in the zir_utility_web_cards library.
    HTTPRequestsHandler(KDVHTTPServer& httpServer, const std::shared_ptr<utility::CardManager>& cardManager);
    ~HTTPRequestsHandler();
    HTTPRequestsHandler(const HTTPRequestsHandler&) = delete;
    HTTPRequestsHandler& operator=(const HTTPRequestsHandler&) = delete;

    // Any thread: the answer from the text kept ready.
    KDVHTTPServer::Response cardsHandler(const KDVHTTPServer::Request& request) const;
    // Why the server did not start; empty when it listens.
    std::error_code startError() const { return startError_; }
    static void cardsSocketOpened(const std::shared_ptr<KDVHTTPServer::WebSocket>& socket);

    // Builds the card list's text again now (main thread), for a change the
    // watch cannot see.
    void refresh();

    class CardsText;

private:
    KDVHTTPServer& httpServer_;
    std::shared_ptr<CardsText> cards_;
    std::error_code startError_;
};

}  // namespace utility::web
