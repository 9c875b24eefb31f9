#pragma once
// The find bar over the page's top right corner: a search field (Enter for the
// next match, Shift+Enter for the previous one), the match count, and Escape or
// its close button to put it away again (Escape there never reaches the window).
#include <QTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QWebEngineView;

class TFindBar : public QWidget
{
    Q_OBJECT

public:
    explicit TFindBar(QWebEngineView* view);

    QLineEdit* Field = nullptr;
    QLabel* Count = nullptr;

    void Find(bool backward);
    void Close();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWebEngineView* view;
    int searches = 0;   // numbers the searches, so a late answer to an old one is dropped
    QTimer typing;      // the search while typing waits for a pause
};
