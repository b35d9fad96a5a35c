#include "apps/utility/web/http_requests_handler.h"

#include "apps/common/observable.h"

#include <iostream>
#include <mutex>
#include <vector>

namespace utility::web {

// The card list's text as the I/O thread reads it, and the watch that
// builds it again on the main thread when the cards change.
class HTTPRequestsHandler::CardsText : public std::enable_shared_from_this<CardsText> {
public:
    CardsText(CardList list, std::function<bool()> sourceGone, KDVHTTPServer::Executor main)
        : list_(std::move(list)), sourceGone_(std::move(sourceGone)), main_(std::move(main))
    {
    }

    // Any thread.
    std::shared_ptr<const std::string> current() const
    {
        if (sourceGone_ && sourceGone_()) {
            static const auto empty = std::make_shared<const std::string>("[]");
            return empty;
        }
        std::lock_guard lock(mutex_);
        return text_;
    }

    // Main thread.
    void rebuild()
    {
        rebuildQueued_ = false;
        std::optional<std::string> built;
        // The watch fires before the new value is stored; the build runs
        // afterwards, once for any number of changes queued by then.
        watch_ = apps::common::withObservationTracking(
            [&] {
                try {
                    built = list_ ? list_() : std::optional<std::string>("[]");
                } catch (const std::exception&) {
                    built.reset();
                }
            },
            [weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    self->schedule();
                }
            });
        auto text = std::make_shared<const std::string>(built ? std::move(*built) : std::string("{}"));
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }

    // Main thread: ends the watch.
    void stop()
    {
        watch_.clear();
        stopped_ = true;
    }

private:
    void schedule()
    {
        if (rebuildQueued_ || stopped_ || !main_) {
            return;
        }
        rebuildQueued_ = true;
        main_([weak = weak_from_this()] {
            if (const auto self = weak.lock(); self && !self->stopped_) {
                self->rebuild();
            }
        });
    }

    const CardList list_;
    const std::function<bool()> sourceGone_;
    const KDVHTTPServer::Executor main_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>("[]");
    // Main thread only.
    std::vector<apps::common::Observation> watch_;
    bool rebuildQueued_ = false;
    bool stopped_ = false;
};

namespace {

KDVHTTPServer::Response cardsAnswer(const HTTPRequestsHandler::CardsText& cards)
{
    return KDVHTTPServer::Response::jsonText(*cards.current(), 200);
}

}  // namespace

HTTPRequestsHandler::HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards)
    : HTTPRequestsHandler(httpServer, std::move(cards), {})
{
}

HTTPRequestsHandler::HTTPRequestsHandler(KDVHTTPServer& httpServer, CardList cards, std::function<bool()> sourceGone)
    : httpServer_(httpServer),
      cards_(std::make_shared<CardsText>(std::move(cards), std::move(sourceGone), httpServer.mainExecutor()))
{
    cards_->rebuild();
    httpServer_.webSocketProtocols["/ws/cards"] = {"v1", "v2", ""};
    httpServer_.webSocketHandlers["/ws/cards"] = &HTTPRequestsHandler::cardsSocketOpened;
    // The route keeps the text alive on its own, so that it never reaches
    // back into this object; it reads only the ready text.
    httpServer_.readyHandlers["GET"] = {{"/cards", [cards = cards_](const KDVHTTPServer::Request&) {
                                             return cardsAnswer(*cards);
                                         }}};
    startError_ = httpServer_.start();
}

HTTPRequestsHandler::~HTTPRequestsHandler()
{
    cards_->stop();
}

KDVHTTPServer::Response HTTPRequestsHandler::cardsHandler(const KDVHTTPServer::Request&) const
{
    return cardsAnswer(*cards_);
}

void HTTPRequestsHandler::refresh()
{
    cards_->rebuild();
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
