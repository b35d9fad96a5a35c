/*
 * Pairs one pause of the card manager's updates with one resume, whichever way the editor goes;
 * pausing_ records that a resume is still owed.
 */
#include "apps/utility/pages/card_editor.h"

namespace utility::pages {

CardEditor::CardEditor(PageContext context, std::string cardSerial, QWidget* parent)
    : QDialog(parent, Qt::Tool), context_(std::move(context)), cardSerial_(std::move(cardSerial))
{
}

CardEditor::~CardEditor() { resumeOnce(); }

void CardEditor::present()
{
    // Presenting an open editor again only raises it; a second pause would never be matched.
    if (!pausing_) {
        pausing_ = true;
        context_.cardManager->pauseCardUpdates();
    }
    show();
    raise();
    activateWindow();
}

void CardEditor::done(int result)
{
    resumeOnce();
    QDialog::done(result);
}

void CardEditor::resumeOnce()
{
    if (pausing_) {
        pausing_ = false;
        context_.cardManager->resumeCardUpdates(false);
    }
}

BrimlowCardPtr CardEditor::card() const { return findCard(*context_.cardManager, cardSerial_); }

}  // namespace utility::pages
