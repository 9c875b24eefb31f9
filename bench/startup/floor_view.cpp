// The floor of the start-up benchmark: a bare Qt WebEngine view that opens an
// already-unpacked page and captions its window with the page's title, so the same
// watcher that times a book program times what the engine alone costs.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_view PAGE\n");
        return 2;
    }
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    QWebEngineView view;
    QObject::connect(&view, &QWebEngineView::titleChanged, &view,
                     [&view](const QString& title) { view.setWindowTitle(title); });
    view.resize(900, 640);
    view.load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
