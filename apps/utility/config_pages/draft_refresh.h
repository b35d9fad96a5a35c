#pragma once
// The bookkeeping of a page that edits a copy (the draft) of part of the
// configuration: while the user has not edited the draft, a change of the
// model is taken over at the next refresh; an edit keeps the draft until
// Apply or Cancel ends it. Refreshes are coalesced into one queued call.
//
// Thread model: GUI thread only; a member of the page it refreshes.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <utility>

namespace utility::pages {

class DraftRefresh {
public:
    // `refresh` runs queued on `page`'s thread, and never once `page` is gone.
    DraftRefresh(QObject* page, std::function<void()> refresh) : page_(page), refresh_(std::move(refresh)) {}
    DraftRefresh(const DraftRefresh&) = delete;
    DraftRefresh& operator=(const DraftRefresh&) = delete;

    // Queues one refresh; further calls before it runs add none.
    void schedule()
    {
        if (pending_) {
            return;
        }
        pending_ = true;
        // The model tells before it stores: read it once the change is done.
        QMetaObject::invokeMethod(page_, [this] { refresh_(); }, Qt::QueuedConnection);
    }
    // The user changed the draft.
    void edited()
    {
        edited_ = true;
        schedule();
    }
    // The model the draft was taken from changed.
    void modelChanged()
    {
        modelChanged_ = true;
        schedule();
    }
    // Apply or Cancel: the draft follows the model again.
    void endEdit()
    {
        edited_ = false;
        modelChanged_ = true;
    }
    // First thing in a refresh: true when the draft is to be taken anew
    // from the model.
    bool begin()
    {
        pending_ = false;
        const bool takeModel = modelChanged_ && !edited_;
        modelChanged_ = false;
        return takeModel;
    }

private:
    QObject* page_;
    std::function<void()> refresh_;
    bool edited_ = false;
    bool modelChanged_ = false;
    bool pending_ = false;
};

}  // namespace utility::pages
