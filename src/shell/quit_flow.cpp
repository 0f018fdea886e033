/*
 * Races a count of the unsent pictures, made on the core's runtime, against a timer on the GUI
 * thread. Whichever arrives first either ends the event loop or brings up the window and passes
 * the page the number.
 */
#include "quit_flow.hpp"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>
#include <utility>

#include "app/lifecycle.hpp"
#include "base/log.hpp"
#include "bridge.hpp"
#include "main_window.hpp"

namespace norvelle::shell {

void quit_from_tray(Core& core, Bridge& bridge, MainWindow& window) {
    // Both the count and the time limit end here, on the GUI thread; the first decides.
    auto decided = std::make_shared<bool>(false);
    QPointer<Bridge> to_page(&bridge);
    QPointer<MainWindow> shown(&window);
    auto decide = [decided, to_page, shown](std::optional<std::size_t> unsent) {
        // No lock is needed, as both callers run on the GUI thread; the later one finds true and
        // does nothing.
        if (std::exchange(*decided, true)) return;
        // An unknown count quits just as zero does, and so does a page or window already gone,
        // since nobody could answer the question.
        if (!unsent || *unsent == 0 || !to_page || !shown) {
            QCoreApplication::exit(0);
            return;
        }
        shown->show_and_focus();
        to_page->post_event(QStringLiteral("quit-requested"),
                            QString::fromStdString(Json{{"unsent_count", *unsent}}.dump()));
    };
    QTimer::singleShot(kQuitCountLimitMs, &window, [decide] {
        log::get("norvelle::shell")->warn("no count of the pictures waiting in time; quitting");
        decide(std::nullopt);
    });
    rt::asio::co_spawn(
        core.runtime().executor(), count_unsent(core),
        [decide](std::exception_ptr error, Result<std::size_t> unsent) {
            std::optional<std::size_t> known;
            // A failed count leaves this empty, which decide treats as a reason to quit.
            if (!error && unsent) known = *unsent;
            if (!error && !unsent)
                log::get("norvelle::shell")->warn("pictures waiting not counted: {}", unsent.error().message);
            QMetaObject::invokeMethod(
                qApp, [decide, known] { decide(known); }, Qt::QueuedConnection);
        });
}

}  // namespace norvelle::shell
