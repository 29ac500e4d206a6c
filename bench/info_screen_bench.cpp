// Time to the first frame of the information screen's licence views, with the licence texts
// of the current build (well over a thousand paragraphs). The views are ListViews, so the
// figure depends on the rows in view, not on the number of paragraphs.
#include <QtQml/qqmlextensionplugin.h>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "app_window.h"
#include "startup.h"

// Registers the statically linked plugin's QML types so that create_app can load them.
Q_IMPORT_QML_PLUGIN(KestrunePlugin)

namespace {

using kestrune::gui::AppWindow;

// Delegates are children of their view's content item, not QObject children: walk the items.
int count_named(const QQuickItem* root, const QString& name) {
    // Counts this item if its name matches, then recurses through childItems.
    int n = root->objectName() == name ? 1 : 0;
    for (const QQuickItem* child : root->childItems()) {
        n += count_named(child, name);
    }
    return n;
}

QObject* info_screen(QQuickWindow& window) {
    // Returns the slot's "item" property. The result is null if no object is named InfoScreenSlot
    // or the property holds no QObject.
    auto* slot = window.findChild<QObject*>(QStringLiteral("InfoScreenSlot"));
    return slot != nullptr ? slot->property("item").value<QObject*>() : nullptr;
}

// Milliseconds from `change` to the end of the next frame swapped to the window.
double time_to_frame(QQuickWindow& window, const std::function<void()>& change) {
    // The handler is connected before the change, so the first frame swapped after it stops the
    // timer. If no frame comes within 10 s, the timer quits the loop and the result stays at −1.
    QEventLoop loop;
    QElapsedTimer timer;
    double ms = -1;
    const auto done = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    timer.start();
    change();
    // Asks for a frame even when the change alters nothing, as with the empty lambdas used to
    // settle the window.
    window.update();
    loop.exec();
    // Disconnecting keeps later frames from reaching the lambda, whose loop and locals are gone
    // once this returns.
    QObject::disconnect(done);
    return ms;
}

double median(std::vector<double> v) {
    // For the 15 runs here, the median is element 7 after sorting.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);
    QQmlEngine engine;
    auto window = kestrune::gui::create_app(engine);
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(window.error()));
        return 1;
    }
    AppWindow app(window->get());
    kestrune::gui::StartupEnvironment env;
    env.home = "/";
    const kestrune::gui::Bridge bridge = kestrune::gui::start_bridge(app, env);
    QQuickWindow& w = **window;
    w.show();
    // This untimed first frame absorbs the cost of showing the window.
    time_to_frame(w, [] {});

    const int paragraphs = bridge.licence_texts->size();
    const int components = bridge.library_licences->size();
    constexpr int kRuns = 15;
    std::vector<double> open_screen, open_texts, back_to_list;
    int rows_made = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Going back to screen 0 and waiting for a frame means each run opens screen 5 from the
        // same state.
        app.set_current_screen(0);
        time_to_frame(w, [] {});
        open_screen.push_back(time_to_frame(w, [&] { app.set_current_screen(5); }));
        QObject* screen = info_screen(w);
        if (screen == nullptr) {
            std::fprintf(stderr, "Error: the information screen was not created\n");
            return 1;
        }
        open_texts.push_back(
            time_to_frame(w, [&] { screen->setProperty("licence_texts_open", true); }));
        // Counted while the texts are open. Only the last run's count is kept.
        rows_made =
            count_named(qobject_cast<QQuickItem*>(screen), QStringLiteral("LicenceParagraph"));
        back_to_list.push_back(
            time_to_frame(w, [&] { screen->setProperty("licence_texts_open", false); }));
    }

    std::printf(
        "information screen, %d components, %d licence paragraphs, window %dx%d, "
        "median of %d runs\n",
        components, paragraphs, w.width(), w.height(), kRuns);
    std::printf("  open the screen (component list) to first frame: %8.2f ms\n",
                median(open_screen));
    std::printf("  open the full licence texts to first frame:      %8.2f ms\n",
                median(open_texts));
    std::printf("  back to the component list to first frame:       %8.2f ms\n",
                median(back_to_list));
    std::printf("  paragraph rows created for the texts view:       %8d of %d\n", rows_made,
                paragraphs);
    return 0;
}
