#include "apps/utility/web/http_requests_handler.h"

#include <iostream>

namespace utility::web {

HTTPRequestsHandler::HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards)
    : httpServer_(httpServer), cards_(std::move(cards))
{
    httpServer_.webSocketProtocols["/ws/cards"] = {"v1", "v2", ""};
    httpServer_.webSocketHandlers["/ws/cards"] = &HTTPRequestsHandler::cardsSocketOpened;
    // The route keeps its own copy of the card source, so that it never
    // reaches back into this object.
    httpServer_.handlers["GET"] = {{"/cards", [cards = cards_](const KDVHTTPServer::Request&) {
                                        return cardsResponse(cards);
                                    }}};
    startError_ = httpServer_.start();
}

KDVHTTPServer::Response HTTPRequestsHandler::cardsHandler(const KDVHTTPServer::Request&) const
{
    return cardsResponse(cards_);
}

KDVHTTPServer::Response HTTPRequestsHandler::cardsResponse(const CardList& list)
{
    std::optional<std::string> text;
    try {
        text = list ? list() : std::optional<std::string>("[]");
    } catch (const std::exception&) {
        text.reset();
    }
    return KDVHTTPServer::Response::jsonText(text.value_or("{}"), 200);
}

void HTTPRequestsHandler::cardsSocketOpened(const std::shared_ptr<KDVHTTPServer::WebSocket>& socket)
{
    std::weak_ptr<KDVHTTPServer::WebSocket> weak = socket;
    socket->onText = [weak](const std::string& text) {
        if (auto open = weak.lock()) {
            open->send("echo: " + text);
        }
    };
    socket->onClose = [](std::optional<std::uint16_t> code, std::optional<std::string> reason) {
        std::cout << "closed: " << (code ? std::to_string(*code) : std::string("nil")) << " "
                  << reason.value_or("nil") << std::endl;
    };
    socket->send("hello!");
}

}  // namespace utility::web
