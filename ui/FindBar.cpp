/*
 * Drives the engine's page search from a small bar: typing, Enter and the arrow buttons all end in
 * Find, which hands the text to the page and gets the match count back later through a callback.
 * Starting a search, emptying the field and closing the bar each raise a shared number, and an
 * answer that carries an older number is dropped. The field's keys are handled in the event
 * filter, those that reach the bar itself in keyPressEvent.
 */
#include "FindBar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QWebEngineFindTextResult>
#include <QWebEnginePage>
#include <QWebEngineView>

TFindBar::TFindBar(QWebEngineView* owner) : QWidget(owner), view(owner)
{
    setObjectName(QStringLiteral("FindBar"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(4);
    Field = new QLineEdit(this);
    Field->setObjectName(QStringLiteral("FindField"));
    Field->setPlaceholderText(QStringLiteral("Find in page"));
    Field->setMinimumWidth(160);
    Field->installEventFilter(this);
    Count = new QLabel(this);
    Count->setObjectName(QStringLiteral("FindCount"));
    Count->setMinimumWidth(70);
    auto* previous = new QToolButton(this);
    previous->setArrowType(Qt::UpArrow);
    previous->setToolTip(QStringLiteral("Previous match (Shift+Enter)"));
    auto* next = new QToolButton(this);
    next->setArrowType(Qt::DownArrow);
    next->setToolTip(QStringLiteral("Next match (Enter)"));
    auto* close = new QToolButton(this);
    close->setText(QStringLiteral("\u00d7"));
    close->setToolTip(QStringLiteral("Close (Escape)"));
    layout->addWidget(Field);
    layout->addWidget(Count);
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(close);
    // Searches as the reader types, once the typing pauses: a search started while
    // the one before runs makes the engine drop that one.
    typing.setSingleShot(true);
    typing.setInterval(150);
    connect(&typing, &QTimer::timeout, this, [this] { Find(false); });
    // Each edit starts the 150 ms again; textEdited is not emitted for text set by code.
    connect(Field, &QLineEdit::textEdited, this, [this] { typing.start(); });
    connect(previous, &QToolButton::clicked, this, [this] { Find(true); });
    connect(next, &QToolButton::clicked, this, [this] { Find(false); });
    connect(close, &QToolButton::clicked, this, [this] { Close(); });
    hide();
}

void TFindBar::Find(bool backward)
{
    // Enter or a button may come before the pause is over: without this stop, Shift+Enter 50 ms
    // after the last letter would be followed 100 ms later by the timer's forward search.
    typing.stop();
    const QString text = Field->text();
    if (text.isEmpty()) {
        // Counts as a search too, so an answer still on its way cannot write into the emptied
        // count.
        ++searches;
        view->page()->findText(QString());
        Count->clear();
        return;
    }
    // A search started while the one before is still running ends that one with
    // no matches; only the answer to the latest search counts.
    const int search = ++searches;
    QPointer<TFindBar> bar = this;
    view->page()->findText(text, backward ? QWebEnginePage::FindBackward : QWebEnginePage::FindFlags(),
                           [bar, search](const QWebEngineFindTextResult& result) {
                               // The bar may be gone when the engine answers, so the pointer is
                               // tested before the number is read. With search 3 overtaken by
                               // search 4, the answer to 3 stops here.
                               if (!bar || search != bar->searches)
                                   return;
                               QLabel* count = bar->Count;
                               if (result.numberOfMatches() == 0)
                                   count->setText(QStringLiteral("No matches"));
                               else
                                   count->setText(QStringLiteral("%1 of %2")
                                                      .arg(result.activeMatch())
                                                      .arg(result.numberOfMatches()));
                           });
}

void TFindBar::Close()
{
    ++searches;
    view->page()->findText(QString());   // takes the highlighting away
    Count->clear();
    hide();
    // Hiding the bar takes the focus from its field; the page gets it back for the keys that
    // follow.
    view->setFocus();
}

void TFindBar::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();   // the bar's Escape, never the window's
        Close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TFindBar::eventFilter(QObject* watched, QEvent* event)
{
    // Sees the field's keys before the field does; returning true ends them here, so keyPressEvent
    // does not handle them a second time.
    if (watched == Field && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Find(key->modifiers().testFlag(Qt::ShiftModifier));
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
