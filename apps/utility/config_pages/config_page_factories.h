#pragma once
// Plugs the configuration pages into the main window's routes: the inputs
// and outputs of a card, the logs and the NMOS settings (which the window
// shows only while it has an NMOS manager). The pages send nothing: the
// window's Apply bar commits their working copies and sends.
// Inline, so that the window's library links the pages and not the reverse.
//
// Thread model: main thread only.

#include "apps/utility/app/main_window.h"
#include "apps/utility/config_pages/logs_page.h"
#include "apps/utility/config_pages/nmos_page.h"
#include "apps/utility/config_pages/stream_page.h"

#include <functional>

namespace utility::pages {

inline void registerConfigPages(utility::app::MainWindow& window)
{
    using utility::app::PageContext;
    using utility::app::Route;
    auto streamPage = [](StreamSide side) {
        return [side](const Route& route, const PageContext& context) -> QWidget* {
            return new StreamPage(side, route.serial, context.cardManager->globalSettings(), context.configuration());
        };
    };
    window.setPageFactory(Route::Kind::cardOutputs, streamPage(StreamSide::outputs));
    window.setPageFactory(Route::Kind::cardInputs, streamPage(StreamSide::inputs));
    window.setPageFactory(Route::Kind::logs, [](const Route&, const PageContext&) -> QWidget* {
        return new LogsPage(LoggerManager::shared());
    });
    window.setPageFactory(Route::Kind::nmos, [](const Route&, const PageContext& context) -> QWidget* {
        return new NmosPage(context.configuration());
    });
}

}  // namespace utility::pages
