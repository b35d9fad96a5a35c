#pragma once
// What the card pages share: the objects a page is built from, the card
// lookup by serial number, status dots, titled boxes, the busy warning, and
// the watch that redraws a widget when a model value it read changes.
//
// Thread model: main thread (the Qt GUI thread) only.

#include "apps/utility/cards/card_manager.h"

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QBoxLayout;
class QFrame;

namespace utility::pages {

// Given by the main window to every card page; the page owns none of it.
struct PageContext {
    std::shared_ptr<CardManager> cardManager;
    std::shared_ptr<MainThread> mainThread;
    std::shared_ptr<AlertPresenter> alerts;
};

// The first listed card whose serial number is `serial`; looked up on every
// read, since the manager may replace its list.
BrimlowCardPtr findCard(const CardManager& manager, const std::string& serial);

namespace colors {
QColor green();
QColor orange();
QColor red();
QColor yellow();
QColor gray();
// The dimmed colour of secondary values: the text colour moved towards the
// background of `palette` no further than a contrast of 4.5:1 (with a
// margin) allows, so that dimmed text stays readable in light and dark
// palettes alike.
QColor secondaryLabel(const QPalette& palette);
QColor secondaryLabel();  // for the application's palette
// `tint` (one of the colours above) as a text colour that reads on the
// window background of `palette`: same hue, darker or lighter as needed.
QColor readable(const QColor& tint, const QPalette& palette);
// The contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
}  // namespace colors

// Gives `label` the dimmed style of secondary values (and the property
// "secondary", by which tests find it).
void makeSecondary(QLabel* label);

// An 11 x 11 filled circle.
QLabel* makeStatusDot(QWidget* parent);
void setDotColor(QLabel* dot, const QColor& color);
// A label in the dimmed style of secondary values.
QLabel* makeSecondaryLabel(QWidget* parent);
// A bold title label at `pointSize`.
QLabel* makeTitleLabel(const QString& text, int pointSize, QWidget* parent);
QFrame* makeDivider(QWidget* parent);
// Bolds a group box's title and keeps its contents in the normal font
// (a widget's font passes to its children).
void makeTitleBold(QWidget* group);

// A titled box: header row (title, flexible space, optional trailing
// widget) above a framed content area whose layout is `content`.
struct TitledBox {
    QWidget* box = nullptr;
    QLabel* title = nullptr;
    QBoxLayout* header = nullptr;
    QWidget* frame = nullptr;
    QBoxLayout* content = nullptr;
};
TitledBox makeTitledBox(const QString& title, QWidget* parent);

// The busy warning both editors ask before an apply; true when the user
// answered "Apply Anyway".
bool confirmBusyApply(AlertPresenter& alerts, const std::string& what);

// Runs `render` now and again after any model property it read has changed
// (once per turn of the event loop however many changed). `render` must
// read through the model getters so that the reads are recorded.
class ModelWatch {
public:
    ModelWatch(QObject* owner, std::function<void()> render);
    ModelWatch(const ModelWatch&) = delete;
    ModelWatch& operator=(const ModelWatch&) = delete;

    void arm();

private:
    void schedule();

    QObject* owner_;
    std::function<void()> render_;
    std::vector<apps::common::Observation> observations_;
    bool pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace utility::pages
