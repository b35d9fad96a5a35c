#pragma once
// Plugs the configuration pages into the main window's routes: the inputs
// and outputs of a card and the logs (and, separately, the NMOS settings). `sendConfiguration`
// runs after a page's Apply has written its copy into the configuration.
// Inline, so that the window's library links the pages and not the reverse.
//
// Thread model: main thread only.

#include "apps/utility/app/main_window.h"
#include "apps/utility/config_pages/logs_page.h"
#include "apps/utility/config_pages/nmos_page.h"
#include "apps/utility/config_pages/stream_page.h"

#include <functional>

namespace utility::pages {

inline void registerConfigPages(utility::app::MainWindow& window, std::function<void()> sendConfiguration)
{
    using utility::app::PageContext;
    using utility::app::Route;
    auto streamPage = [sendConfiguration](StreamSide side) {
        return [side, sendConfiguration](const Route& route, const PageContext& context) -> QWidget* {
            return new StreamPage(side, route.serial, context.cardManager->globalSettings(), context.configuration(),
                                  sendConfiguration);
        };
    };
    window.setPageFactory(Route::Kind::cardOutputs, streamPage(StreamSide::outputs));
    window.setPageFactory(Route::Kind::cardInputs, streamPage(StreamSide::inputs));
    window.setPageFactory(Route::Kind::logs, [](const Route&, const PageContext&) -> QWidget* {
        return new LogsPage(LoggerManager::shared());
    });
}

// The NMOS route shows its page only where an NMOS manager runs; this
// application has none, so only a shell that has one registers it.
inline void registerNmosPage(utility::app::MainWindow& window, std::function<void()> sendConfiguration)
{
    using utility::app::PageContext;
    using utility::app::Route;
    window.setPageFactory(Route::Kind::nmos, [sendConfiguration](const Route&, const PageContext& context) -> QWidget* {
        return new NmosPage(context.configuration(), {}, sendConfiguration);
    });
}

}  // namespace utility::pages
