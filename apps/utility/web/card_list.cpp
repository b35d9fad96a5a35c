/*
 * Connects the card routes to a card manager through two callbacks: one builds the JSON text from
 * its sorted cards, the other tells when it is gone.
 */
#include "apps/utility/cards/card_json.h"
#include "apps/utility/cards/card_manager.h"
#include "apps/utility/web/http_requests_handler.h"

namespace utility::web {

HTTPRequestsHandler::HTTPRequestsHandler(KDVHTTPServer& httpServer,
                                         const std::shared_ptr<utility::CardManager>& cardManager)
    : HTTPRequestsHandler(
          httpServer,
          [manager = std::weak_ptr<utility::CardManager>(cardManager)] {
              // The strong reference keeps the manager alive until the text is built.
              const auto strong = manager.lock();
              return strong ? utility::cardsJsonText(strong->sortedCards()) : std::optional<std::string>("[]");
          },
          [manager = std::weak_ptr<utility::CardManager>(cardManager)] { return manager.expired(); })
{
}

}  // namespace utility::web
