// A Qt WebEngine window with a static page and nothing else: what start-up
// costs before a program adds anything of its own.
#include <QApplication>
#include <QWebEngineView>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setWindowTitle("minimal");
    view.resize(520, 760);
    view.setHtml(
        QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
                       "<body><h1>Static page</h1><p>Nothing else.</p></body></html>"),
        QUrl(QStringLiteral("http://localhost/")));
    view.show();
    return QApplication::exec();
}
